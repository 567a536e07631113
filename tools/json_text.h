// Writes song JSON for people: short arrays and objects on one line, longer
// ones one element per line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace viradaz::authoring {

std::string formatJson(const nlohmann::ordered_json& value);

}  // namespace viradaz::authoring
