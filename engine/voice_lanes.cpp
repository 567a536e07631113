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
};

// The states that change from sample to sample, held in registers over a
// pass: both filters' integrators and the amplitude of every group.
template <int W, int G>
struct PassState {
    using F = typename lanes::Vec<W>::F;
    F low1[G], band1[G], low2[G], band2[G], amp[G];
};

// G groups in one pass over the samples, so that their chains overlap (with
// Second, some voice of the pass routes through filter2; with Off, some
// filter of the pass is off). The samples go through in tiles of W: W
// samples of each voice of a group are loaded and transposed into W vectors
// of one sample each, and the results transposed back.
template <int W, int G, bool Second, bool Off>
VIRADAZ_LANES_INLINE void runPass(VoiceGroup<W>* groups, float* const* work, float* const* ramp,
                                  uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    PassState<W, G> st;
    for (int g = 0; g < G; ++g) {
        st.low1[g] = groups[g].f1.low;
        st.band1[g] = groups[g].f1.band;
        st.low2[g] = groups[g].f2.low;
        st.band2[g] = groups[g].f2.band;
        st.amp[g] = groups[g].amp;
    }
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        F x[G][W], y[G][W], a[G][W];
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) lanes::loadRows(x[g], work + g * W, i);
        VIRADAZ_UNROLL
        for (uint32_t j = 0; j < m; ++j) {
            VIRADAZ_UNROLL
            for (int g = 0; g < G; ++g) {
                const VoiceGroup<W>& v = groups[g];
                const F in = x[g][j];
                const F out1 = v.f1.template step<Off>(in, st.low1[g], st.band1[g]);
                F out = out1;
                if constexpr (Second) {
                    const F out2 = v.f2.template step<Off>(lanes::select(v.serial, out1, in),
                                                           st.low2[g], st.band2[g]);
                    out =
                        lanes::select(v.single, out1, lanes::select(v.parallel, out1 + out2, out2));
                }
                y[g][j] = out;
                a[g][j] = st.amp[g];
                st.amp[g] = st.amp[g] + v.ampStep;
            }
        }
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) y[g][j] = a[g][j] = x[g][j];
            lanes::storeRows(y[g], work + g * W, i);
            lanes::storeRows(a[g], ramp + g * W, i);
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) {
        groups[g].f1.low = st.low1[g];
        groups[g].f1.band = st.band1[g];
        groups[g].f2.low = st.low2[g];
        groups[g].f2.band = st.band2[g];
        groups[g].amp = st.amp[g];
    }
}

// Without a voice in serial or parallel routing, filter2 is left out.
// The groups in passes of at most two: two groups' chains (four with
// filter2) are enough to keep the processor busy, and their states and
// tiles come near to fitting its registers, where more groups would spill
// to the stack.
template <int W, bool Second, bool Off>
VIRADAZ_LANES_INLINE void runGroups(VoiceGroup<W>* groups, float* const* work, float* const* ramp,
                                    uint32_t voices, uint32_t count) {
    for (uint32_t first = 0; first < voices; first += 2 * W) {
        VoiceGroup<W>* pass = groups + first / W;
        if (voices - first <= W) {
            runPass<W, 1, Second, Off>(pass, work + first, ramp + first, count);
        } else {
            runPass<W, 2, Second, Off>(pass, work + first, ramp + first, count);
        }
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
        bool second = false, off = false;
        for (uint32_t k = 0; k < lanesUsed; ++k) {
            VoiceGroup<W>& group = groups[k / W];
            const int l = static_cast<int>(k % W);
            if (k < job.count) {
                const Voice& voice = *job.voice[k];
                group.set(l, voice);
                work[k] = job.work[k];
                ramp[k] = job.ramp[k];
                second = second || voice.filterRouting != 0;
                off = off || filterType(voice.filter1) == FilterType::off ||
                      (voice.filterRouting != 0 && filterType(voice.filter2) == FilterType::off);
            } else {
                group.setIdle(l);
                work[k] = ramp[k] = idle;
            }
        }
        if (second) {
            if (off) {
                runGroups<W, true, true>(groups, work, ramp, job.count, count);
            } else {
                runGroups<W, true, false>(groups, work, ramp, job.count, count);
            }
        } else if (off) {
            runGroups<W, false, true>(groups, work, ramp, job.count, count);
        } else {
            runGroups<W, false, false>(groups, work, ramp, job.count, count);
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
