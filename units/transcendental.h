// The engine's own 2^x, log2, sin and atan of a float.
//
// Each function returns, for every float input, the float that the double
// function of the C library on x86-64 Linux returns when its argument is the
// input widened to double and its result is rounded once to float: NaN
// payloads, signed zeros and infinities included. They are plain C++ on
// IEEE double arithmetic (no library call, no long double, no fused
// multiply-add, no processor-specific instruction), so every platform that
// evaluates double expressions in double gets the same bits.
//
// How: the argument is reduced exactly or nearly so, the result is evaluated
// in double from a table and a short polynomial, and rounded to float. The
// double lies within 3 units of its last place of the reference double, so
// the two can only round apart where they lie that close to the midpoint
// between two floats; there (within kGate units) the function looks the input
// up in a table of the inputs whose reference result differs, the hard cases.
// dev/check_transcendental.cpp checks all 2^32 inputs and writes
// that table; it found no hard case, so each table holds only its end marker.
//
// The results are those of the engine's rounding mode, round to nearest.
//
// Their lane forms, several values at once, are in units/transcendental_lanes.h.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "units/transcendental_tables.h"

namespace viradaz {

static_assert(FLT_EVAL_METHOD == 0, "double expressions must be evaluated in double");

namespace transcendental_detail {

// Distance, in units of the double's last bit, from the midpoint between two
// floats within which a result goes to the hard-case table. The exhaustive
// check measures the largest difference from the reference double and fails
// when it is not below this.
inline constexpr uint32_t kGate = 16;

// True when the double y lies within kGate units of its last bit of the
// midpoint between two floats (for y in the range of normal floats).
inline bool nearMidpoint(double y) {
    const uint32_t low = static_cast<uint32_t>(std::bit_cast<uint64_t>(y)) & 0x1FFFFFFFu;
    return low - (0x10000000u - kGate) <= 2u * kGate;
}

inline constexpr uint32_t kSignBit = 0x80000000u;
inline constexpr uint32_t kAbsMask = 0x7FFFFFFFu;
inline constexpr uint32_t kInfBits = 0x7F800000u;
inline constexpr uint32_t kQuietBit = 0x00400000u;
inline constexpr uint32_t kDefaultNaN = 0xFFC00000u;  // the invalid-operation NaN of x86
inline constexpr uint32_t kTwoPowMinus12 = 0x39800000u;
inline constexpr uint32_t kTwoPow10 = 0x44800000u;
inline constexpr uint32_t kTwoPow26 = 0x4C800000u;
inline constexpr uint32_t kOneTwentySix = 0x42FC0000u;  // 126.0f
inline constexpr uint32_t kHalfPiBits = 0x3FC90FDBu;    // pi/2 rounded to float

// A NaN input comes back quiet with its sign and payload.
inline float quietNaN(uint32_t bits) {
    return std::bit_cast<float>(bits | kQuietBit);
}

// f negated when `bits` has its sign bit set. Rounding to nearest is
// symmetric, so this is the rounding of the negated double, without a branch.
inline float withSign(float f, uint32_t bits) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) ^ (bits & kSignBit));
}

// v * 2^n for n in -1022..1023.
inline double scaleByPow2(double v, int32_t n) {
    return v * std::bit_cast<double>(static_cast<uint64_t>(n + 1023) << 52);
}

// The hard-case tables: the reference result for an input listed there, the
// computed one otherwise.
float exp2HardCase(float x, float computed);
float log2HardCase(float x, float computed);
float sinHardCase(float x, float computed);
float atanHardCase(float x, float computed);

// |x| = k pi/32 + r for |x| of 2^10 or more: j = k mod 64, r returned.
double reduceLarge(uint32_t absBits, uint32_t& j);

// Each ...Eval returns the float without the hard-case table, and in y the
// double it was rounded from, for sin and atan before the sign of x is
// applied (1.0 where no double was evaluated).

// 2^x for x in [-151, 128).
inline double exp2Core(float x) {
    // k = x 64 rounded to nearest: the offset makes the truncation a floor,
    // and the sum is exact wherever it could decide the rounding.
    const int32_t k = static_cast<int32_t>(static_cast<double>(x) * 64.0 + 16384.5) - 16384;
    const double r = static_cast<double>(x) - static_cast<double>(k) * 0.015625;  // exact
    const double r2 = r * r;
    const double p = r * ((kExp2Poly[0] + r * kExp2Poly[1]) +
                          r2 * ((kExp2Poly[2] + r * kExp2Poly[3]) + r2 * kExp2Poly[4]));
    const double base = kExp2[static_cast<uint32_t>(k) & 63u];
    return scaleByPow2(base + base * p, k >> 6);
}

inline float exp2Eval(float x, double& y) {
    y = 1.0;
    const uint32_t ux = std::bit_cast<uint32_t>(x);
    if ((ux & kAbsMask) > kInfBits) return quietNaN(ux);
    if (x >= 128.0f) return std::bit_cast<float>(kInfBits);
    if (x < -151.0f) return 0.0f;
    y = exp2Core(x);
    return static_cast<float>(y);
}

// exp2Float for |x| of 126 or more, infinities and NaN.
float exp2Wide(float x);

inline float log2Eval(float x, double& y) {
    y = 1.0;
    const uint32_t ux = std::bit_cast<uint32_t>(x);
    if (ux - 1u >= kInfBits - 1u) {  // zeros, negatives, infinities, NaN
        if ((ux & kAbsMask) > kInfBits) return quietNaN(ux);
        if ((ux & kAbsMask) == 0) return std::bit_cast<float>(kSignBit | kInfBits);
        if (ux == kInfBits) return x;
        return std::bit_cast<float>(kDefaultNaN);
    }
    const uint64_t ix = std::bit_cast<uint64_t>(static_cast<double>(x));
    const uint64_t tmp = ix - kLog2Offset;
    const int64_t k = static_cast<int64_t>(tmp) >> 52;
    const uint32_t i = static_cast<uint32_t>(tmp >> 45) & 127u;
    const double z = std::bit_cast<double>(ix - (static_cast<uint64_t>(k) << 52));
    const double zc = z * static_cast<double>(kLog2InvC[i]) - 1.0;  // exact
    const double z2 = zc * zc;
    const double p =
        zc * ((kLog2Poly[0] + zc * kLog2Poly[1]) +
              z2 * ((kLog2Poly[2] + zc * kLog2Poly[3]) + z2 * (kLog2Poly[4] + zc * kLog2Poly[5])));
    y = (static_cast<double>(k) + kLog2LogC[i]) + p;
    return static_cast<float>(y);
}

// sin(j pi/32 + r) for |r| <= pi/64 (a little more is fine).
inline double sinReduced(uint32_t j, double r) {
    const double s = r * r;
    const double sinR = r + (r * s) * (kSinPoly[0] + s * (kSinPoly[1] + s * kSinPoly[2]));
    const double cosRMinus1 = s * (kCosPoly[0] + s * (kCosPoly[1] + s * kCosPoly[2]));
    const double sj = kSinCos[j][0], cj = kSinCos[j][1];
    return sj + (cj * sinR + sj * cosRMinus1);
}

inline float sinEval(float x, double& y) {
    y = 1.0;
    const uint32_t ux = std::bit_cast<uint32_t>(x);
    const uint32_t ua = ux & kAbsMask;
    if (ua < kTwoPowMinus12) return x;  // sin x rounds to x
    if (ua >= kInfBits) return ua > kInfBits ? quietNaN(ux) : std::bit_cast<float>(kDefaultNaN);
    const double a = static_cast<double>(std::bit_cast<float>(ua));
    uint32_t j;
    double r;
    if (ua < kTwoPow10) {
        // k < 2^14, so k kStep1 and k kStep2 are exact and so is a - k kStep1.
        const int32_t k = static_cast<int32_t>(a * kInvStep + 0.5);
        const double dk = static_cast<double>(k);
        r = ((a - dk * kStep1) - dk * kStep2) - dk * kStep3;
        j = static_cast<uint32_t>(k) & 63u;
    } else {
        r = reduceLarge(ua, j);
    }
    y = sinReduced(j, r);
    return withSign(static_cast<float>(y), ux);
}

inline float atanEval(float x, double& y) {
    y = 1.0;
    const uint32_t ux = std::bit_cast<uint32_t>(x);
    const uint32_t ua = ux & kAbsMask;
    if (ua < kTwoPowMinus12) return x;  // atan x rounds to x
    if (ua >= kTwoPow26) {              // atan x rounds to pi/2
        if (ua > kInfBits) return quietNaN(ux);
        return std::bit_cast<float>((ux & kSignBit) | kHalfPiBits);
    }
    const double a = static_cast<double>(std::bit_cast<float>(ua));
    const double c = static_cast<double>(std::bit_cast<float>((ua & 0xFFF80000u) | 0x00040000u));
    const double u = (a - c) / (1.0 + a * c);  // a - c and a c are exact
    const double s = u * u;
    const double p =
        (u * s) * (kAtanPoly[0] + s * (kAtanPoly[1] + s * (kAtanPoly[2] + s * kAtanPoly[3])));
    y = kAtan[(ua >> 19) - (kTwoPowMinus12 >> 19)] + (u + p);
    return withSign(static_cast<float>(y), ux);
}

}  // namespace transcendental_detail

// 2^x.
inline float exp2Float(float x) {
    namespace td = transcendental_detail;
    if ((std::bit_cast<uint32_t>(x) & td::kAbsMask) >= td::kOneTwentySix) return td::exp2Wide(x);
    const double y = td::exp2Core(x);
    const float f = static_cast<float>(y);
    if (td::nearMidpoint(y)) return td::exp2HardCase(x, f);
    return f;
}

// log2 x.
inline float log2Float(float x) {
    double y;
    const float f = transcendental_detail::log2Eval(x, y);
    if (transcendental_detail::nearMidpoint(y)) return transcendental_detail::log2HardCase(x, f);
    return f;
}

// sin x (x in radians).
inline float sinFloat(float x) {
    double y;
    const float f = transcendental_detail::sinEval(x, y);
    if (transcendental_detail::nearMidpoint(y)) return transcendental_detail::sinHardCase(x, f);
    return f;
}

// atan x.
inline float atanFloat(float x) {
    double y;
    const float f = transcendental_detail::atanEval(x, y);
    if (transcendental_detail::nearMidpoint(y)) return transcendental_detail::atanHardCase(x, f);
    return f;
}

}  // namespace viradaz
