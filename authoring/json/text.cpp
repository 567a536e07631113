#include "authoring/json/text.h"

namespace viradaz::authoring {

namespace {

using Json = nlohmann::ordered_json;

// The one-line form of `v`, appended to `out`; gives up (returns false) as
// soon as `out` grows beyond `budget` characters.
bool inlineForm(const Json& v, std::string& out, size_t budget) {
    if (v.is_array()) {
        out += "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            if (!inlineForm(v[i], out, budget)) return false;
        }
        out += "]";
    } else if (v.is_object()) {
        out += "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            out += Json(it.key()).dump() + ": ";
            if (!inlineForm(it.value(), out, budget)) return false;
            first = false;
        }
        out += "}";
    } else {
        out += v.dump();
    }
    return out.size() <= budget;
}

void write(const Json& v, size_t indent, size_t used, std::string& out) {
    std::string flat;
    size_t room = kJsonLineWidth > indent + used ? kJsonLineWidth - indent - used : 0;
    if (!v.is_structured()) {
        out += v.dump();
        return;
    }
    if (inlineForm(v, flat, room)) {
        out += flat;
        return;
    }
    std::string pad(indent + 2, ' ');
    if (v.is_array()) {
        out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            out += pad;
            write(v[i], indent + 2, 0, out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
    } else {
        out += "{\n";
        size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            std::string key = Json(it.key()).dump() + ": ";
            out += pad + key;
            write(it.value(), indent + 2, key.size(), out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
    }
    out += std::string(indent, ' ') + (v.is_array() ? "]" : "}");
}

}  // namespace

std::string formatJson(const Json& value) {
    std::string out;
    write(value, 0, 0, out);
    return out + "\n";
}

void appendJson(const Json& value, size_t indent, size_t used, std::string& out) {
    write(value, indent, used, out);
}

}  // namespace viradaz::authoring
