// BoostEq: second-order low shelf at 150 Hz raising the bass by 0 to 12 dB.
#pragma once

#include <cstdint>

namespace viradaz {

struct BoostEq {
    int32_t enabled;   // boostGain rounded, 0..128; 0 means off (everything frozen)
    float a1, a2;      // feedback coefficients, divided by a0
    float b0, b1, b2;  // feed-forward coefficients, divided by a0
    float x1Left, x1Right, x2Left, x2Right;  // input history
    float y1Left, y1Right, y2Left, y2Right;  // output history
};

void init(BoostEq& eq);
// params: boostGain (0..128).
void setParams(BoostEq& eq, const float* params);
// Filters `count` (1..256) interleaved stereo pairs in place.
void render(BoostEq& eq, float* buffer, uint32_t count);

}  // namespace viradaz
