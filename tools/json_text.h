// Writes song JSON for people: short arrays and objects on one line, longer
// ones one element per line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace viradaz::authoring {

std::string formatJson(const nlohmann::ordered_json& value);

}  // namespace viradaz::authoring
