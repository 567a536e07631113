// Hearing a bank's patch without a song: its category's phrase, or one note,
// played by the patch alone on channel 1 with the default master settings.
// The page's preset browser, the live synthesizer and the bank's own checks
// play patches this way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"

namespace viradaz::authoring {

// The phrase a patch's demo plays: its category's phrase, moved by the
// distance from the category's key to the patch's `demoKey` when it has one
// (a snare plays the drum phrase at its own key). Empty when the patch has no
// category of the bank, or the category no phrase.
std::vector<PhraseNote> demoPhrase(const Bank& bank, const PatchDef& patch);

// The key one audition note of the patch plays: its `demoKey`, else its
// category's key, else C4.
uint8_t auditionKey(const Bank& bank, const PatchDef& patch);

// A module in which `patch` plays `notes` at `bpm`, alone on channel 1, with
// the default master settings. Ticks are 96 to the beat; note times and
// lengths are rounded to them (a length to at least one tick).
ModuleData patchModule(const PatchDef& patch, const std::vector<PhraseNote>& notes, double bpm);

// The demo of a bank patch by name: its phrase at its category's tempo.
// Nothing, and the reason in `error`, for an unknown patch or one without a
// phrase.
std::optional<ModuleData> demoModule(const Bank& bank, const std::string& patch,
                                     std::string& error);

}  // namespace viradaz::authoring
