// Summaries of a validated module for `ktz info`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "player/module.h"

namespace viradaz::authoring {

// What a caller adds to the module's own facts.
struct InfoExtras {
    std::string file;                // the file's name in messages; empty: none
    std::optional<uint64_t> length;  // the song's length (its audible end), measured
    bool lengthTailLimited = false;  // the length is the tail limit after the last event
};

// One JSON object: file (when given), timeDivision, headerValue, fileSize,
// tempoEvents (count), firstTempo (microseconds per quarter note, 500000
// without tempo events), firstTempoBpm, channels (16 objects: notes = note
// events, note-offs included; programChanges, pitchBends, controllers = 7
// counts; noteOns = notes with a velocity above 0; programs = the programs
// in force at its note-ons, sorted), programsUsed (sorted: 0 and every
// program the program changes select, & 0x7F), patchMapEntries (inferred,
// see patchMapEntryCount), globalParamsSize, lengthSamples and
// lengthSeconds (the song's length, its audible end, when measured),
// lengthTailLimited (the sound is cut at the tail limit), lastEventTick,
// lastEventSamples and lastEventSeconds (where the last event is served; 0
// without events), lengthTicks (the last event's tick, as lastEventTick),
// tempoRange ([slowest, fastest] in microseconds per quarter note, the
// starting 500000 included when events come before the first tempo event),
// tempoRangeBpm (the same in BPM), timeSignatures (the first and every
// change: tick, numerator, denominator) and voiceSteals (see voice_steals.h:
// noteOns, steals, byChannel = 16 counts, mostHeld, mostHeldTick,
// mostHeldSeconds).
// The object as JSON text, on one line, or indented by `indent` spaces.
std::string moduleInfoJson(const Module& module, int indent = -1, const InfoExtras& extras = {});

// The same facts as readable lines; a channel's notes are its note-ons.
std::string moduleInfoText(const Module& module, const InfoExtras& extras = {});

// Song length as m:ss.mmm, milliseconds rounded to nearest.
std::string formatDuration(uint64_t samples);

}  // namespace viradaz::authoring
