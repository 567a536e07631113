// Distortion: arctangent overdrive, hard clip, bit crusher and decimator.
// One per voice (mono form) and one per channel strip (stereo form).
#pragma once

#include <cstdint>

#include "units/kernels.h"

namespace viradaz {

struct Distortion {
    int32_t mode;        // distortion type modulo 8 (DistortionType; 5-7 off)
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

// The type a distortion's mode selects.
enum class DistortionType : uint32_t {
    off = 0,        // output = input (also 5 to 7)
    overdrive = 1,  // arctangent curve
    clip = 2,       // hard limit at +-1 before the output scale
    crusher = 3,    // bit crusher with bit scrambling
    decimator = 4,  // sample and hold at a rate of its own
};

// Constants of the clip and the crusher, shared by their scalar and lane forms.
inline constexpr uint32_t kClipLimitBits = 0x3F800000u;  // 1.0f: the clip's limit
inline constexpr int32_t kCrushClamp = 32767;            // the crusher's clamp
inline constexpr float kCrushOut = 0.000030517578125f;   // the crusher's output scale, 2^-15

inline DistortionType distortionType(const Distortion& d) {
    const uint32_t type = static_cast<uint32_t>(d.mode) & 7u;
    return type <= 4u ? static_cast<DistortionType>(type) : DistortionType::off;
}

void init(Distortion& d);
// params: mode, inputGain, modeParam1, modeParam2 (each 0..128).
void setParams(Distortion& d, const float* params);
// Mono: writes `count` (1..256) samples; src and dest may be the same buffer.
void render(Distortion& d, const float* src, float* dest, uint32_t count);
// Stereo interleaved: writes `count` (1..256) left/right pairs; may work in place.
void renderStereo(Distortion& d, const float* src, float* dest, uint32_t count);
// The same as render and renderStereo, bit for bit, several samples at a
// time on `path` (reference: render and renderStereo themselves; the lane
// forms are in units/distortion_lanes.cpp).
void renderFast(Distortion& d, const float* src, float* dest, uint32_t count, Kernels path);
void renderStereoFast(Distortion& d, const float* src, float* dest, uint32_t count, Kernels path);

}  // namespace viradaz
