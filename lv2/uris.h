// The names the instrument plugin goes by, shared by the plugin and the
// generator of its description (viradaz.ttl): the plugin, its ports, the
// parameters of each channel's patch and the keys of its saved state.
#pragma once

#include <cstdint>
#include <string>

#include "engine/patch_layout.h"

namespace viradaz::lv2 {

inline constexpr const char* kPluginUri = "urn:viradaz:lv2:synth";
inline constexpr const char* kStateBank = "urn:viradaz:lv2:synth#bank";    // the bank's text
inline constexpr const char* kStateEdits = "urn:viradaz:lv2:synth#edits";  // edited patches
inline constexpr const char* kStatePorts = "urn:viradaz:lv2:synth#patchPorts";
// The bank index each channel plays (-1: an edit of its own), and where the
// bank came from (the text is what is restored: the file may have gone).
inline constexpr const char* kStatePatches = "urn:viradaz:lv2:synth#channelPatches";
inline constexpr const char* kStateBankFile = "urn:viradaz:lv2:synth#bankFileName";
// The parameter that loads a bank file (an atom:Path).
inline constexpr const char* kBankFile = "urn:viradaz:lv2:synth#bankFile";
// Presets: one per patch of the bundled bank, for channel 1.
inline constexpr const char* kPresetPrefix = "urn:viradaz:lv2:synth:preset:";

enum Port : uint32_t {
    kPortControl = 0,  // MIDI and patch messages in
    kPortNotify = 1,   // patch messages out
    kPortLeft = 2,
    kPortRight = 3,
    kPortLatency = 4,
    kPortVolume = 5,
    kPortFirstPatch = 6,  // the patch of channel 1 .. 16, by its place in the browser's list
    kPortCount = kPortFirstPatch + 16,
};

// Parameter `param` (0..76, the patch layout's order) of channel `channel`
// (0..15): "urn:viradaz:lv2:synth#ch1.osc1.mode".
std::string parameterUri(uint32_t channel, const std::string& name);

}  // namespace viradaz::lv2
