#include "engine/voice_lanes.h"

#include <cstring>

#include "units/filter_lanes.h"
#include "units/lanes.h"

namespace viradaz {

namespace {

// ---- filters and ramps side by side -------------------------------------------------
//
// Voice k is lane k of the job's lanes; a group of W lanes holds W voices.
// The lanes beyond the job's voices run on zeros from and into a buffer of
// their own, and are dropped.

template <int W>
struct VoiceGroup {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    FilterLanes<W> f1, f2;
    I serial;    // filter2 takes filter1's output, else the input
    I single;    // the output is filter1's
    I parallel;  // the output is filter1's plus filter2's
    F amp, ampStep;

    VIRADAZ_LANES_INLINE void set(int l, const Voice& voice) {
        f1.set(l, voice.filter1);
        f2.set(l, voice.filter2);
        single[l] = voice.filterRouting == 0 ? -1 : 0;
        parallel[l] = voice.filterRouting == 2 ? -1 : 0;
        serial[l] = single[l] == 0 && parallel[l] == 0 ? -1 : 0;
        amp[l] = voice.amp;
        ampStep[l] = voice.ampStep;
    }
    VIRADAZ_LANES_INLINE void setIdle(int l) {
        f1.setIdle(l);
        f2.setIdle(l);
        single[l] = -1;
        parallel[l] = serial[l] = 0;
        amp[l] = ampStep[l] = 0.0f;
    }
    // The voice takes back its states; filter2 in single routing keeps its
    // own, as an off filter does: its lane ran, but only on the side.
    VIRADAZ_LANES_INLINE void put(int l, Voice& voice) const {
        f1.put(l, voice.filter1);
        if (voice.filterRouting != 0) f2.put(l, voice.filter2);
        voice.amp = amp[l];
    }
    // One sample by the routing (with Second, some voice of the pass routes
    // through filter2), the amplitude for it in `a`.
    template <bool Second>
    VIRADAZ_LANES_INLINE F step(F in, F& a) {
        const F out1 = f1.step(in);
        F y = out1;
        if constexpr (Second) {
            const F out2 = f2.step(lanes::select(serial, out1, in));
            y = lanes::select(single, out1, lanes::select(parallel, out1 + out2, out2));
        }
        a = amp;
        amp = amp + ampStep;
        return y;
    }
};

// G groups in one pass over the samples, so that their chains overlap. The
// samples go through in tiles of W: W samples of each voice of a group are
// loaded and transposed into W vectors of one sample each, and the results
// transposed back.
template <int W, int G, bool Second>
VIRADAZ_LANES_INLINE void runPass(VoiceGroup<W>* groups, float* const* work, float* const* ramp,
                                  uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    VoiceGroup<W> lane[G];
    for (int g = 0; g < G; ++g) lane[g] = groups[g];
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        F x[G][W], y[G][W], a[G][W];
        for (int g = 0; g < G; ++g) lanes::loadRows(x[g], work + g * W, i);
        for (uint32_t j = 0; j < m; ++j) {
            for (int g = 0; g < G; ++g) y[g][j] = lane[g].template step<Second>(x[g][j], a[g][j]);
        }
        for (int g = 0; g < G; ++g) {
            for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) y[g][j] = a[g][j] = x[g][j];
            lanes::storeRows(y[g], work + g * W, i);
            lanes::storeRows(a[g], ramp + g * W, i);
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) groups[g] = lane[g];
}

// Without a voice in serial or parallel routing, filter2 is left out.
template <int W, bool Second>
VIRADAZ_LANES_INLINE void runGroups(VoiceGroup<W>* groups, float* const* work, float* const* ramp,
                                    uint32_t voices, uint32_t count) {
    const uint32_t groupCount = (voices + W - 1) / W;
    if constexpr (W == 4) {
        switch (groupCount) {
            case 1:
                return runPass<4, 1, Second>(groups, work, ramp, count);
            case 2:
                return runPass<4, 2, Second>(groups, work, ramp, count);
            case 3:
                return runPass<4, 3, Second>(groups, work, ramp, count);
            default:
                return runPass<4, 4, Second>(groups, work, ramp, count);
        }
    } else {
        if (groupCount == 1) return runPass<8, 1, Second>(groups, work, ramp, count);
        runPass<8, 2, Second>(groups, work, ramp, count);
    }
}

struct FilterAndRampKernel {
    static void reference(const VoiceLaneJob& job, uint32_t count) {
        float aux[kFrameLength];
        for (uint32_t k = 0; k < job.count; ++k) {
            Voice& voice = *job.voice[k];
            renderFilters(voice, job.work[k], aux, count);
            float amp = voice.amp;
            for (uint32_t i = 0; i < count; ++i) {
                job.ramp[k][i] = amp;
                amp += voice.ampStep;
            }
            voice.amp = amp;
        }
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(const VoiceLaneJob& job, uint32_t count) {
        VoiceGroup<W> groups[kLaneVoices / W];
        float* work[kLaneVoices];
        float* ramp[kLaneVoices];
        alignas(32) float idle[kFrameLength];  // input and output of the lanes without a voice
        const uint32_t lanesUsed = (job.count + W - 1) / W * W;
        if (lanesUsed > job.count) std::memset(idle, 0, sizeof idle);
        bool second = false;
        for (uint32_t k = 0; k < lanesUsed; ++k) {
            VoiceGroup<W>& group = groups[k / W];
            const int l = static_cast<int>(k % W);
            if (k < job.count) {
                group.set(l, *job.voice[k]);
                work[k] = job.work[k];
                ramp[k] = job.ramp[k];
                second = second || job.voice[k]->filterRouting != 0;
            } else {
                group.setIdle(l);
                work[k] = ramp[k] = idle;
            }
        }
        if (second) {
            runGroups<W, true>(groups, work, ramp, job.count, count);
        } else {
            runGroups<W, false>(groups, work, ramp, job.count, count);
        }
        for (uint32_t k = 0; k < job.count; ++k) {
            groups[k / W].put(static_cast<int>(k % W), *job.voice[k]);
        }
    }
};

// ---- mixing, W samples at a time ---------------------------------------------------------

struct MixKernel {
    static void reference(const float* work, const float* ramp, float panLeft, float panRight,
                          float* channel, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const float s = work[i] * ramp[i];
            channel[2 * i] += s * panLeft;
            channel[2 * i + 1] += s * panRight;
        }
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(const float* work, const float* ramp, float panLeft,
                                           float panRight, float* channel, uint32_t count) {
        using F = typename lanes::Vec<W>::F;
        const F left = lanes::splat<F>(panLeft), right = lanes::splat<F>(panRight);
        uint32_t i = 0;
        for (; i + W <= count; i += W) {
            const F s = lanes::load<F>(work + i) * lanes::load<F>(ramp + i);
            const F l = s * left, r = s * right;
            F lo, hi;
            lanes::interleave(l, r, lo, hi);
            float* c = channel + 2 * i;
            lanes::store(c, lanes::load<F>(c) + lo);
            lanes::store(c + W, lanes::load<F>(c + W) + hi);
        }
        reference(work + i, ramp + i, panLeft, panRight, channel + 2 * i, count - i);
    }
};

}  // namespace

void filterAndRamp(const VoiceLaneJob& job, uint32_t count, Kernels path) {
    if (job.count == 0) return;
    runKernel<FilterAndRampKernel>(path, job, count);
}

void mixVoice(const float* work, const float* ramp, float panLeft, float panRight, float* channel,
              uint32_t count, Kernels path) {
    runKernel<MixKernel>(path, work, ramp, panLeft, panRight, channel, count);
}

}  // namespace viradaz
