// The float-to-16-bit conversion of the output, shared by the audio stream and
// by offline renders (`ktz render`, the tests): 1.0 maps to 32768 at volume
// 1.0, and the result clips at +-32600.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace viradaz {

inline constexpr float kPcmFullScale = 32768.0f;  // the gain of volume 1.0
inline constexpr int32_t kPcmLimit = 32600;       // output clips at +-32600, not +-32768

// One sample: x * gain in float, rounded to nearest (ties to even), limited to
// -32600..32600. A scaled value beyond the 32-bit integer range saturates by
// its sign; NaN becomes 0.
inline int16_t convertSample(float x, float gain) {
    float v = x * gain;
    if (std::isnan(v)) return 0;
    if (v >= static_cast<float>(kPcmLimit)) return kPcmLimit;
    if (v <= static_cast<float>(-kPcmLimit)) return -kPcmLimit;
    // Rounded to nearest, ties to even, in the engine's rounding mode, without
    // a library call: below 2^22 in magnitude, adding 1.5 * 2^23 rounds v to an
    // integer, and taking it away again is exact.
    constexpr float kRoundingShift = 12582912.0f;
    return static_cast<int16_t>((v + kRoundingShift) - kRoundingShift);
}

// `count` floats to `count` 16-bit samples.
inline void convertSamples(const float* src, int16_t* dest, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) dest[i] = convertSample(src[i], gain);
}

}  // namespace viradaz
