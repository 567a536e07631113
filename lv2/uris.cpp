#include "lv2/uris.h"

namespace viradaz::lv2 {

std::string parameterUri(uint32_t channel, const std::string& name) {
    return std::string(kPluginUri) + "#ch" + std::to_string(channel + 1) + "." + name;
}

}  // namespace viradaz::lv2
