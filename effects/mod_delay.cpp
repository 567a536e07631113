#include "effects/mod_delay.h"

#include <cmath>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kRateTop = 1973915.5f;  // phase step at the top rate, before rounding

// Bounds a bipolar parameter to 0..128 so that its factor stays within -1..+1;
// values inside the range pass unchanged. NaN counts as 0.
inline float clampParam(float p) {
    if (!(p >= 0.0f)) return 0.0f;
    return p > 128.0f ? 128.0f : p;
}

// Read tap of one line: the whole-slot offset and the interpolation weight w
// (the weight on the younger of the two slots).
struct Tap {
    uint32_t whole;
    float weight;
};

inline Tap modulation(uint32_t ph, uint32_t depth) {
    uint32_t tri = ph << 1;
    if (ph & 0x80000000u) tri = ~tri;
    const uint64_t product = static_cast<uint64_t>(tri) * depth;
    const float fraction = phaseToFloat(static_cast<uint32_t>(product)) - 1.0f;
    return {static_cast<uint32_t>(product >> 32), 1.0f - fraction};
}

// The per-sample core shared by both render forms. Indices are computed in
// unsigned arithmetic and masked, so no field value can reach outside a line.
template <bool Send>
inline void run(ModDelay& d, const float* in, uint32_t inStride, float* out, uint32_t count) {
    float* const lineL = d.lineLeft;
    float* const lineR = d.lineRight;
    const uint32_t mask = static_cast<uint32_t>(d.lineMask);
    const uint32_t delayL = static_cast<uint32_t>(d.delayLeft);
    const uint32_t delayR = static_cast<uint32_t>(d.delayRight);
    const uint32_t depth = static_cast<uint32_t>(d.modDepth);
    const uint32_t step = d.phaseStep;
    const uint32_t offset = d.phaseOffset;
    const float feedback = d.feedbackGain;
    const float dry = d.dryGain;
    const float wet = d.wetGain;
    uint32_t wi = static_cast<uint32_t>(d.writeIndex) & mask;
    uint32_t phase = d.phase;

    for (uint32_t i = 0; i < count; ++i) {
        const float inL = in[inStride * i];
        const float inR = Send ? inL : in[inStride * i + 1];

        const Tap tapR = modulation(phase + offset, depth);
        const uint32_t oR = (wi - (tapR.whole + delayR) - 1u) & mask;
        const float olderR = lineR[oR];
        const float vR = olderR + tapR.weight * (lineR[(oR + 1u) & mask] - olderR);
        lineR[wi] = inR + vR * feedback;

        const Tap tapL = modulation(phase, depth);
        const uint32_t oL = (wi - (tapL.whole + delayL)) & mask;
        const float olderL = lineL[oL];
        const float vL = olderL + tapL.weight * (lineL[(oL + 1u) & mask] - olderL);
        lineL[wi] = inL + vL * feedback;

        if (Send) {
            out[2 * i] += vL * wet;
            out[2 * i + 1] += vR * wet;
        } else {
            const float outR = vR * wet + inR * dry;
            const float outL = vL * wet + inL * dry;
            out[2 * i] = outL;
            out[2 * i + 1] = outR;
        }

        phase += step;
        wi = (wi + 1u) & mask;
    }

    d.writeIndex = static_cast<int32_t>(wi);
    d.phase = phase;
}

// ---- several samples at a time --------------------------------------------------
//
// Lane j of a vector holds sample i + j. The samples of a vector read their
// taps before any of them writes the lines; that gives the scalar order's
// bits as long as no tap reads a slot that an earlier sample of the same
// vector writes, which holds when every base delay is at least W + 1 and
// delay plus modulation stays within the line (so that no tap wraps round
// onto the slots just written).

template <int W>
struct LaneTaps {
    typename lanes::Vec<W>::U whole;
    typename lanes::Vec<W>::F weight;
};

// modulation() lane by lane. For a depth below 2^16 the 64-bit product
// tri * depth is put together from the two 16-bit halves of tri.
template <int W>
VIRADAZ_LANES_INLINE LaneTaps<W> modulationLanes(typename lanes::Vec<W>::U ph, uint32_t depth) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;
    U tri = ph << 1;
    tri = lanes::select(lanes::bits<I>(ph) < 0, ~tri, tri);
    const U high = (tri >> 16) * depth;
    const U low = (tri & 0xFFFFu) * depth;
    const U product = (high << 16) + low;  // the low 32 bits
    const F fraction = lanes::phaseToFloat<F>(product) - 1.0f;
    return {(high + (low >> 16)) >> 16, 1.0f - fraction};
}

// line[index[j]] for each lane: one load where the slots are consecutive.
template <int W>
VIRADAZ_LANES_INLINE typename lanes::Vec<W>::F fetch(const float* line, uint32_t mask,
                                                     typename lanes::Vec<W>::U index,
                                                     typename lanes::Vec<W>::U lane) {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    const uint32_t first = index[0];
    if (first + (W - 1) <= mask &&
        lanes::laneBits(index == lanes::splat<U>(first) + lane) == (1u << W) - 1u) {
        return lanes::load<F>(line + first);
    }
    F v;
    for (int j = 0; j < W; ++j) v[j] = line[index[j]];
    return v;
}

template <int W>
VIRADAZ_LANES_INLINE void put(float* line, uint32_t mask, uint32_t first,
                              typename lanes::Vec<W>::F v) {
    if (first + (W - 1) <= mask) {
        lanes::store(line + first, v);
    } else {
        for (int j = 0; j < W; ++j) line[(first + static_cast<uint32_t>(j)) & mask] = v[j];
    }
}

// Renders whole vectors while the taps allow it; returns the samples done,
// with phase and writeIndex advanced past them.
template <int W, bool Send>
VIRADAZ_LANES_INLINE uint32_t runLanes(ModDelay& d, const float* in, float* out, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    float* const lineL = d.lineLeft;
    float* const lineR = d.lineRight;
    const uint32_t mask = static_cast<uint32_t>(d.lineMask);
    const uint32_t delayL = static_cast<uint32_t>(d.delayLeft);
    const uint32_t delayR = static_cast<uint32_t>(d.delayRight);
    const uint32_t depth = static_cast<uint32_t>(d.modDepth);
    const uint32_t reach = depth > 0 ? depth - 1 : 0;  // the largest whole-slot offset
    if (depth >= 65536u || delayL < W + 1 || delayR < W + 1 || delayL > mask - reach ||
        delayR > mask - reach || reach > mask) {
        return 0;
    }
    U lane;
    for (int j = 0; j < W; ++j) lane[j] = static_cast<uint32_t>(j);
    const uint32_t step = d.phaseStep;
    const U offset = lanes::splat<U>(d.phaseOffset);
    const U masks = lanes::splat<U>(mask);
    const F feedback = lanes::splat<F>(d.feedbackGain);
    const F dry = lanes::splat<F>(d.dryGain), wet = lanes::splat<F>(d.wetGain);
    U phase = lanes::splat<U>(d.phase) + lane * step;
    uint32_t wi = static_cast<uint32_t>(d.writeIndex) & mask;
    uint32_t i = 0;
    for (; i + W <= count; i += W) {
        const U w = (lanes::splat<U>(wi) + lane) & masks;
        const LaneTaps<W> tapR = modulationLanes<W>(phase + offset, depth);
        const U oR = (w - (tapR.whole + delayR) - 1u) & masks;
        const F olderR = fetch<W>(lineR, mask, oR, lane);
        const F vR =
            olderR + tapR.weight * (fetch<W>(lineR, mask, (oR + 1u) & masks, lane) - olderR);
        const LaneTaps<W> tapL = modulationLanes<W>(phase, depth);
        const U oL = (w - (tapL.whole + delayL)) & masks;
        const F olderL = fetch<W>(lineL, mask, oL, lane);
        const F vL =
            olderL + tapL.weight * (fetch<W>(lineL, mask, (oL + 1u) & masks, lane) - olderL);
        F inL, inR;
        if constexpr (Send) {
            inL = inR = lanes::load<F>(in + i);
        } else {
            lanes::split(in + 2 * i, inL, inR);
        }
        put<W>(lineR, mask, wi, inR + vR * feedback);
        put<W>(lineL, mask, wi, inL + vL * feedback);
        if constexpr (Send) {
            F left = lanes::load<F>(out + 2 * i), right = lanes::load<F>(out + 2 * i + W);
            F addL, addR;
            lanes::interleave(vL * wet, vR * wet, addL, addR);
            lanes::store(out + 2 * i, left + addL);
            lanes::store(out + 2 * i + W, right + addR);
        } else {
            const F outR = vR * wet + inR * dry;
            const F outL = vL * wet + inL * dry;
            lanes::join(out + 2 * i, outL, outR);
        }
        phase += step * static_cast<uint32_t>(W);
        wi = (wi + W) & mask;
    }
    d.phase += step * i;
    d.writeIndex = static_cast<int32_t>(wi);
    return i;
}

void inPlaceWide4(ModDelay& d, float* buffer, uint32_t count) {
    const uint32_t done = runLanes<4, false>(d, buffer, buffer, count);
    if (done < count) run<false>(d, buffer + 2 * done, 2, buffer + 2 * done, count - done);
}

void sendWide4(ModDelay& d, const float* source, float* dest, uint32_t count) {
    const uint32_t done = runLanes<4, true>(d, source, dest, count);
    if (done < count) run<true>(d, source + done, 1, dest + 2 * done, count - done);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void inPlaceWide8(ModDelay& d, float* buffer, uint32_t count) {
    const uint32_t done = runLanes<8, false>(d, buffer, buffer, count);
    if (done < count) run<false>(d, buffer + 2 * done, 2, buffer + 2 * done, count - done);
}

VIRADAZ_WIDE8_TARGET void sendWide8(ModDelay& d, const float* source, float* dest, uint32_t count) {
    const uint32_t done = runLanes<8, true>(d, source, dest, count);
    if (done < count) run<true>(d, source + done, 1, dest + 2 * done, count - done);
}
#endif

}  // namespace

void init(ModDelay& d) {
    d.writeIndex = 0;
    d.phase = 0;
    const uint32_t n = static_cast<uint32_t>(d.lineMask) + 1u;
    for (uint32_t i = 0; i < n; ++i) {
        d.lineLeft[i] = 0.0f;
        d.lineRight[i] = 0.0f;
    }
}

void setParams(ModDelay& d, const float* params) {
    const float mix = params[0];
    const float feedback = clampParam(params[1]);

    d.wetGain = ((mix - kCentre) * kInv128) * 2.0f;
    d.dryGain = 1.0f - std::fabs(d.wetGain);
    d.feedbackGain = ((feedback - kCentre) * kInv128) * 2.0f;

    const float k = static_cast<float>(d.lineMask - 1023) * kInv128;
    d.delayLeft = toInt32(params[2] * k);
    d.delayRight = toInt32(params[3] * k);
    d.phaseStep = static_cast<uint32_t>(toInt32(kRateTop * calcFreq(params[4] * kInv128)));
    d.modDepth = toInt32((params[5] * kInv128) * 1023.0f);
    d.phaseOffset = fractionToPhase((params[6] - kCentre) * kInv128);
}

void renderInPlace(ModDelay& d, float* buffer, uint32_t count) {
    if (d.wetGain == 0.0f) return;
    run<false>(d, buffer, 2, buffer, count);
}

void renderSend(ModDelay& d, const float* source, float* dest, uint32_t count) {
    if (d.wetGain == 0.0f) return;
    run<true>(d, source, 1, dest, count);
}

void renderInPlaceFast(ModDelay& d, float* buffer, uint32_t count, KernelPath path) {
    if (d.wetGain == 0.0f) return;
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return inPlaceWide8(d, buffer, count);
#endif
    if (path == KernelPath::reference) return run<false>(d, buffer, 2, buffer, count);
    inPlaceWide4(d, buffer, count);
}

void renderSendFast(ModDelay& d, const float* source, float* dest, uint32_t count,
                    KernelPath path) {
    if (d.wetGain == 0.0f) return;
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return sendWide8(d, source, dest, count);
#endif
    if (path == KernelPath::reference) return run<true>(d, source, 1, dest, count);
    sendWide4(d, source, dest, count);
}

}  // namespace viradaz
