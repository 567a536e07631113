// The song's musical time: bars and beats over the time signatures of the
// tempo track, and the tempo and time-signature map as the player serves it.
//
// Bars are counted from tick 0 (ticks before the first event, which take no
// time, count too), 4/4 until the first time signature; a time signature
// that falls inside a bar starts a new bar there (the bar begun counts as a
// whole one). A beat is a note of the time signature's denominator:
// timeDivision * 4 / denominator ticks (at least 1); a numerator of 0 counts
// as 1 and a denominator of 0 as 4 (the file may hold any byte; playback only
// carries them).
#pragma once

#include <cstdint>
#include <vector>

#include "player/module.h"

namespace viradaz {

// From `tick` on: this time signature, starting bar `bar`.
struct MeterChange {
    uint32_t tick = 0;
    uint8_t numerator = 4;
    uint8_t denominator = 4;
    uint32_t bar = 1;
    uint32_t ticksPerBeat = 0;
};

// Where the tempo or the time signature changes, as the player serves it.
struct TempoMark {
    uint64_t sample = 0;  // where it takes effect (the first mark: 0)
    uint32_t tick = 0;    // the song tick served there
    uint32_t tempo = 0;   // microseconds per quarter note
    uint8_t numerator = 4;
    uint8_t denominator = 4;
};

struct SongMap {
    uint32_t timeDivision = 96;
    std::vector<MeterChange> meters;  // by tick; never empty (the first at tick 0)
    std::vector<TempoMark> marks;     // by sample; never empty (the first at sample 0)
};

// The map of a validated module: the time signatures read from the tempo
// track, the marks by stepping the sequencer alone through every event (as
// quick as the song has events). Allocates.
SongMap buildSongMap(const Module& module);

struct MusicalPlace {
    uint64_t tick = 0;  // the song tick
    uint32_t bar = 1;   // from 1
    uint32_t beat = 1;  // from 1
    uint32_t tickInBeat = 0;
    uint32_t ticksPerBeat = 0;
    uint8_t numerator = 4;
    uint8_t denominator = 4;
};

// Bar, beat and tick of the beat at song tick `tick`.
MusicalPlace placeAtTick(const SongMap& map, uint64_t tick);

}  // namespace viradaz
