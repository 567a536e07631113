// The song's timeline as the player serves it: the merged distinct event
// ticks of the tempo track and of every stream of the channels with notes,
// each gap turned into samples by gapSamples with the tempo in force at the
// gap's start. The first event is served at sample 0; ticks before it take no
// time.
#pragma once

#include <cstdint>

#include "player/module.h"

namespace viradaz {

// One event in the module: its list, its index in that list and the file
// offset of its plane-0 byte.
struct EventRef {
    int channel = -1;  // -1 the tempo track, else 0..15
    int stream = 0;    // StreamKind (unused for the tempo track)
    uint32_t index = 0;
    uint64_t offset = 0;
};

struct Timeline {
    bool hasEvents = false;
    uint32_t firstTick = 0;      // tick of the earliest event
    uint32_t lastTick = 0;       // tick of the last event (0 without events)
    uint64_t lastSample = 0;     // sample at which the last event is served (0 without events)
    uint64_t distinctTicks = 0;  // number of distinct event ticks
    // Set when a gap's sample count does not fit 32 bits; the walk stops there
    // and the fields above describe the timeline up to the gap's start.
    bool gapOverflow = false;
    uint32_t gapFromTick = 0;
    uint32_t gapToTick = 0;
    uint32_t gapTempo = 0;  // microseconds per quarter note in force over the gap
    EventRef gapEvent;      // an event at gapToTick
};

// Walks a module whose structure is known to lie inside its image (every
// validated module, and the validator itself once the structure is checked).
// Ticks are summed in 64 bits; tempo events are taken as tempo * 441 modulo
// 2^32, as the sequencer does.
Timeline walkTimeline(const Module& module);

}  // namespace viradaz
