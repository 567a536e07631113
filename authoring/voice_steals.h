// The notes that will steal a voice: a note that starts while all sixteen
// voices hold notes takes the oldest of them, which stops at once. Found
// from a module's events as the player serves them and the engine gives out
// voices, for `ktz info` and the MIDI import's summary.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "player/module.h"

namespace viradaz::authoring {

struct VoiceSteals {
    uint64_t noteOns = 0;
    uint64_t steals = 0;                          // note-ons that take a held voice
    std::array<uint64_t, kChannels> byChannel{};  // those note-ons, by their channel
    uint32_t mostHeld = 0;      // the most notes the events hold at once, stolen ones counted
    uint32_t mostHeldTick = 0;  // where they first do
    uint64_t mostHeldSample = 0;
};

// Events are taken as the player serves them: at one tick channel by
// channel, each channel's first program change before its notes. A program
// change frees its channel's voices. A channel whose patch allows fewer
// than 16 voices and holds that many takes one of its own, as the patch is
// made to: that steals nothing. Voices that are releasing count as free:
// taking one cuts a tail, not a note.
VoiceSteals findVoiceSteals(const ModuleData& module);
VoiceSteals findVoiceSteals(const Module& module);

// "12 of 4424 note-ons start while 16 notes are held and steal a voice
// (channels 1, 3, 10); at most 34 notes held at once, first at 1:02.345",
// or an empty text when no note steals a voice.
std::string voiceStealText(const VoiceSteals& steals);

}  // namespace viradaz::authoring
