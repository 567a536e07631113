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
