#include "tools/json_text.h"

namespace viradaz::authoring {

namespace {

using Json = nlohmann::ordered_json;
constexpr size_t kLineWidth = 100;

std::string inlineForm(const Json& v) {
    if (v.is_array()) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + inlineForm(v[i]);
        return s + "]";
    }
    if (v.is_object()) {
        if (v.empty()) return "{}";
        std::string s = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            s += (first ? "" : ", ") + Json(it.key()).dump() + ": " + inlineForm(it.value());
            first = false;
        }
        return s + "}";
    }
    return v.dump();
}

void write(const Json& v, size_t indent, size_t used, std::string& out) {
    std::string flat = inlineForm(v);
    if ((!v.is_structured() || indent + used + flat.size() <= kLineWidth) &&
        flat.find('\n') == std::string::npos) {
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

}  // namespace viradaz::authoring
