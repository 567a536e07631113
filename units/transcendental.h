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
// The lane-wise forms (`...Lanes`) take four floats and give the same bits as
// four calls of the scalar form.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "units/lanes.h"
#include "units/transcendental_tables.h"

#if defined(__SSE2__) && !defined(__EMSCRIPTEN__)
#include <emmintrin.h>
#define VIRADAZ_TRANSCENDENTAL_SSE2 1
#else
#define VIRADAZ_TRANSCENDENTAL_SSE2 0
#endif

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

// ---- four lanes --------------------------------------------------------------
//
// atanLanes and sinLanes take four floats and give the bits of four scalar
// calls; `in` and `out` may be the same array. With SSE2 the common path runs
// two lanes to a register with the same operations in the same order as the
// scalar form; lanes that leave it (tiny, large or non-finite arguments,
// results near a midpoint) are redone by the scalar form. Elsewhere they are
// four scalar calls.

#if VIRADAZ_TRANSCENDENTAL_SSE2
namespace transcendental_detail {

// The four doubles lo[0], lo[1], hi[0], hi[1] rounded to floats.
inline __m128 toFloats(__m128d lo, __m128d hi) {
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Lanes of lo[0], lo[1], hi[0], hi[1] that lie near a midpoint, as all-ones.
inline __m128i nearMidpointLanes(__m128d lo, __m128d hi) {
    const __m128i low = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i d = _mm_sub_epi32(_mm_and_si128(low, _mm_set1_epi32(0x1FFFFFFF)),
                                    _mm_set1_epi32(static_cast<int>(0x10000000u - kGate)));
    return _mm_and_si128(_mm_cmpgt_epi32(d, _mm_set1_epi32(-1)),
                         _mm_cmplt_epi32(d, _mm_set1_epi32(static_cast<int>(2u * kGate + 1u))));
}

// Lanes with ua below lo or at or above hi, as all-ones (ua has no sign bit).
inline __m128i outsideLanes(__m128i ua, uint32_t lo, uint32_t hi) {
    return _mm_or_si128(_mm_cmplt_epi32(ua, _mm_set1_epi32(static_cast<int>(lo))),
                        _mm_cmpgt_epi32(ua, _mm_set1_epi32(static_cast<int>(hi - 1u))));
}

}  // namespace transcendental_detail
#endif

// atan of in[0..3] into out[0..3].
inline void atanLanes(const float* in, float* out) {
#if VIRADAZ_TRANSCENDENTAL_SSE2
    namespace td = transcendental_detail;
    const __m128i ux = _mm_castps_si128(_mm_loadu_ps(in));
    const __m128i sign = _mm_and_si128(ux, _mm_set1_epi32(static_cast<int>(td::kSignBit)));
    __m128i ua = _mm_and_si128(ux, _mm_set1_epi32(static_cast<int>(td::kAbsMask)));
    const __m128i odd = td::outsideLanes(ua, td::kTwoPowMinus12, td::kTwoPow26);
    // Lanes off the common path compute atan 1 meanwhile.
    ua = _mm_or_si128(_mm_andnot_si128(odd, ua), _mm_and_si128(odd, _mm_set1_epi32(0x3F800000)));
    const __m128 af = _mm_castsi128_ps(ua);
    const __m128 cf = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(ua, _mm_set1_epi32(static_cast<int>(0xFFF80000u))),
                     _mm_set1_epi32(0x00040000)));
    alignas(16) uint32_t index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index),
                    _mm_sub_epi32(_mm_srli_epi32(ua, 19),
                                  _mm_set1_epi32(static_cast<int>(td::kTwoPowMinus12 >> 19))));
    const __m128d baseLo = _mm_set_pd(td::kAtan[index[1]], td::kAtan[index[0]]);
    const __m128d baseHi = _mm_set_pd(td::kAtan[index[3]], td::kAtan[index[2]]);
    const __m128d one = _mm_set1_pd(1.0);
    auto half = [&](__m128d a, __m128d c, __m128d base) {
        const __m128d u = _mm_div_pd(_mm_sub_pd(a, c), _mm_add_pd(one, _mm_mul_pd(a, c)));
        const __m128d s = _mm_mul_pd(u, u);
        __m128d q =
            _mm_add_pd(_mm_set1_pd(td::kAtanPoly[2]), _mm_mul_pd(s, _mm_set1_pd(td::kAtanPoly[3])));
        q = _mm_add_pd(_mm_set1_pd(td::kAtanPoly[1]), _mm_mul_pd(s, q));
        q = _mm_add_pd(_mm_set1_pd(td::kAtanPoly[0]), _mm_mul_pd(s, q));
        const __m128d p = _mm_mul_pd(_mm_mul_pd(u, s), q);
        return _mm_add_pd(base, _mm_add_pd(u, p));
    };
    const __m128d yLo = half(_mm_cvtps_pd(af), _mm_cvtps_pd(cf), baseLo);
    const __m128d yHi =
        half(_mm_cvtps_pd(_mm_movehl_ps(af, af)), _mm_cvtps_pd(_mm_movehl_ps(cf, cf)), baseHi);
    // Rounding is symmetric, so the sign goes on after it.
    const __m128 f = _mm_xor_ps(td::toFloats(yLo, yHi), _mm_castsi128_ps(sign));
    const int redo =
        _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(odd, td::nearMidpointLanes(yLo, yHi))));
    if (redo == 0) {
        _mm_storeu_ps(out, f);
    } else {
        alignas(16) float x[4], result[4];
        _mm_store_ps(x, _mm_castsi128_ps(ux));
        _mm_store_ps(result, f);
        for (int l = 0; l < 4; ++l)
            if (redo & (1 << l)) result[l] = atanFloat(x[l]);
        _mm_storeu_ps(out, _mm_load_ps(result));
    }
#else
    for (int l = 0; l < 4; ++l) out[l] = atanFloat(in[l]);
#endif
}

// sin of in[0..3] into out[0..3].
inline void sinLanes(const float* in, float* out) {
#if VIRADAZ_TRANSCENDENTAL_SSE2
    namespace td = transcendental_detail;
    const __m128i ux = _mm_castps_si128(_mm_loadu_ps(in));
    const __m128i sign = _mm_and_si128(ux, _mm_set1_epi32(static_cast<int>(td::kSignBit)));
    __m128i ua = _mm_and_si128(ux, _mm_set1_epi32(static_cast<int>(td::kAbsMask)));
    const __m128i odd = td::outsideLanes(ua, td::kTwoPowMinus12, td::kTwoPow10);
    ua = _mm_andnot_si128(odd, ua);  // lanes off the common path compute sin 0 meanwhile
    const __m128 af = _mm_castsi128_ps(ua);
    const __m128d aLo = _mm_cvtps_pd(af), aHi = _mm_cvtps_pd(_mm_movehl_ps(af, af));
    const __m128d half = _mm_set1_pd(0.5), invStep = _mm_set1_pd(td::kInvStep);
    const __m128i kLo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(aLo, invStep), half));
    const __m128i kHi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(aHi, invStep), half));
    alignas(16) uint32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k),
                    _mm_and_si128(_mm_unpacklo_epi64(kLo, kHi), _mm_set1_epi32(63)));
    auto lane = [&](__m128d a, __m128i kk, uint32_t j0, uint32_t j1) {
        const __m128d dk = _mm_cvtepi32_pd(kk);
        __m128d r = _mm_sub_pd(a, _mm_mul_pd(dk, _mm_set1_pd(td::kStep1)));
        r = _mm_sub_pd(r, _mm_mul_pd(dk, _mm_set1_pd(td::kStep2)));
        r = _mm_sub_pd(r, _mm_mul_pd(dk, _mm_set1_pd(td::kStep3)));
        const __m128d s = _mm_mul_pd(r, r);
        __m128d ps =
            _mm_add_pd(_mm_set1_pd(td::kSinPoly[1]), _mm_mul_pd(s, _mm_set1_pd(td::kSinPoly[2])));
        ps = _mm_add_pd(_mm_set1_pd(td::kSinPoly[0]), _mm_mul_pd(s, ps));
        const __m128d sinR = _mm_add_pd(r, _mm_mul_pd(_mm_mul_pd(r, s), ps));
        __m128d pc =
            _mm_add_pd(_mm_set1_pd(td::kCosPoly[1]), _mm_mul_pd(s, _mm_set1_pd(td::kCosPoly[2])));
        pc = _mm_add_pd(_mm_set1_pd(td::kCosPoly[0]), _mm_mul_pd(s, pc));
        const __m128d cosRMinus1 = _mm_mul_pd(s, pc);
        const __m128d sj = _mm_set_pd(td::kSinCos[j1][0], td::kSinCos[j0][0]);
        const __m128d cj = _mm_set_pd(td::kSinCos[j1][1], td::kSinCos[j0][1]);
        return _mm_add_pd(sj, _mm_add_pd(_mm_mul_pd(cj, sinR), _mm_mul_pd(sj, cosRMinus1)));
    };
    const __m128d yLo = lane(aLo, kLo, k[0], k[1]);
    const __m128d yHi = lane(aHi, kHi, k[2], k[3]);
    const __m128 f = _mm_xor_ps(td::toFloats(yLo, yHi), _mm_castsi128_ps(sign));
    const int redo =
        _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(odd, td::nearMidpointLanes(yLo, yHi))));
    if (redo == 0) {
        _mm_storeu_ps(out, f);
    } else {
        alignas(16) float x[4], result[4];
        _mm_store_ps(x, _mm_castsi128_ps(ux));
        _mm_store_ps(result, f);
        for (int l = 0; l < 4; ++l)
            if (redo & (1 << l)) result[l] = sinFloat(x[l]);
        _mm_storeu_ps(out, _mm_load_ps(result));
    }
#else
    for (int l = 0; l < 4; ++l) out[l] = sinFloat(in[l]);
#endif
}

// ---- W lanes in generic vectors -------------------------------------------------
//
// atanVector and sinVector take W floats (4 or 8) and give the bits of W
// scalar calls, like the four-lane forms above, but in the compiler's generic
// vectors, so that they run eight lanes wide where the caller is compiled
// for AVX2 and use SIMD128 under Emscripten. The common path is the scalar
// evaluation lane by lane, the same operations in the same order; lanes that
// leave it are redone by the scalar form.

namespace transcendental_detail {

template <int W>
struct WideDouble;

template <>
struct WideDouble<4> {
    using D = double __attribute__((vector_size(32)));
    using U64 = uint64_t __attribute__((vector_size(32)));
};

template <>
struct WideDouble<8> {
    using D = double __attribute__((vector_size(64)));
    using U64 = uint64_t __attribute__((vector_size(64)));
};

template <int W>
struct Wide {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;
    using D = typename WideDouble<W>::D;
    using U64 = typename WideDouble<W>::U64;
};

// Lanes of y that lie near a midpoint between two floats, as all ones.
template <int W>
VIRADAZ_LANES_INLINE typename Wide<W>::I nearMidpointLanes(const typename Wide<W>::D& y) {
    using U = typename Wide<W>::U;
    using U64 = typename Wide<W>::U64;
    const U low = __builtin_convertvector(reinterpret_cast<const U64&>(y), U) & 0x1FFFFFFFu;
    return (low - (0x10000000u - kGate)) <= 2u * kGate;
}

// The doubles y rounded to floats with the signs `sign` into out, and the
// inputs x themselves in the lanes `tiny` (of magnitude below 2^-12, where
// both functions return their argument). Returns the lanes beyond the common
// path (`big`) and those near a midpoint, which the scalar form must redo, as
// bit l for lane l. (A tiny lane computes on a stand-in argument, whose result
// lies nowhere near a midpoint; and were it returned, the redo would give x
// all the same.) Rounding is symmetric, so the sign goes on after it.
template <int W>
VIRADAZ_LANES_INLINE uint32_t roundLanes(const typename Wide<W>::D& y, typename Wide<W>::U sign,
                                         typename Wide<W>::I big, typename Wide<W>::I tiny,
                                         typename Wide<W>::F x, float* out) {
    using F = typename Wide<W>::F;
    using U = typename Wide<W>::U;
    const F f = lanes::bits<F>(lanes::bits<U>(__builtin_convertvector(y, F)) ^ sign);
    lanes::store(out, lanes::select(tiny, x, f));
    return lanes::laneBits(big | nearMidpointLanes<W>(y));
}

// out[l] = scalar(in[l]) for the lanes l set in redo.
VIRADAZ_LANES_INLINE void redoLanes(uint32_t redo, const float* in, float* out, int width,
                                    float (*scalar)(float)) {
    for (int l = 0; l < width; ++l)
        if (redo & (1u << l)) out[l] = scalar(in[l]);
}

}  // namespace transcendental_detail

// atan of in[0..W-1] into out[0..W-1], but for the lanes it returns (bit l
// for lane l), which the caller must set to atanFloat of their input: a loop
// that leaves those calls to its rare exit keeps its constants in registers.
// `in` and `out` may not be the same array.
template <int W>
VIRADAZ_LANES_INLINE uint32_t atanVectorCommon(const float* in, float* out) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    using D = typename td::Wide<W>::D;
    const F x = lanes::load<F>(in);
    const U ux = lanes::bits<U>(x);
    const U sign = ux & td::kSignBit;
    U ua = ux & td::kAbsMask;
    const I tiny = ua < td::kTwoPowMinus12, big = ua >= td::kTwoPow26;
    const I odd = tiny | big;
    // Lanes off the common path compute atan 1 meanwhile.
    ua = lanes::select(odd, lanes::splat<U>(0x3F800000u), ua);
    const U index = (ua >> 19) - (td::kTwoPowMinus12 >> 19);
    D base;
    for (int l = 0; l < W; ++l) base[l] = td::kAtan[index[l]];
    const D a = __builtin_convertvector(lanes::bits<F>(ua), D);
    const D c = __builtin_convertvector(lanes::bits<F>((ua & 0xFFF80000u) | 0x00040000u), D);
    const D u = (a - c) / (1.0 + a * c);
    const D sq = u * u;
    const D p =
        (u * sq) * (td::kAtanPoly[0] +
                    sq * (td::kAtanPoly[1] + sq * (td::kAtanPoly[2] + sq * td::kAtanPoly[3])));
    const D y = base + (u + p);
    return td::roundLanes<W>(y, sign, big, tiny, x, out);
}

// atan of in[0..W-1] into out[0..W-1]; `in` and `out` may be the same array.
template <int W>
VIRADAZ_LANES_INLINE void atanVector(const float* in, float* out) {
    alignas(32) float x[W];
    std::memcpy(x, in, sizeof x);
    const uint32_t redo = atanVectorCommon<W>(x, out);
    if (redo != 0) transcendental_detail::redoLanes(redo, x, out, W, atanFloat);
}

// sin of in[0..W-1] into out[0..W-1] but for the lanes it returns, as
// atanVectorCommon does; `in` and `out` may not be the same array. With
// InRange the caller guarantees every input lies in [2^-12, 2^10), so the
// lanes' tests of the range and the sign, which would change nothing, are
// left out.
template <int W, bool InRange = false>
VIRADAZ_LANES_INLINE uint32_t sinVectorCommon(const float* in, float* out) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    using D = typename td::Wide<W>::D;
    const F x = lanes::load<F>(in);
    U ua = lanes::bits<U>(x);
    U sign = lanes::splat<U>(0u);
    I tiny = lanes::splat<I>(0), big = lanes::splat<I>(0);
    if constexpr (!InRange) {
        sign = ua & td::kSignBit;
        ua = ua & td::kAbsMask;
        tiny = ua < td::kTwoPowMinus12;
        big = ua >= td::kTwoPow10;
        // Lanes off the common path compute sin 0 meanwhile.
        ua = lanes::select(tiny | big, lanes::splat<U>(0u), ua);
    }
    const D a = __builtin_convertvector(lanes::bits<F>(ua), D);
    // k < 2^14, so k kStep1 and k kStep2 are exact and so is a - k kStep1.
    const I k = __builtin_convertvector(a * td::kInvStep + 0.5, I);
    const D dk = __builtin_convertvector(k, D);
    const D r = ((a - dk * td::kStep1) - dk * td::kStep2) - dk * td::kStep3;
    const D sq = r * r;
    const D sinR = r + (r * sq) * (td::kSinPoly[0] + sq * (td::kSinPoly[1] + sq * td::kSinPoly[2]));
    const D cosRMinus1 = sq * (td::kCosPoly[0] + sq * (td::kCosPoly[1] + sq * td::kCosPoly[2]));
    // The table rows' byte offsets, computed in the vector.
    const U offset = (lanes::bits<U>(k) & 63u) * static_cast<uint32_t>(sizeof td::kSinCos[0]);
    const auto* table = reinterpret_cast<const unsigned char*>(td::kSinCos);
    D sj, cj;
    for (int l = 0; l < W; ++l) {
        const double* row = reinterpret_cast<const double*>(table + offset[l]);
        sj[l] = row[0];
        cj[l] = row[1];
    }
    const D y = sj + (cj * sinR + sj * cosRMinus1);
    return td::roundLanes<W>(y, sign, big, tiny, x, out);
}

// sin of in[0..W-1] into out[0..W-1]; `in` and `out` may be the same array.
template <int W>
VIRADAZ_LANES_INLINE void sinVector(const float* in, float* out) {
    alignas(32) float x[W];
    std::memcpy(x, in, sizeof x);
    const uint32_t redo = sinVectorCommon<W>(x, out);
    if (redo != 0) transcendental_detail::redoLanes(redo, x, out, W, sinFloat);
}

}  // namespace viradaz
