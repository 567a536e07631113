// Writes song JSON for people: short arrays and objects on one line, longer
// ones one element per line, within 100 columns.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace viradaz::authoring {

inline constexpr size_t kJsonLineWidth = 100;

std::string formatJson(const nlohmann::ordered_json& value);

// Appends `value` laid out as formatJson lays it out, for a value that
// starts `used` characters after an indent of `indent` spaces.
void appendJson(const nlohmann::ordered_json& value, size_t indent, size_t used, std::string& out);

}  // namespace viradaz::authoring
