// Shared DSP functions and constants of the voice and effect units.
//
// All of them work in single precision. The transcendental steps (2^x, log2,
// sin, atan) give the double function's result rounded once to float, from
// the engine's own implementations (units/transcendental.h); the arithmetic
// around them is single precision. The per-sample helpers (phaseToFloat,
// the noise conversions, toInt32) build their results from bit patterns and
// need no integer-to-float conversion.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "units/transcendental.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace viradaz {

// ---- constants ---------------------------------------------------------------

inline constexpr float kInv128 = 0.0078125f;       // 1/128, parameter normalisation
inline constexpr float kCentre = 64.0f;            // centre of bipolar parameters
inline constexpr float kTwoPow31 = 2147483648.0f;  // 2^31
inline constexpr float kInv12 = std::bit_cast<float>(0x3DAAAAABu);  // 1/12
inline constexpr float kReferenceNote = 60.0f;      // note with the reference increment
inline constexpr float kReferenceInc = 3185015.0f;  // phase step per subsample at note 60
inline constexpr float kTwoPi = std::bit_cast<float>(0x40C90FDBu);  // 6.2831855
inline constexpr float kAttackSlope = -0.0859375f;                  // -11/128
inline constexpr float kAttackOffset = 7.0f;
inline constexpr float kSustainSlopeScale = std::bit_cast<float>(0x3AFDF3B6u);  // 0.0019375
inline constexpr float kEnvelopeTop = 128.0f;
inline constexpr float kEnvelopeEnd = std::bit_cast<float>(0x39000000u);  // 2^-13
inline constexpr uint32_t kRandomMul = 214013u;                           // 0x343FD
inline constexpr uint32_t kRandomAdd = 2531011u;                          // 0x269EC3

// ---- conversions -------------------------------------------------------------

// Float to signed 32-bit integer, rounding to nearest with ties to even.
// NaN and values whose rounded result lies outside -2^31..2^31-1 give the
// pattern 0x80000000, whatever the compiler would otherwise do.
inline int32_t toInt32(float x) {
#if defined(__SSE__) || defined(__x86_64__)
    // cvtss2si rounds by MXCSR (nearest-even in the engine's mode) and yields
    // the integer-indefinite pattern 0x80000000 for NaN and overflow.
    return _mm_cvtss_si32(_mm_set_ss(x));
#else
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(std::nearbyint(x));
#endif
}

// The float 1 + floor(phase / 512) / 2^23 in [1, 2): the top 23 bits of the
// phase become the mantissa of a float with exponent 0.
inline float phaseToFloat(uint32_t phase) {
    return std::bit_cast<float>((phase >> 9) | 0x3F800000u);
}

// 2 * toInt32(x * 2^31) modulo 2^32; always even. fractionToPhase(1) is 0.
inline uint32_t fractionToPhase(float x) {
    return static_cast<uint32_t>(toInt32(x * kTwoPow31)) * 2u;
}

// One step of the linear congruential generator; returns the new state.
inline uint32_t nextRandom(uint32_t& state) {
    state = state * kRandomMul + kRandomAdd;
    return state;
}

// Bipolar white noise from the low 16 bits of a generator state: r/32768 - 1.
inline float noiseFromState(uint32_t state) {
    return std::bit_cast<float>(((state & 0xFFFFu) << 7) | 0x40000000u) - 3.0f;
}

// Unipolar random value from the low 16 bits of a generator state: r/65536.
inline float unipolarFromState(uint32_t state) {
    return phaseToFloat((state & 0xFFFFu) << 16) - 1.0f;
}

// ---- exponentials ------------------------------------------------------------

// 2^x, rounded once to float.
inline float pow2(float x) {
    return exp2Float(x);
}

// 2^(10 (x - 1)): ten octaves ending at 1 for x in 0..1. x - 1 and the
// product by 10 are single-precision operations.
inline float calcFreq(float x) {
    float e = x - 1.0f;
    e = 10.0f * e;
    return pow2(e);
}

// base^exponent as pow2(exponent * log2(base)): the logarithm is rounded once
// to float and the product is a single-precision multiplication, like every
// other non-transcendental step. base must be above 0.
inline float power(float base, float exponent) {
    const float log2Base = log2Float(base);
    return pow2(exponent * log2Base);
}

// Sine and arctangent of a float, the double functions rounded once.
inline float sinPrecise(float x) {
    return sinFloat(x);
}
inline float atanPrecise(float x) {
    return atanFloat(x);
}

}  // namespace viradaz
