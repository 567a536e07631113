// ModDelay: stereo pair of delay lines with triangle-modulated, linearly
// interpolated taps, per-line feedback and a signed dry/wet mix. Serves as the
// channel strips' chorus/flanger/echo (2048-slot lines) and as the global
// delay (32768-slot lines). The owner provides the line memory.
#pragma once

#include <cstdint>

#include "units/kernels.h"

namespace viradaz {

struct ModDelay {
    float* lineLeft;       // left line of lineMask + 1 floats, owned by the engine
    float* lineRight;      // right line of lineMask + 1 floats, owned by the engine
    int32_t lineMask;      // N - 1: 2047 or 32767
    int32_t writeIndex;    // slot the current sample is written to, 0..N-1
    int32_t delayLeft;     // base delay of the left line, slots (0..1024 or 0..31744)
    int32_t delayRight;    // base delay of the right line, slots (as delayLeft)
    uint32_t phase;        // modulation phase, one triangle cycle = 2^32
    uint32_t phaseStep;    // added to phase once per sample
    uint32_t phaseOffset;  // added to phase for the right line's modulation
    int32_t modDepth;      // modulation depth in slots, 0..1023
    float feedbackGain;    // -1..+1
    float dryGain;         // weight of the input, 0..1
    float wetGain;         // weight of the delayed signal, -1..+1; 0 freezes the unit
};

// The owner sets lineLeft, lineRight and lineMask first; clears the lines.
void init(ModDelay& d);
// params: mix, feedback, lengthLeft, lengthRight, rate, depth, stereoPhase.
// feedback is held to 0..128 so that the loop cannot grow; every other value
// only moves the taps, which stay masked to the line.
void setParams(ModDelay& d, const float* params);
// Replaces `count` (1..256) interleaved stereo pairs by the unit's output.
void renderInPlace(ModDelay& d, float* buffer, uint32_t count);
// Reads `count` mono samples of `source` and adds the wet stereo output into dest.
void renderSend(ModDelay& d, const float* source, float* dest, uint32_t count);
// The same as renderInPlace and renderSend, bit for bit, several samples at a
// time on `path` where the taps stay far enough behind the write position
// (reference: renderInPlace and renderSend themselves; the lane form is in
// effects/mod_delay_lanes.cpp).
void renderInPlaceFast(ModDelay& d, float* buffer, uint32_t count, Kernels path);
void renderSendFast(ModDelay& d, const float* source, float* dest, uint32_t count, Kernels path);

}  // namespace viradaz
