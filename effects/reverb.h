// Reverb: mono-in, stereo-out network of four damped combs and two series
// all-passes per side.
#pragma once

#include <cstdint>

#include "units/kernels.h"

namespace viradaz {

// Line lengths in samples: left combs, left all-passes, right combs, right all-passes.
inline constexpr int32_t kReverbLengths[12] = {1309, 1635, 1811, 1926, 220, 74,
                                               1327, 1631, 1833, 1901, 205, 77};
inline constexpr int32_t kReverbTotalLength =
    1309 + 1635 + 1811 + 1926 + 220 + 74 + 1327 + 1631 + 1833 + 1901 + 205 + 77;

struct Reverb {
    float combGain[4];                // comb feedback gains, 0..1, shared by both sides
    float allpassGain[2];             // all-pass gains, 0..1, shared by both sides
    float inputScale;                 // factor on the send bus sample, inputGain / 128
    float dampCoef;                   // one-pole low-pass coefficient in every comb loop, 0..1
    int32_t positions[12];            // ring positions, 0..length-1, in the order of kReverbLengths
    float lowpassState[8];            // left combs 1..4, then right combs 1..4
    float lines[kReverbTotalLength];  // the twelve lines, back to back
};

// Start of line `line` (0..11) within Reverb::lines.
constexpr int32_t reverbLineStart(int32_t line) {
    int32_t start = 0;
    for (int32_t i = 0; i < line; ++i) start += kReverbLengths[i];
    return start;
}

// The position of line `line`; one outside its ring (never the case after
// init) restarts at 0.
inline int32_t reverbPosition(const Reverb& r, int32_t line) {
    const int32_t p = r.positions[line];
    return p >= 0 && p < kReverbLengths[line] ? p : 0;
}

void init(Reverb& r);
// params: time, brightness, inputGain. brightness is held to 0..128 so that the
// damping filter never overshoots.
void setParams(Reverb& r, const float* params);
// Reads `count` (1..256) samples of bus and adds the stereo result into dest.
void render(Reverb& r, const float* bus, float* dest, uint32_t count);
// The same as render, bit for bit, with the eight combs side by side and the
// all-passes several samples at a time, on `path` (reference: render itself).
void renderFast(Reverb& r, const float* bus, float* dest, uint32_t count, Kernels path);

}  // namespace viradaz
