// Tick-to-sample arithmetic of the render pump, in one place: the player,
// `ktz info` and `ktz dump` all call it.
#pragma once

#include <cstdint>

#include "player/module.h"

namespace viradaz {

inline constexpr uint32_t kStartTempoSamples = kStartTempo * kTempoScale;  // 220500000

// Samples of a gap of `ticks` ticks: the 64-bit product ticks * tempoSamples
// divided by tickScale (timeDivision * 10000); the remainder is accumulated
// into fractionAcc modulo 2^32, and a carry past 2^32 adds one sample.
// Returns false (and leaves fractionAcc alone) when the quotient does not fit
// 32 bits; `samples` is then undefined.
inline bool gapSamples(uint32_t ticks, uint32_t tempoSamples, uint32_t tickScale,
                       uint32_t& fractionAcc, uint32_t& samples) {
    uint64_t product = static_cast<uint64_t>(ticks) * tempoSamples;
    uint64_t q = product / tickScale;
    uint32_t r = static_cast<uint32_t>(product % tickScale);
    uint32_t sum = fractionAcc + r;
    if (sum < fractionAcc) q += 1;
    if (q > 0xFFFFFFFFu) return false;
    fractionAcc = sum;
    samples = static_cast<uint32_t>(q);
    return true;
}

}  // namespace viradaz
