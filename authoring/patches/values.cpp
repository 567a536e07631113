#include "authoring/patches/values.h"

#include <algorithm>
#include <cmath>

namespace viradaz::authoring {

std::optional<uint8_t> parseParamValue(const ParamInfo& info, const Json& value,
                                       std::string& error) {
    if (value.is_object()) {
        if (value.size() != 1 || !value.contains("raw")) {
            error = "expected a value or {\"raw\": N}";
            return std::nullopt;
        }
        auto raw = integerOf(value["raw"]);
        if (!raw || *raw < 0 || *raw > 255) {
            error = "raw value must be an integer 0..255";
            return std::nullopt;
        }
        return static_cast<uint8_t>(*raw);
    }
    switch (info.kind) {
        case ValueKind::kEnum:
            if (value.is_string()) {
                std::string s = value.get<std::string>();
                for (size_t i = 0; i < info.names.size(); ++i)
                    if (info.names[i] == s) return static_cast<uint8_t>(i);
                error = "unknown value \"" + s + "\" (one of:";
                for (auto n : info.names) error += " " + std::string(n);
                error += ")";
                return std::nullopt;
            }
            break;
        case ValueKind::kBool:
            if (value.is_boolean()) return static_cast<uint8_t>(value.get<bool>() ? 1 : 0);
            break;
        default:
            break;
    }
    int64_t lo = 0, hi = 128, offset = 0;
    if (info.kind == ValueKind::kBipolar) lo = -64, hi = 64, offset = 64;
    if (info.kind == ValueKind::kEnum || info.kind == ValueKind::kBool) hi = 127;
    const std::string range = " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
    auto n = integerOf(value);
    if (!n && value.is_number() && value.get<double>() == std::floor(value.get<double>())) {
        error = "value " + brief(value) + range;
        return std::nullopt;
    }
    if (!n) {
        error = value.is_number() ? "value must be a whole number" : "expected a number";
        if (info.kind == ValueKind::kEnum) error = "expected a name or a number";
        if (info.kind == ValueKind::kBool) error = "expected true, false or a number";
        return std::nullopt;
    }
    if (*n < lo || *n > hi) {
        error = "value " + std::to_string(*n) + range;
        return std::nullopt;
    }
    return static_cast<uint8_t>(*n + offset);
}

Json formatParamValue(const ParamInfo& info, uint8_t byte) {
    switch (info.kind) {
        case ValueKind::kPlain:
            if (byte <= 128) return byte;
            break;
        case ValueKind::kBipolar:
            if (byte <= 128) return static_cast<int>(byte) - 64;
            break;
        case ValueKind::kEnum:
            if (byte < info.names.size()) return std::string(info.names[byte]);
            if (byte <= 127) return byte;
            break;
        case ValueKind::kBool:
            if (byte <= 1) return byte == 1;
            if (byte <= 127) return byte;
            break;
    }
    return Json{{"raw", byte}};
}

namespace {

void flatten(const Json& obj, const std::string& prefix, const std::string& where,
             const ParameterLeaf& leaf, const FieldSet* skip) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (skip && skip->has(it.key())) continue;
        std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
        std::string at = where.empty() ? it.key() : where + "." + it.key();
        const Json& v = it.value();
        // No parameter name has more than three parts, so deeper objects
        // are reported as unknown names instead of being walked.
        bool deeper = std::count(name.begin(), name.end(), '.') < 3;
        if (deeper && v.is_object() && !(v.size() == 1 && v.contains("raw")))
            flatten(v, name, at, leaf, nullptr);
        else
            leaf(name, v, at);
    }
}

}  // namespace

void readNamedParam(std::span<const ParamInfo> params, std::string_view kind,
                    const std::string& name, const Json& value, const std::string& where,
                    std::span<uint8_t> bytes, Diagnostics& diag) {
    const auto info = std::find_if(params.begin(), params.end(),
                                   [&](const ParamInfo& p) { return p.name == name; });
    if (info == params.end()) {
        diag.error(where, "unknown " + std::string(kind) + " \"" + name + "\"");
        return;
    }
    std::string why;
    const std::optional<uint8_t> byte = parseParamValue(*info, value, why);
    if (!byte) {
        diag.error(where, why);
        return;
    }
    bytes[static_cast<size_t>(info - params.begin())] = *byte;
}

void forEachParameter(const Json& obj, const std::string& where, const ParameterLeaf& leaf,
                      const FieldSet* skip) {
    flatten(obj, "", where, leaf, skip);
}

std::optional<uint8_t> readKeyValue(const Json& value, const std::string& where,
                                    Diagnostics& diag) {
    if (value.is_string()) {
        auto key = parseKeyName(value.get<std::string>());
        if (!key) {
            diag.error(where, "unknown key name " + brief(value) +
                                  " (like C4, F#3 or Bb2, from C-1 to G9)");
            return std::nullopt;
        }
        return static_cast<uint8_t>(*key);
    }
    auto n = readInt(value, 0, 127, where, diag);
    if (!n) return std::nullopt;
    return static_cast<uint8_t>(*n);
}

}  // namespace viradaz::authoring
