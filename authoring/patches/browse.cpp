#include "authoring/patches/browse.h"

namespace viradaz::authoring {

std::vector<PresetGroup> presetGroups(const Bank& bank) {
    std::vector<PresetGroup> groups;
    for (const Category& c : bank.categories) {
        PresetGroup g{c.name, {}};
        for (size_t i = 0; i < bank.patches.size(); ++i)
            if (bank.patches[i].category == c.name) g.patches.push_back(static_cast<int>(i));
        if (!g.patches.empty()) groups.push_back(std::move(g));
    }
    PresetGroup rest;
    for (size_t i = 0; i < bank.patches.size(); ++i)
        if (!bank.category(bank.patches[i].category)) rest.patches.push_back(static_cast<int>(i));
    if (!rest.patches.empty()) groups.push_back(std::move(rest));
    return groups;
}

std::vector<int> browseOrder(const Bank& bank) {
    std::vector<int> order;
    for (const PresetGroup& g : presetGroups(bank))
        order.insert(order.end(), g.patches.begin(), g.patches.end());
    return order;
}

std::string presetLabel(const Bank& bank, const PatchDef& patch) {
    return bank.category(patch.category) ? patch.category + ": " + patch.name : patch.name;
}

}  // namespace viradaz::authoring
