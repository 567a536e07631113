// The distortion's lane forms: W floats at a time of the stateless types
// (overdrive, clip, crusher), each lane with the operations of the scalar
// form (units/distortion.cpp) in the same order. The decimator holds from
// sample to sample and runs its scalar form.
#include <algorithm>
#include <cstring>

#include "units/distortion.h"
#include "units/dsp.h"
#include "units/lanes.h"
#include "units/transcendental_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace viradaz {

namespace {

// ---- several samples at a time ----------------------------------------------------

// toInt32 lane by lane. With SSE2 the conversion instruction, four lanes at
// a time: it rounds by the numeric mode and gives 0x80000000 for NaN and
// out-of-range values, as toInt32 does. (The eight-lane code gets AVX2 only
// from the compiler's lowering of generic vectors, so the intrinsic here is
// the four-lane one in both.)
template <int W>
VIRADAZ_LANES_INLINE typename lanes::Vec<W>::I toInt32Lanes(typename lanes::Vec<W>::F x) {
    using I = typename lanes::Vec<W>::I;
#if defined(__SSE2__)
    using I4 = lanes::Vec<4>::I;
    if constexpr (W == 4) {
        return lanes::bits<I>(_mm_cvtps_epi32(lanes::bits<__m128>(x)));
    } else {
        const I4 low = lanes::bits<I4>(
            _mm_cvtps_epi32(lanes::bits<__m128>(__builtin_shufflevector(x, x, 0, 1, 2, 3))));
        const I4 high = lanes::bits<I4>(
            _mm_cvtps_epi32(lanes::bits<__m128>(__builtin_shufflevector(x, x, 4, 5, 6, 7))));
        return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
    }
#else
#if defined(__wasm_simd128__)
    // SIMD128: rounded to nearest even, then converted; lanes outside the
    // range (and NaN) take 0x80000000, as toInt32 gives them.
    if constexpr (W == 4) {
        const v128_t v = lanes::bits<v128_t>(x);
        const v128_t inRange = wasm_v128_and(wasm_f32x4_ge(v, wasm_f32x4_splat(-2147483648.0f)),
                                             wasm_f32x4_lt(v, wasm_f32x4_splat(2147483648.0f)));
        const v128_t k = wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(v));
        return lanes::bits<I>(wasm_v128_bitselect(k, wasm_i32x4_splat(INT32_MIN), inRange));
    }
#endif
    I k;
    for (int l = 0; l < W; ++l) k[l] = toInt32(x[l]);
    return k;
#endif
}

// Runs shaper.next over src into dest, W floats at a time; the last,
// partial vector on a copy of the floats left, its lanes past the end
// computing on zeros and dropped.
template <int W, class Shaper>
VIRADAZ_LANES_INLINE void alongSamples(const Shaper& shaper, const float* src, float* dest,
                                       uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    uint32_t i = 0;
    for (; i + W <= count; i += W) lanes::store(dest + i, shaper.next(lanes::load<F>(src + i)));
    if (i < count) {
        alignas(32) float rest[W] = {};
        std::memcpy(rest, src + i, (count - i) * sizeof(float));
        lanes::store(rest, shaper.next(lanes::load<F>(rest)));
        std::memcpy(dest + i, rest, (count - i) * sizeof(float));
    }
}

template <int W>
struct Overdrive {
    using F = typename lanes::Vec<W>::F;
    F inGain, bias, outScale;
    VIRADAZ_LANES_INLINE F next(F x) const {
        alignas(32) float t[W];
        lanes::store(t, x * inGain + bias);
        atanVector<W>(t, t);
        return lanes::load<F>(t) * outScale;
    }
};

template <int W>
struct Clip {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    F inGain, bias, outScale;
    VIRADAZ_LANES_INLINE F next(F x) const {
        const U sign = lanes::splat<U>(0x80000000u), one = lanes::splat<U>(kClipLimitBits);
        U b = lanes::bits<U>(x * inGain + bias);
        b = lanes::select((b & ~sign) >= one, (b & sign) | one, b);
        return lanes::bits<F>(b) * outScale;
    }
};

template <int W>
struct Crush {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;
    F inGain, scale;
    U step;
    I mask;
    VIRADAZ_LANES_INLINE F next(F x) const {
        const I high = lanes::splat<I>(kCrushClamp), low = lanes::splat<I>(-kCrushClamp);
        I k = toInt32Lanes<W>((x * inGain) * scale);
        k = lanes::bits<I>(lanes::bits<U>(k) * step);
        k = lanes::select(k > high, high, k);
        k = lanes::select(k < low, low, k);
        k ^= mask;
        return __builtin_convertvector(k, F) * lanes::splat<F>(kCrushOut);
    }
};

// The overdrive W floats at a time, in runs of up to kOverdriveRun vectors:
// the atan's table rows of a whole run are found before any of them is
// read and computed on, so that the chains of several vectors overlap. The lanes that the scalar
// atan must redo are redone at the end of the run, so that the loops hold no call.
constexpr uint32_t kOverdriveRun = 16;

template <int W>
VIRADAZ_LANES_INLINE void overdriveLanes(const Overdrive<W>& shaper, const float* src, float* dest,
                                         uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    uint32_t i = 0;
    while (i + W <= count) {
        const uint32_t n = std::min(kOverdriveRun, (count - i) / W);
        AtanStage<W> look[kOverdriveRun];
        I redo[kOverdriveRun];
        for (uint32_t k = 0; k < n; ++k) {
            atanPrepare<W>(lanes::load<F>(src + i + k * W) * shaper.inGain + shaper.bias, look[k]);
        }
        I any = lanes::splat<I>(0);
        for (uint32_t k = 0; k < n; ++k) {
            float* out = dest + i + k * W;
            redo[k] = atanFinishLanes<W>(look[k], out);
            any |= redo[k];
            lanes::store(out, lanes::load<F>(out) * shaper.outScale);
        }
        if (__builtin_expect(lanes::laneBits(any) != 0, 0)) {
            const float outScale = shaper.outScale[0];
            for (uint32_t k = 0; k < n; ++k) {
                for (int l = 0; l < W; ++l) {
                    if (redo[k][l] != 0) dest[i + k * W + l] = atanFloat(look[k].x[l]) * outScale;
                }
            }
        }
        i += n * W;
    }
    if (i < count) alongSamples<W>(shaper, src + i, dest + i, count - i);
}

// Types 1 to 3 over `count` floats, W at a time.
template <int W>
VIRADAZ_LANES_INLINE void shapeLanes(const Distortion& d, const float* src, float* dest,
                                     uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;
    const F inGain = lanes::splat<F>(d.inGain), bias = lanes::splat<F>(d.bias);
    const F outScale = lanes::splat<F>(d.outScale);
    switch (distortionType(d)) {
        case DistortionType::overdrive:
            overdriveLanes<W>(Overdrive<W>{inGain, bias, outScale}, src, dest, count);
            break;
        case DistortionType::clip:
            alongSamples<W>(Clip<W>{inGain, bias, outScale}, src, dest, count);
            break;
        case DistortionType::crusher:
            alongSamples<W>(Crush<W>{inGain, lanes::splat<F>(d.crushScale),
                                     lanes::splat<U>(static_cast<uint32_t>(d.crushStep)),
                                     lanes::splat<I>(d.crushXor)},
                            src, dest, count);
            break;
        case DistortionType::off:
        case DistortionType::decimator:  // not a shape: the callers hold instead
            if (src != dest) std::memmove(dest, src, count * sizeof(float));
            break;
    }
}

// Types 1 to 3 over `count` floats (the mono form's samples or the stereo
// form's pairs as one sequence).
struct ShapeKernel {
    static void reference(Distortion& d, const float* src, float* dest, uint32_t count) {
        render(d, src, dest, count);
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(Distortion& d, const float* src, float* dest,
                                           uint32_t count) {
        shapeLanes<W>(d, src, dest, count);
    }
};

}  // namespace

void renderFast(Distortion& d, const float* src, float* dest, uint32_t count, Kernels path) {
    if (distortionType(d) == DistortionType::decimator) return render(d, src, dest, count);
    runKernel<ShapeKernel>(path, d, src, dest, count);
}

void renderStereoFast(Distortion& d, const float* src, float* dest, uint32_t count, Kernels path) {
    if (distortionType(d) == DistortionType::decimator) {
        return renderStereo(d, src, dest, count);
    }
    runKernel<ShapeKernel>(path, d, src, dest, 2 * count);
}

}  // namespace viradaz
