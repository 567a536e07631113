#include "authoring/json/read.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "player/file_name.h"
#include "player/printable.h"

namespace viradaz::authoring {

namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's own document builder, with a depth count in front of it and
// its errors kept with their position instead of thrown. Parsing stops at the
// first object or array that would lie deeper than kMaxJsonDepth, so no
// deeper value is ever built.
class LimitedParser : public DomParser {
public:
    explicit LimitedParser(Json& document) : DomParser(document, false) {}

    bool start_object(std::size_t n) { return enter() && DomParser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && DomParser::start_array(n); }
    bool end_object() {
        --depth_;
        return DomParser::end_object();
    }
    bool end_array() {
        --depth_;
        return DomParser::end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        failed = true;
        message = ex.what();
        errorByte = position;
        return false;
    }

    bool tooDeep = false;
    bool failed = false;
    std::string message;
    std::optional<size_t> errorByte;

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    int depth_ = 0;
};

size_t lineAt(std::string_view text, size_t byte) {
    byte = std::min(byte, text.size());
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + byte, '\n'));
}

// The byte where the nesting first goes deeper than kMaxJsonDepth, strings
// skipped. Only used to place the message of a refused document.
size_t tooDeepAt(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// "[json.exception.parse_error.101] parse error at line 3, column 1: syntax
// error while parsing value - ..." becomes "syntax error while parsing value - ...".
std::string reasonOf(const std::string& what) {
    for (const char* start : {"syntax error", "number overflow", "invalid"}) {
        size_t cut = what.find(start);
        if (cut != std::string::npos) return what.substr(cut);
    }
    size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace

// Messages quote names and values from the file: their control characters
// are shown, not sent to the terminal.
void Diagnostics::error(const std::string& where, const std::string& what) {
    std::string line = printable(where.empty() ? what : where + ": " + what);
    // One cause read twice (a pattern played in several places, a patch
    // used by several channels) is reported once.
    if (seen_.insert("e" + line).second) errors.push_back(std::move(line));
}

void Diagnostics::warn(const std::string& where, const std::string& what) {
    std::string line = printable(where.empty() ? what : where + ": " + what);
    if (seen_.insert("w" + line).second) warnings.push_back(std::move(line));
}

void releaseJson(Json& v) noexcept {
    if (v.is_array()) {
        auto& items = v.get_ref<Json::array_t&>();
        while (!items.empty()) {
            releaseJson(items.back());
            items.pop_back();
        }
    } else if (v.is_object()) {
        auto& members = v.get_ref<Json::object_t&>();
        while (!members.empty()) {
            releaseJson(members.back().second);
            members.pop_back();
        }
    }
}

std::optional<Json> parseJsonText(std::string_view text, std::string& error) {
    Json doc;
    JsonRelease release(doc);
    LimitedParser parser(doc);
    bool ok = Json::sax_parse(text.begin(), text.end(), &parser);
    if (ok && !parser.failed && !parser.tooDeep) return std::optional<Json>(std::move(doc));
    if (parser.tooDeep) {
        error = "line " + std::to_string(lineAt(text, tooDeepAt(text))) +
                ": invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else {
        // The lexer stops at or just after the offending token, which never
        // spans lines.
        size_t byte = parser.errorByte.value_or(text.size());
        error = "line " + std::to_string(lineAt(text, byte)) +
                ": invalid JSON: " + reasonOf(parser.message);
    }
    return std::nullopt;
}

bool readFileText(const std::string& path, std::string& out, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = pathOf(path);
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        error = "cannot open the file: " + ec.message();
        return false;
    }
    if (!fs::is_regular_file(status)) {
        error = "not a regular file";
        return false;
    }
    uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxTextFileBytes) {
        error = ec ? "cannot read the file"
                   : "larger than " + std::to_string(kMaxTextFileBytes >> 20) +
                         " MB, the most a song, bank or MIDI file may hold";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open the file: " + std::generic_category().message(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = "cannot read the file";
        return false;
    }
    out = ss.str();
    return true;
}

std::string brief(const Json& v) {
    std::string s = v.dump();
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

std::optional<int64_t> integerOf(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<int64_t> readInt(const Json& v, int64_t lo, int64_t hi, const std::string& where,
                               Diagnostics& diag) {
    auto n = integerOf(v);
    if (!n) {
        if (v.is_number() && v.get<double>() == std::floor(v.get<double>()))
            diag.error(where, "value " + brief(v) + " is out of range " + std::to_string(lo) +
                                  ".." + std::to_string(hi));
        else
            diag.error(where, v.is_number() ? "must be a whole number"
                                            : "expected a number, got " + brief(v));
        return std::nullopt;
    }
    if (*n < lo || *n > hi) {
        diag.error(where, "value " + std::to_string(*n) + " is out of range " + std::to_string(lo) +
                              ".." + std::to_string(hi));
        return std::nullopt;
    }
    return n;
}

std::optional<uint8_t> readRawOr(const Json& v, int64_t lo, int64_t hi, int64_t offset,
                                 const std::string& where, Diagnostics& diag) {
    if (v.is_object()) {
        if (v.size() != 1 || !v.contains("raw")) {
            diag.error(where, "expected a value or {\"raw\": N}");
            return std::nullopt;
        }
        auto n = readInt(v["raw"], 0, 255, where + ".raw", diag);
        if (!n) return std::nullopt;
        return static_cast<uint8_t>(*n);
    }
    auto n = readInt(v, lo, hi, where, diag);
    if (!n) return std::nullopt;
    return static_cast<uint8_t>(*n + offset);
}

Json rawOr(uint8_t byte, int lo, int hi, int offset) {
    int v = static_cast<int>(byte) - offset;
    if (v >= lo && v <= hi) return v;
    return Json{{"raw", byte}};
}

FieldSet::FieldSet(const char* kind, std::initializer_list<const char*> fields) : kind_(kind) {
    for (const char* f : fields) fields_.emplace_back(f);
}

bool FieldSet::has(const std::string& field) const {
    return std::find(fields_.begin(), fields_.end(), field) != fields_.end();
}

std::string FieldSet::unknownMessage() const {
    std::string s = "unknown " + kind_ + " field (";
    for (size_t i = 0; i < fields_.size(); ++i) s += (i ? ", " : "") + fields_[i];
    return s + ")";
}

bool FieldSet::check(const Json& obj, const std::string& where, Diagnostics& diag,
                     const char* separator) const {
    bool clean = true;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!has(it.key())) {
            diag.error(where.empty() ? it.key() : where + separator + it.key(), unknownMessage());
            clean = false;
        }
    return clean;
}

}  // namespace viradaz::authoring
