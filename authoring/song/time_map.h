// Song times: beats, "bar:beat:tick" over the time-signature changes of the
// tempo map, and plain "N ticks".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authoring/json/read.h"

namespace viradaz::authoring {

// Bars and beats over the time-signature changes. A change that falls inside
// a bar starts a new bar there. Segments whose beat is not a whole number of
// ticks (or whose numerator is 0) have no bar times; times in them are beats
// or ticks.
class TimeMap {
public:
    explicit TimeMap(uint32_t ticksPerQuarter);

    // The time signature from `tick` on. A change at the tick of the last one
    // replaces it.
    void add(uint32_t tick, int num, int den);

    // The time signature in force at `tick`.
    std::pair<int, int> signatureAt(uint32_t tick) const;

    // A bar: from `start` up to `end`, which is where the next bar starts
    // (a time signature change may cut it short).
    struct Bar {
        uint32_t start;
        uint64_t end;
    };
    // The bar that holds `tick`, where the time signature has bar times.
    std::optional<Bar> barAt(uint32_t tick) const;

    // After a time signature was refused, bar times may be read against the
    // wrong bars: their errors are then not reported (the song fails anyway).
    void setUnreliable() { unreliable_ = true; }

    // A time: beats from the start (a number), "bar:beat", "bar:beat:tick" or
    // "N ticks".
    std::optional<uint32_t> parse(const Json& v, const std::string& where, Diagnostics& diag) const;

    // A length: beats above 0 (a number) or "N ticks" with N above 0.
    std::optional<uint32_t> parseLength(const Json& v, const std::string& where,
                                        Diagnostics& diag) const;

    // Beats as a whole number of ticks, or an error naming `what`.
    std::optional<uint32_t> ticksOfBeats(double beats, const std::string& where, Diagnostics& diag,
                                         const char* what) const;

    // The time that parses back to `tick` in this map: bar:beat[:tick] where
    // the time signature has bar times, "N ticks" elsewhere.
    Json format(uint32_t tick) const;

    // Ticks as beats: a whole number where it is one, else a fraction that
    // reads back to the same ticks.
    Json beats(uint32_t ticks) const;

private:
    struct Segment {
        uint32_t tick;
        int num, den;
        int64_t startBar;
    };
    bool hasBars(const Segment& s) const;
    int64_t barLength(const Segment& s) const;
    int64_t beatLength(const Segment& s) const;
    size_t segmentIndex(uint32_t tick) const;
    const Segment& segmentAt(uint32_t tick) const { return segments_[segmentIndex(tick)]; }

    uint32_t tpq_;
    std::vector<Segment> segments_;
    bool unreliable_ = false;
};

// "N ticks" or "1 tick": N, or nothing when `s` is not of that form.
std::optional<uint64_t> plainTicks(const std::string& s);

}  // namespace viradaz::authoring
