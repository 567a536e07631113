// The modulated delay's lane form: W samples at a time, each lane with the
// operations of the scalar form (effects/mod_delay.cpp) in the same order.
#include "effects/mod_delay.h"
#include "units/lanes.h"

namespace viradaz {

namespace {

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

// Whole vectors while the taps allow it, the rest by the scalar form.
template <bool Send>
struct DelayKernel {
    static void reference(ModDelay& d, const float* in, float* out, uint32_t count) {
        if constexpr (Send) {
            renderSend(d, in, out, count);
        } else {
            renderInPlace(d, out, count);
        }
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(ModDelay& d, const float* in, float* out,
                                           uint32_t count) {
        const uint32_t done = runLanes<W, Send>(d, in, out, count);
        if (done == count) return;
        if constexpr (Send) {
            renderSend(d, in + done, out + 2 * done, count - done);
        } else {
            renderInPlace(d, out + 2 * done, count - done);
        }
    }
};

}  // namespace

void renderInPlaceFast(ModDelay& d, float* buffer, uint32_t count, Kernels path) {
    if (d.wetGain == 0.0f) return;
    runKernel<DelayKernel<false>>(path, d, buffer, buffer, count);
}

void renderSendFast(ModDelay& d, const float* source, float* dest, uint32_t count, Kernels path) {
    if (d.wetGain == 0.0f) return;
    runKernel<DelayKernel<true>>(path, d, source, dest, count);
}

}  // namespace viradaz
