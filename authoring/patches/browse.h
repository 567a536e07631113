// A bank's presets as a browser lists them, the same in `ktz synth` and the
// instrument plugin: the bank's categories in the order it lists them, each
// with its patches in bank order, then the patches of no category of the
// bank in a group of their own (with an empty name).
#pragma once

#include <string>
#include <vector>

#include "authoring/song/song_format.h"

namespace viradaz::authoring {

struct PresetGroup {
    std::string category;      // empty: the patches of no category
    std::vector<int> patches;  // bank indices, in bank order; never empty
};

// The groups that hold a patch: a category without patches is left out.
std::vector<PresetGroup> presetGroups(const Bank& bank);

// Every bank index once, group after group.
std::vector<int> browseOrder(const Bank& bank);

// How a browser names a patch: "bass: Sub Bass", or the name alone for a
// patch of no category of the bank.
std::string presetLabel(const Bank& bank, const PatchDef& patch);

}  // namespace viradaz::authoring
