// Distortion: arctangent overdrive, hard clip, bit crusher and decimator.
// One per voice (mono form) and one per channel strip (stereo form).
#pragma once

#include <cstdint>

#include "units/lanes.h"

namespace viradaz {

struct Distortion {
    int32_t mode;        // modulo 8: 0 off, 1 overdrive, 2 clip, 3 crusher, 4 decimator, 5-7 off
    float inGain;        // input gain, 0.25..64
    float outScale;      // output scale of types 1 and 2
    float bias;          // offset after the input gain in types 1 and 2
    float crushScale;    // pre-scale of type 3
    int32_t crushStep;   // integer step of type 3
    int32_t crushXor;    // bit mask of type 3
    uint32_t holdPhase;  // phase accumulator of type 4
    uint32_t holdRate;   // phase increment per sample of type 4; 0 (modeParam1 128) stands for a
                         // full cycle per sample: every sample is taken
    float holdLeft;      // held left value of type 4 (stereo form)
    float holdRight;     // held right value of type 4; the held value of the mono form
};

void init(Distortion& d);
// params: mode, inputGain, modeParam1, modeParam2 (each 0..128).
void setParams(Distortion& d, const float* params);
// Mono: writes `count` (1..256) samples; src and dest may be the same buffer.
void render(Distortion& d, const float* src, float* dest, uint32_t count);
// Stereo interleaved: writes `count` (1..256) left/right pairs; may work in place.
void renderStereo(Distortion& d, const float* src, float* dest, uint32_t count);
// The same as render and renderStereo, bit for bit, several samples at a
// time on `path` (reference: render and renderStereo themselves).
void renderFast(Distortion& d, const float* src, float* dest, uint32_t count, KernelPath path);
void renderStereoFast(Distortion& d, const float* src, float* dest, uint32_t count,
                      KernelPath path);

}  // namespace viradaz
