#include "units/distortion.h"

#include <bit>
#include <cstring>

#include "units/dsp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace viradaz {

namespace {

constexpr float kGainCentre = 32.0f;     // input gain parameter giving a gain of 1
constexpr float kGainOctaves = 0.0625f;  // octaves of input gain per parameter step
constexpr float kCrushDepth = 256.0f;    // crusher step per modeParam1 unit
constexpr float kCrushScale = 32768.0f;  // crusher full scale, 2^15
constexpr int32_t kCrushClamp = 32767;
constexpr float kCrushOut = 0.000030517578125f;  // 2^-15
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kOneBits = 0x3F800000u;  // 1.0f

inline float overdrive(float x, float inGain, float bias, float outScale) {
    return atanPrecise(x * inGain + bias) * outScale;
}

// Values of magnitude 1 or more (infinities and NaN included) become 1.0
// with their sign; values inside (-1, 1) pass unchanged.
inline float clip(float x, float inGain, float bias, float outScale) {
    uint32_t bits = std::bit_cast<uint32_t>(x * inGain + bias);
    if ((bits & ~kSignBit) >= kOneBits) bits = (bits & kSignBit) | kOneBits;
    return std::bit_cast<float>(bits) * outScale;
}

inline float crush(float x, float inGain, float scale, int32_t step, int32_t mask) {
    int32_t k = toInt32((x * inGain) * scale);
    k = static_cast<int32_t>(static_cast<uint32_t>(k) * static_cast<uint32_t>(step));
    if (k > kCrushClamp) k = kCrushClamp;
    if (k < -kCrushClamp) k = -kCrushClamp;
    k ^= mask;
    return static_cast<float>(k) * kCrushOut;
}

// Types 1 to 3 keep no state, so the mono and the stereo forms share one
// loop over `count` floats.
void shape(const Distortion& d, const float* src, float* dest, uint32_t count) {
    const float inGain = d.inGain, bias = d.bias, outScale = d.outScale;
    switch (static_cast<uint32_t>(d.mode) & 7u) {
        case 1: {
            // Four samples at a time through the four-lane atan, which gives
            // the bits of the scalar one; the rest one by one.
            uint32_t i = 0;
            for (; i + 4 <= count; i += 4) {
                float t[4];
                for (int l = 0; l < 4; ++l) t[l] = src[i + l] * inGain + bias;
                atanLanes(t, t);
                for (int l = 0; l < 4; ++l) dest[i + l] = t[l] * outScale;
            }
            for (; i < count; ++i) dest[i] = overdrive(src[i], inGain, bias, outScale);
            break;
        }
        case 2:
            for (uint32_t i = 0; i < count; ++i) dest[i] = clip(src[i], inGain, bias, outScale);
            break;
        case 3: {
            const float scale = d.crushScale;
            const int32_t step = d.crushStep, mask = d.crushXor;
            for (uint32_t i = 0; i < count; ++i) dest[i] = crush(src[i], inGain, scale, step, mask);
            break;
        }
        default:  // 0 and 5..7: off
            if (src != dest) std::memmove(dest, src, count * sizeof(float));
            break;
    }
}

// Decimator over `channels` interleaved channels (1 or 2), holding into
// held[0..channels-1]. A rate of 0 stands for a full cycle per sample (the
// top of the mapping): every sample is taken and the phase stays put.
template <int Channels>
void decimate(Distortion& d, const float* src, float* dest, uint32_t count, float* held) {
    float h[Channels];
    for (int c = 0; c < Channels; ++c) h[c] = held[c];
    const uint32_t rate = d.holdRate;
    if (rate == 0) {
        for (int c = 0; c < Channels; ++c) h[c] = src[(count - 1) * Channels + c];
        if (src != dest) std::memmove(dest, src, count * Channels * sizeof(float));
    } else {
        uint32_t phase = d.holdPhase;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = phase + rate;
            if (next < phase) {
                for (int c = 0; c < Channels; ++c) h[c] = src[i * Channels + c];
            }
            phase = next;
            for (int c = 0; c < Channels; ++c) dest[i * Channels + c] = h[c];
        }
        d.holdPhase = phase;
    }
    for (int c = 0; c < Channels; ++c) held[c] = h[c];
}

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
        const U sign = lanes::splat<U>(kSignBit), one = lanes::splat<U>(kOneBits);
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

// The overdrive W floats at a time; a vector with lanes that the scalar atan
// must redo leaves the inner loop, so that the loop holds no call.
template <int W>
VIRADAZ_LANES_INLINE void overdriveLanes(const Overdrive<W>& shaper, const float* src, float* dest,
                                         uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    alignas(32) float x[W], t[W];
    uint32_t i = 0;
    for (;;) {
        uint32_t redo = 0;
        for (; i + W <= count; i += W) {
            lanes::store(x, lanes::load<F>(src + i) * shaper.inGain + shaper.bias);
            redo = atanVectorCommon<W>(x, t);
            if (__builtin_expect(redo != 0, 0)) break;
            lanes::store(dest + i, lanes::load<F>(t) * shaper.outScale);
        }
        if (redo == 0) break;
        transcendental_detail::redoLanes(redo, x, t, W, atanFloat);
        lanes::store(dest + i, lanes::load<F>(t) * shaper.outScale);
        i += W;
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
    switch (static_cast<uint32_t>(d.mode) & 7u) {
        case 1:
            overdriveLanes<W>(Overdrive<W>{inGain, bias, outScale}, src, dest, count);
            break;
        case 2:
            alongSamples<W>(Clip<W>{inGain, bias, outScale}, src, dest, count);
            break;
        case 3:
            alongSamples<W>(Crush<W>{inGain, lanes::splat<F>(d.crushScale),
                                     lanes::splat<U>(static_cast<uint32_t>(d.crushStep)),
                                     lanes::splat<I>(d.crushXor)},
                            src, dest, count);
            break;
        default:  // 0 and 5..7: off
            if (src != dest) std::memmove(dest, src, count * sizeof(float));
            break;
    }
}

void shapeWide4(const Distortion& d, const float* src, float* dest, uint32_t count) {
    shapeLanes<4>(d, src, dest, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void shapeWide8(const Distortion& d, const float* src, float* dest,
                                     uint32_t count) {
    shapeLanes<8>(d, src, dest, count);
}
#endif

void shapeFast(const Distortion& d, const float* src, float* dest, uint32_t count,
               KernelPath path) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return shapeWide8(d, src, dest, count);
#endif
    if (path == KernelPath::reference) return shape(d, src, dest, count);
    shapeWide4(d, src, dest, count);
}

}  // namespace

void init(Distortion& d) {
    d.holdPhase = 0;
    d.holdLeft = 0.0f;
    d.holdRight = 0.0f;
}

void setParams(Distortion& d, const float* params) {
    d.mode = toInt32(params[0]);
    d.inGain = pow2((params[1] - kGainCentre) * kGainOctaves);
    const float p1 = params[2], p2 = params[3];
    switch (static_cast<uint32_t>(d.mode) & 7u) {
        case 1:
            d.outScale = (p1 * kInv128) / atanPrecise(d.inGain);
            d.bias = (((p2 - kCentre) * kInv128) * 2.0f) * d.inGain;
            break;
        case 2:
            d.outScale = p1 * kInv128;
            d.bias = (((p2 - kCentre) * kInv128) * 2.0f) * d.inGain;
            break;
        case 3: {
            const float depth = kCrushDepth * p1 + 1.0f;
            d.crushScale = kCrushScale / depth;
            d.crushStep = toInt32(depth);
            d.crushXor = static_cast<int32_t>(static_cast<uint32_t>(toInt32(p2)) << 9);
            break;
        }
        case 4:
            d.holdRate = fractionToPhase(calcFreq(p1 * kInv128));
            break;
        default:  // 0 and 5..7: nothing more
            break;
    }
}

void render(Distortion& d, const float* src, float* dest, uint32_t count) {
    if ((static_cast<uint32_t>(d.mode) & 7u) == 4) {
        decimate<1>(d, src, dest, count, &d.holdRight);
    } else {
        shape(d, src, dest, count);
    }
}

void renderStereo(Distortion& d, const float* src, float* dest, uint32_t count) {
    if ((static_cast<uint32_t>(d.mode) & 7u) == 4) {
        float held[2] = {d.holdLeft, d.holdRight};
        decimate<2>(d, src, dest, count, held);
        d.holdLeft = held[0];
        d.holdRight = held[1];
    } else {
        shape(d, src, dest, 2 * count);
    }
}

void renderFast(Distortion& d, const float* src, float* dest, uint32_t count, KernelPath path) {
    if ((static_cast<uint32_t>(d.mode) & 7u) == 4) {
        decimate<1>(d, src, dest, count, &d.holdRight);
    } else {
        shapeFast(d, src, dest, count, path);
    }
}

void renderStereoFast(Distortion& d, const float* src, float* dest, uint32_t count,
                      KernelPath path) {
    if ((static_cast<uint32_t>(d.mode) & 7u) == 4) {
        renderStereo(d, src, dest, count);
    } else {
        shapeFast(d, src, dest, 2 * count, path);
    }
}

}  // namespace viradaz
