// The lane forms of sin and atan: W floats (4 or 8) at once in the compiler's
// generic vectors, giving the bits of W calls of the scalar forms in
// units/transcendental.h. They run eight lanes wide where the caller is
// compiled for AVX2 and use SIMD128 under Emscripten. The common path is the
// scalar evaluation lane by lane, the same operations in the same order;
// lanes that leave it (tiny, large or non-finite arguments, results near a
// midpoint) are redone by the scalar form.
#pragma once

#include <cstdint>
#include <cstring>

#include "units/lanes.h"
#include "units/transcendental.h"

namespace viradaz {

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

// The atan lanes' cubic term, -1/3; and their limit on e: (1 - 2^-9) half a
// unit of f's last place, whose bit pattern is that of the unit's exponent
// field less kAtanLaneLimit.
inline constexpr float kAtanLaneCubic = -0x1.555556p-2f;
inline constexpr uint32_t kAtanLaneLimit = (24u << 23) + 0x8000u;

// The sin lanes' terms of sin r - r = r^3 (R3 + R5 r^2) and cos r - 1 =
// r^2 (C2 + C4 r^2) (for |r| <= pi/256 the next ones lie below 2^-44), and
// their limit on e: (1 - 2^-8) half a unit.
inline constexpr float kSinLaneR3 = -0x1.555556p-3f;  // -1/6
inline constexpr float kSinLaneR5 = 0x1.111112p-7f;   // 1/120
inline constexpr float kSinLaneC2 = -0.5f;
inline constexpr float kSinLaneC4 = 0x1.555556p-5f;  // 1/24
inline constexpr uint32_t kSinLaneLimit = (24u << 23) + 0x10000u;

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

// atan in float lanes, eight at a time with AVX2. The result is carried as
// an unevaluated sum f + e of two floats. With c the middle of the
// thirty-second of a binade that holds a = |x| and u = (a - c) / (1 + a c),
// atan a = atan c + atan u, where u = h r / (1 + h c r) for h = a - c (exact)
// and r = 1 / (1 + c^2). A row of kAtanRows holds atan c and r, each as hi +
// lo; h r hi is exact, so the leading terms (atan c hi and h r hi) enter the
// sum exactly and only the small terms are rounded. f + e lies within 2^-10.6
// of half a unit of f's last place from the double atan a (measured over
// every input); where e keeps further than kAtanLaneLimit from half a unit,
// f is the double atan rounded to float. The other lanes go to the scalar
// form, about one in 400.
//
// The work comes in two steps, so that a loop can find the rows of several
// vectors before it computes on them: atanPrepare finds each lane's row,
// atanFinishLanes reads the rows and computes.
template <int W>
struct AtanStage {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    F x;
    U a;  // |x| clamped into the range of the rows: the lanes beyond it compute on its ends
    alignas(32) uint32_t offset[W];  // the byte offset of each lane's row in kAtanRows
};

template <int W>
VIRADAZ_LANES_INLINE void atanPrepare(typename lanes::Vec<W>::F x, AtanStage<W>& st) {
    namespace td = transcendental_detail;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    st.x = x;
    const I ia = lanes::bits<I>(lanes::bits<U>(x) & td::kAbsMask);
    const I low = lanes::splat<I>(td::kTwoPowMinus12), high = lanes::splat<I>(td::kTwoPow26 - 1);
    st.a = lanes::bits<U>(lanes::min(lanes::max(ia, low), high));
    // The exponent and the top five bits of the fraction, times the 16 bytes
    // of a row.
    lanes::store(st.offset, ((st.a >> 14) & 0xFFFFFFF0u) - (td::kTwoPowMinus12 >> 14));
}

// atan of the lookup's x into out[0..W-1], but for the lanes it returns set
// (all ones), which the caller must set to atanFloat of their input. Lanes
// of magnitude below 2^-12 give x itself, as the scalar form does.
template <int W>
VIRADAZ_LANES_INLINE typename lanes::Vec<W>::I atanFinishLanes(const AtanStage<W>& r, float* out) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    F atanHi, atanLo, rHi, rLo;
    lanes::loadTableRows(td::kAtanRows, r.offset, atanHi, atanLo, rHi, rLo);
    const U ux = lanes::bits<U>(r.x);
    const I ia = lanes::bits<I>(ux & td::kAbsMask);
    const U sign = ux ^ lanes::bits<U>(ia);
    const I tiny = ia < lanes::splat<I>(td::kTwoPowMinus12);
    const I big = ia > lanes::splat<I>(td::kTwoPow26 - 1);
    const F one = lanes::splat<F>(1.0f);
    const F a = lanes::bits<F>(r.a);
    const F c = lanes::bits<F>((r.a & 0xFFFC0000u) | 0x00020000u);
    const F h = a - c;                  // exact
    const F g = (h * c) * (rHi + rLo);  // h c r
    const F u1 = h * rHi;               // exact
    const F v = h * rLo;
    const F w = u1 + v;  // h r
    const F wg = w * g;
    const F u2 = v - wg / (one + g);  // u - u1
    // The cubic term from u to within g^3 relative, which does not wait for
    // the division.
    const F near3 = w - wg * (one - g);
    const F cubic = (near3 * lanes::splat<F>(td::kAtanLaneCubic)) * (near3 * near3);
    // atanHi + u1 as s + e1 exactly (atanHi is the larger), then the small
    // terms, and f + e exactly.
    const F s = atanHi + u1;
    const F e1 = u1 - (s - atanHi);
    const F t = ((e1 + atanLo) + cubic) + u2;
    const F f = s + t;
    const F e = t - (f - s);
    // The lanes whose |e| reaches the limit, compared as integers. The unit
    // is taken from the float below f, so that where f is a power of two its
    // lower neighbour's nearer midpoint counts.
    const U fb = lanes::bits<U>(f);
    const I limit = lanes::bits<I>(((fb - 1u) & td::kInfBits) - (td::kAtanLaneLimit + 1u));
    const I near = lanes::bits<I>(lanes::bits<U>(e) & td::kAbsMask) > limit;
    lanes::store(out, lanes::select(tiny, r.x, lanes::bits<F>(fb ^ sign)));
    return big | near;
}

// The same, with the lanes to redo as bit l for lane l.
template <int W>
VIRADAZ_LANES_INLINE uint32_t atanFinish(const AtanStage<W>& r, float* out) {
    return lanes::laneBits(atanFinishLanes<W>(r, out));
}

// atan of in[0..W-1] into out[0..W-1], but for the lanes it returns, which the
// caller must set to atanFloat of their input.
template <int W>
VIRADAZ_LANES_INLINE uint32_t atanVectorCommon(const float* in, float* out) {
    AtanStage<W> st;
    atanPrepare<W>(lanes::load<typename lanes::Vec<W>::F>(in), st);
    return atanFinish<W>(st, out);
}

// atan of in[0..W-1] into out[0..W-1]; `in` and `out` may be the same array.
template <int W>
VIRADAZ_LANES_INLINE void atanVector(const float* in, float* out) {
    alignas(32) float x[W];
    std::memcpy(x, in, sizeof x);
    const uint32_t redo = atanVectorCommon<W>(x, out);
    if (redo != 0) transcendental_detail::redoLanes(redo, x, out, W, atanFloat);
}

// sin in float lanes for arguments in [2 pi, 4 pi) (the sine oscillator's,
// phaseToFloat times 2 pi), eight at a time with AVX2, in the two steps of
// the atan lanes. With x = k pi/128 + r (r as rHi + rLo, Cody and Waite's
// three parts of pi/128 making k p1 and k p2 exact), and S and C the sine
// and cosine of k pi/128 from kSinRows as hi + lo:
//   sin x = S + C r + (C (sin r - r) + S (cos r - 1)),
// where S hi + C hi r12 (r12 the top 12 bits of r, C hi of 12 bits, so the
// product is exact) enters the sum exactly and the rest are small terms.
// f + e lies within 2^-9.4 of half a unit of f's last place from the double
// sin x (measured over every float of the range); where e keeps further than
// kSinLaneLimit from half a unit and |f| >= 2^-10 (below, the parts of
// pi/128 leave too few exact bits of r), f is the double sin rounded to
// float. The other lanes go to the scalar form, about one in 200.
template <int W>
struct SinStage {
    using F = typename lanes::Vec<W>::F;
    F x, k;                          // the argument, and k as a float
    alignas(32) uint32_t offset[W];  // the byte offset of each lane's row in kSinRows
};

// x in [2 pi, 4 pi).
template <int W>
VIRADAZ_LANES_INLINE void sinPrepare(typename lanes::Vec<W>::F x, SinStage<W>& st) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    st.x = x;
    // k = x 128/pi rounded, at most 512.
    const I k = __builtin_convertvector(x * td::kSinLaneInvStep + lanes::splat<F>(0.5f), I);
    st.k = __builtin_convertvector(k, F);
    lanes::store(st.offset, (lanes::bits<U>(k) & 255u) << 4);
}

// sin of the stage's x into out[0..W-1] but for the lanes it returns set
// (all ones), which the caller must set to sinFloat of their input.
template <int W>
VIRADAZ_LANES_INLINE typename lanes::Vec<W>::I sinFinishLanes(const SinStage<W>& st, float* out) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    F sHi, sLo, cHi, cLo;
    lanes::loadTableRows(td::kSinRows, st.offset, sHi, sLo, cHi, cLo);
    const F k = st.k;
    const F d1 = st.x - k * td::kSinLaneStep1;  // exact
    const F kp2 = k * td::kSinLaneStep2;        // exact
    // r = (d1 - k p2) - k p3 as rHi + rLo, the first difference's error exact.
    const F rHi = d1 - kp2;
    const F back = rHi - d1;
    const F rLo = ((d1 - (rHi - back)) + (-kp2 - back)) - k * td::kSinLaneStep3;
    const F r12 = lanes::bits<F>(lanes::bits<U>(rHi) & 0xFFFFF000u);
    const F rest = (rHi - r12) + rLo;  // rHi - r12 is exact
    const F r = rHi + rLo;
    const F r2 = r * r;
    const F sinMinusR = (r * r2) * (lanes::splat<F>(td::kSinLaneR3) + r2 * td::kSinLaneR5);
    const F cosMinusOne = r2 * (lanes::splat<F>(td::kSinLaneC2) + r2 * td::kSinLaneC4);
    // sHi + cHi r12 as s + e1 exactly: sHi is the larger where it is not 0.
    const F p = cHi * r12;  // exact
    const F s = sHi + p;
    const F e1 = p - (s - sHi);
    const F small = ((sLo + cHi * rest) + cLo * r) + ((cHi + cLo) * sinMinusR + sHi * cosMinusOne);
    const F t = e1 + small;
    const F f = s + t;
    const F e = t - (f - s);
    // The lanes whose |e| reaches the limit, compared as integers as in the
    // atan lanes, and those of |f| below 2^-10.
    const U fb = lanes::bits<U>(f) & td::kAbsMask;
    const I limit = lanes::bits<I>(((fb - 1u) & td::kInfBits) - (td::kSinLaneLimit + 1u));
    const I near = lanes::bits<I>(lanes::bits<U>(e) & td::kAbsMask) > limit;
    const I small10 = lanes::bits<I>(fb) < lanes::splat<I>(0x3A800000);  // 2^-10
    lanes::store(out, f);
    return near | small10;
}

// sin of in[0..W-1], each in [2 pi, 4 pi), into out[0..W-1], but for the
// lanes it returns (bit l for lane l), which the caller must set to sinFloat
// of their input.
template <int W>
VIRADAZ_LANES_INLINE uint32_t sinSecondTurnCommon(const float* in, float* out) {
    SinStage<W> st;
    sinPrepare<W>(lanes::load<typename lanes::Vec<W>::F>(in), st);
    return lanes::laneBits(sinFinishLanes<W>(st, out));
}

// sin of in[0..W-1] into out[0..W-1] but for the lanes it returns, as
// atanVectorCommon does; `in` and `out` may not be the same array.
template <int W>
VIRADAZ_LANES_INLINE uint32_t sinVectorCommon(const float* in, float* out) {
    namespace td = transcendental_detail;
    using F = typename td::Wide<W>::F;
    using I = typename td::Wide<W>::I;
    using U = typename td::Wide<W>::U;
    using D = typename td::Wide<W>::D;
    const F x = lanes::load<F>(in);
    U ua = lanes::bits<U>(x);
    const U sign = ua & td::kSignBit;
    ua = ua & td::kAbsMask;
    const I tiny = ua < td::kTwoPowMinus12;
    const I big = ua >= td::kTwoPow10;
    // Lanes off the common path compute sin 0 meanwhile.
    ua = lanes::select(tiny | big, lanes::splat<U>(0u), ua);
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
