/*
 * Runs filters, amplitude ramps, noise and the stereo mix for up to sixteen voices, several voices
 * or samples at a time in vector lanes. filterAndRamp and the noise functions copy state from the
 * voices or oscillators into arrays of slots, run the kernel for 4 or 8 lanes, and copy the
 * changed state back. Slots left over in the last group are filled with silent dummies. The ramp
 * is written to its own buffer instead of being applied, and mixVoice later multiplies it in.
 * KernelPath selects the width; other values take a scalar route.
 */
#include "engine/voice_lanes.h"

#include <cstring>

#include "units/dsp.h"
#include "units/filter.h"

namespace viradaz {

namespace {

// Filter types by mode modulo 8; the others are off.
enum : int32_t { kLowPass = 1, kBandPass = 2, kHighPass = 3, kNotch = 4, kPeak = 5 };

// The unsigned cast makes the modulo well defined for negative modes too: mode 9 acts as 1 and
// runs, while 0, 6, 7 and -1 (which gives 7) are off.
bool filterRuns(const Filter& f) {
    const uint32_t type = static_cast<uint32_t>(f.mode) & 7u;
    return type >= 1u && type <= 5u;
}

// ---- the straightforward form ------------------------------------------------------

void filterAndRampReference(const VoiceLaneJob& job, uint32_t count) {
    float aux[kFrameLength];
    for (uint32_t k = 0; k < job.count; ++k) {
        Voice& voice = *job.voice[k];
        renderFilters(voice, job.work[k], aux, count);
        // The value is stored before the step is added, so the first sample uses the amplitude the
        // last block ended with, just as the voice's own render does.
        float amp = voice.amp;
        for (uint32_t i = 0; i < count; ++i) {
            job.ramp[k][i] = amp;
            amp += voice.ampStep;
        }
        voice.amp = amp;
    }
}

// ---- lanes ----------------------------------------------------------------------------

// One filter's lane data, as plain arrays of 16 slots, and what selects its
// output: all ones in exactly one of the take... masks per slot.
struct FilterSlots {
    float low[kLaneVoices], band[kLaneVoices], freq[kLaneVoices], damp[kLaneVoices];
    int32_t takeLow[kLaneVoices], takeBand[kLaneVoices], takeHigh[kLaneVoices];
    int32_t takeSum[kLaneVoices], takeInput[kLaneVoices];
    int32_t peak[kLaneVoices];  // the sum is (high + band) + low, else high + low
};

// The state of a whole job, one array per field, so that one load picks up the same field of
// neighbouring voices. Exactly one of serial, single and parallel is set in a filled slot.
struct Slots {
    FilterSlots f1, f2;
    int32_t serial[kLaneVoices];    // filter2 takes filter1's output, else the input
    int32_t single[kLaneVoices];    // the output is filter1's
    int32_t parallel[kLaneVoices];  // the output is filter1's plus filter2's
    float amp[kLaneVoices], ampStep[kLaneVoices];
    const float* in[kLaneVoices];
    float* out[kLaneVoices];
    float* ramp[kLaneVoices];
};

// type lies in 0..7, so exactly one take mask is set whatever the mode. A mask is -1, all bits
// set, so that a bitwise and either keeps a float's bits or clears them.
void fillFilter(FilterSlots& s, uint32_t k, const Filter& f) {
    const int32_t type = static_cast<int32_t>(static_cast<uint32_t>(f.mode) & 7u);
    s.low[k] = f.low;
    s.band[k] = f.band;
    s.freq[k] = f.freq;
    s.damp[k] = f.damp;
    s.takeLow[k] = type == kLowPass ? -1 : 0;
    s.takeBand[k] = type == kBandPass ? -1 : 0;
    s.takeHigh[k] = type == kHighPass ? -1 : 0;
    s.takeSum[k] = type == kNotch || type == kPeak ? -1 : 0;
    s.takeInput[k] = type < kLowPass || type > kPeak ? -1 : 0;
    s.peak[k] = type == kPeak ? -1 : 0;
}

// A slot that holds no voice: silent input, no state, its output discarded.
void fillIdle(FilterSlots& s, uint32_t k) {
    s.low[k] = s.band[k] = s.freq[k] = s.damp[k] = 0.0f;
    s.takeLow[k] = s.takeBand[k] = s.takeHigh[k] = s.takeSum[k] = s.peak[k] = 0;
    s.takeInput[k] = -1;
}

// The slots of one group held in vectors while the samples run; low and band change with each
// sample, the rest stays constant over the block.
template <class F, class I>
struct FilterLane {
    F low, band, freq, damp;
    I takeLow, takeBand, takeHigh, takeSum, takeInput, peak;
};

template <class F, class I>
VIRADAZ_LANES_INLINE void loadFilter(FilterLane<F, I>& f, const FilterSlots& s, uint32_t at) {
    f.low = lanes::load<F>(s.low + at);
    f.band = lanes::load<F>(s.band + at);
    f.freq = lanes::load<F>(s.freq + at);
    f.damp = lanes::load<F>(s.damp + at);
    f.takeLow = lanes::load<I>(s.takeLow + at);
    f.takeBand = lanes::load<I>(s.takeBand + at);
    f.takeHigh = lanes::load<I>(s.takeHigh + at);
    f.takeSum = lanes::load<I>(s.takeSum + at);
    f.takeInput = lanes::load<I>(s.takeInput + at);
    f.peak = lanes::load<I>(s.peak + at);
}

// One sample of the filter, as the filter's render does it: two updates
// with the input held, then the output of the lane's type. The notch's
// high + low is computed as (high + -0) + low, which is the same sum for
// every value (x + -0 is x, zeros and NaN included), so that notch and peak
// share one expression.
template <class F, class I>
VIRADAZ_LANES_INLINE F filterStep(FilterLane<F, I>& f, F x) {
    // Worked through from zero state with freq 0.5, damp 1 and x = 1: the first update gives low
    // 0, high 1, band 0.5, the second low 0.25, high 0.25, band 0.625. The low-pass then returns
    // 0.25, the notch 0.5 and the peak 1.125.
    F low = f.low, band = f.band;
    low = low + f.freq * band;
    F high = (x - band * f.damp) - low;
    band = band + f.freq * high;
    low = low + f.freq * band;
    high = (x - band * f.damp) - low;
    band = band + f.freq * high;
    f.low = low;
    f.band = band;
    const I negativeZero = lanes::splat<I>(static_cast<int32_t>(0x80000000u));
    const F extra = lanes::select(f.peak, band, lanes::bits<F>(negativeZero));
    const F sum = (high + extra) + low;
    // With one mask set per lane, four of the five terms are zero bits and the or passes the
    // chosen output through unchanged, without a branch per lane.
    return lanes::bits<F>((lanes::bits<I>(low) & f.takeLow) | (lanes::bits<I>(band) & f.takeBand) |
                          (lanes::bits<I>(high) & f.takeHigh) | (lanes::bits<I>(sum) & f.takeSum) |
                          (lanes::bits<I>(x) & f.takeInput));
}

// G groups of W lanes, all in one pass over the samples so that their
// chains overlap. The samples go through in tiles of W: W samples of each
// voice of a group are loaded and transposed into W vectors of one sample
// each, and the results transposed back.
template <int W, int G, bool Second>
VIRADAZ_LANES_INLINE void runLanes(Slots& s, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    FilterLane<F, I> f1[G], f2[G];
    I serial[G], single[G], parallel[G];
    F amp[G], step[G];
    for (int g = 0; g < G; ++g) {
        const uint32_t at = static_cast<uint32_t>(g * W);
        loadFilter(f1[g], s.f1, at);
        // When no voice needs filter2, its vectors are neither loaded, stepped nor stored.
        if constexpr (Second) loadFilter(f2[g], s.f2, at);
        serial[g] = lanes::load<I>(s.serial + at);
        single[g] = lanes::load<I>(s.single + at);
        parallel[g] = lanes::load<I>(s.parallel + at);
        amp[g] = lanes::load<F>(s.amp + at);
        step[g] = lanes::load<F>(s.ampStep + at);
    }
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        // Before the transpose x[g][k] holds W successive samples of one voice; afterwards x[g][j]
        // holds sample j of all W voices, which is the form filterStep needs.
        F x[G][W], y[G][W], a[G][W];
        for (int g = 0; g < G; ++g) {
            // W floats are loaded even in a short last tile, so the buffers must have room for
            // count rounded up to a multiple of W. For count 250 and W = 8 the last tile starts at
            // 248 and reaches index 255.
            for (int k = 0; k < W; ++k) x[g][k] = lanes::load<F>(s.in[g * W + k] + i);
            lanes::transpose(x[g]);
        }
        for (uint32_t j = 0; j < m; ++j) {
            for (int g = 0; g < G; ++g) {
                const F in = x[g][j];
                const F out1 = filterStep(f1[g], in);
                if constexpr (Second) {
                    // filter2 steps in every lane, also where single routing discards its result.
                    // Serial lanes feed it filter1's output of the same sample, the others the
                    // untouched input.
                    const F out2 = filterStep(f2[g], lanes::select(serial[g], out1, in));
                    y[g][j] = lanes::select(single[g], out1,
                                            lanes::select(parallel[g], out1 + out2, out2));
                } else {
                    y[g][j] = out1;
                }
                a[g][j] = amp[g];
                amp[g] = amp[g] + step[g];
            }
        }
        for (int g = 0; g < G; ++g) {
            // Rows past the end of the block take the input samples, so the full-width store puts
            // back what was in work. The ramp buffer receives the same values there, so its
            // entries from count on carry no meaning.
            for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) y[g][j] = a[g][j] = x[g][j];
            lanes::transpose(y[g]);
            lanes::transpose(a[g]);
            for (int k = 0; k < W; ++k) {
                // All loads of a tile come before its stores, which lets the output share the
                // input's buffer.
                lanes::store(s.out[g * W + k] + i, y[g][k]);
                lanes::store(s.ramp[g * W + k] + i, a[g][k]);
            }
        }
    };
    // For count 250 and W = 8 this makes 31 whole tiles and one with m = 2.
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) {
        const uint32_t at = static_cast<uint32_t>(g * W);
        lanes::store(s.f1.low + at, f1[g].low);
        lanes::store(s.f1.band + at, f1[g].band);
        if constexpr (Second) {
            lanes::store(s.f2.low + at, f2[g].low);
            lanes::store(s.f2.band + at, f2[g].band);
        }
        lanes::store(s.amp + at, amp[g]);
    }
}

// Without a voice in serial or parallel routing, filter2 is left out.
template <int W, bool Second>
VIRADAZ_LANES_INLINE void runGroups(Slots& s, uint32_t voices, uint32_t count) {
    // Rounded up, so 5 voices in lanes of 4 take 2 groups. The default case serves 13 to 16
    // voices; more than 16 do not fit the slots.
    const uint32_t groups = (voices + W - 1) / W;
    if constexpr (W == 4) {
        switch (groups) {
            case 1:
                return runLanes<4, 1, Second>(s, count);
            case 2:
                return runLanes<4, 2, Second>(s, count);
            case 3:
                return runLanes<4, 3, Second>(s, count);
            default:
                return runLanes<4, 4, Second>(s, count);
        }
    } else {
        if (groups == 1) return runLanes<8, 1, Second>(s, count);
        return runLanes<8, 2, Second>(s, count);
    }
}

// Looks once per block whether a voice uses filter2, so that the choice costs nothing inside the
// sample loop. Idle slots are not asked.
template <int W>
VIRADAZ_LANES_INLINE void runGroups(Slots& s, uint32_t voices, uint32_t count) {
    bool second = false;
    for (uint32_t k = 0; k < voices; ++k) second = second || s.single[k] == 0;
    if (second) return runGroups<W, true>(s, voices, count);
    runGroups<W, false>(s, voices, count);
}

void runWide4(Slots& s, uint32_t voices, uint32_t count) {
    runGroups<4>(s, voices, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void runWide8(Slots& s, uint32_t voices, uint32_t count) {
    runGroups<8>(s, voices, count);
}
#endif

// Here the lanes are successive samples of one voice, not different voices. Interleaving turns
// l0..l3 and r0..r3 into l0 r0 l1 r1 and l2 r2 l3 r3, the order of the channel buffer.
template <int W>
VIRADAZ_LANES_INLINE void mixLanes(const float* work, const float* ramp, float panLeft,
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
    // The remainder goes one sample at a time, so nothing at or past count is read or written,
    // unlike in the tiles above.
    for (; i < count; ++i) {
        const float s = work[i] * ramp[i];
        channel[2 * i] += s * panLeft;
        channel[2 * i + 1] += s * panRight;
    }
}

void mixWide4(const float* work, const float* ramp, float panLeft, float panRight, float* channel,
              uint32_t count) {
    mixLanes<4>(work, ramp, panLeft, panRight, channel, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void mixWide8(const float* work, const float* ramp, float panLeft,
                                   float panRight, float* channel, uint32_t count) {
    mixLanes<8>(work, ramp, panLeft, panRight, channel, count);
}
#endif

// ---- noise ----------------------------------------------------------------------------

struct NoiseSlots {
    // The changing state is seed, low and band; the other values are read and not written back to
    // the oscillators.
    uint32_t seed[kLaneVoices];
    float low[kLaneVoices], band[kLaneVoices], freq[kLaneVoices], damp[kLaneVoices];
    float gain[kLaneVoices];
    float* dest[kLaneVoices];
};

// renderNoise of the oscillator, lane by lane; without Add, the output is
// written in place of being added.
template <int W, int G, bool Add>
VIRADAZ_LANES_INLINE void runNoise(NoiseSlots& s, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    U seed[G];
    F low[G], band[G], freq[G], damp[G], gain[G];
    for (int g = 0; g < G; ++g) {
        const uint32_t at = static_cast<uint32_t>(g * W);
        seed[g] = lanes::load<U>(s.seed + at);
        low[g] = lanes::load<F>(s.low + at);
        band[g] = lanes::load<F>(s.band + at);
        freq[g] = lanes::load<F>(s.freq + at);
        damp[g] = lanes::load<F>(s.damp + at);
        gain[g] = lanes::load<F>(s.gain + at);
    }
    const F three = lanes::splat<F>(3.0f);
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        F d[G][W];
        if constexpr (Add) {
            for (int g = 0; g < G; ++g) {
                // Adding needs the old contents of dest. In a short last tile the rows past m stay
                // as loaded, so the store puts them back unchanged.
                for (int k = 0; k < W; ++k) d[g][k] = lanes::load<F>(s.dest[g * W + k] + i);
                lanes::transpose(d[g]);
            }
        }
        for (uint32_t j = 0; j < m; ++j) {
            for (int g = 0; g < G; ++g) {
                // One generator step per sample in each lane, wrapping modulo 2^32. Each
                // oscillator has its own seed, so its sequence does not depend on which voices
                // share its group.
                seed[g] = seed[g] * kRandomMul + kRandomAdd;
                // The low 16 seed bits become the top mantissa bits of a float in 2..4, and
                // subtracting 3 moves it to -1..1 with 1 excluded. Bits 0 give -1, 0x8000 gives
                // 3.0 - 3 = 0, and 0xFFFF gives about 0.99997.
                const F n = lanes::bits<F>(((seed[g] & 0xFFFFu) << 7) | 0x40000000u) - three;
                // One update per sample, against two in filterStep, and damp scales the difference
                // of noise and band instead of band alone. The order counts: low uses the old
                // band, high the new low.
                low[g] = low[g] + freq[g] * band[g];
                const F high = (n - band[g]) * damp[g] - low[g];
                band[g] = band[g] + freq[g] * high;
                const F out = ((high + low[g]) + band[g]) * gain[g];
                if constexpr (Add) {
                    d[g][j] = out + d[g][j];
                } else {
                    d[g][j] = out;
                }
            }
        }
        for (int g = 0; g < G; ++g) {
            lanes::transpose(d[g]);
            for (int k = 0; k < W; ++k) lanes::store(s.dest[g * W + k] + i, d[g][k]);
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) {
        const uint32_t at = static_cast<uint32_t>(g * W);
        lanes::store(s.seed + at, seed[g]);
        lanes::store(s.low + at, low[g]);
        lanes::store(s.band + at, band[g]);
    }
}

template <int W, bool Add>
VIRADAZ_LANES_INLINE void runNoiseGroups(NoiseSlots& s, uint32_t oscillators, uint32_t count) {
    // Nine oscillators make 3 groups of 4 lanes or 2 groups of 8, matching the slots runNoiseJob
    // has filled.
    const uint32_t groups = (oscillators + W - 1) / W;
    if constexpr (W == 4) {
        switch (groups) {
            case 1:
                return runNoise<4, 1, Add>(s, count);
            case 2:
                return runNoise<4, 2, Add>(s, count);
            case 3:
                return runNoise<4, 3, Add>(s, count);
            default:
                return runNoise<4, 4, Add>(s, count);
        }
    } else {
        if (groups == 1) return runNoise<8, 1, Add>(s, count);
        return runNoise<8, 2, Add>(s, count);
    }
}

void noiseWide4(NoiseSlots& s, uint32_t oscillators, uint32_t count, bool add) {
    if (add) return runNoiseGroups<4, true>(s, oscillators, count);
    runNoiseGroups<4, false>(s, oscillators, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void noiseWide8(NoiseSlots& s, uint32_t oscillators, uint32_t count,
                                     bool add) {
    if (add) return runNoiseGroups<8, true>(s, oscillators, count);
    runNoiseGroups<8, false>(s, oscillators, count);
}
#endif

// Shared body of addNoise and noiseInto. The lanes load all oscillators at the start and write
// them back at the end, so an oscillator may appear only once in a job; if it came twice, the
// later copy would win.
void runNoiseJob(const NoiseLaneJob& job, uint32_t count, KernelPath path, bool add) {
    if (job.count == 0) return;
    // A single oscillator gains nothing from lanes.
    if ((path != KernelPath::wide4 && path != KernelPath::wide8) || job.count == 1) {
        for (uint32_t k = 0; k < job.count; ++k) {
            if (add) {
                render(*job.osc[k], job.dest[k], count);
            } else {
                writeNoise(*job.osc[k], job.dest[k], count);
            }
        }
        return;
    }
    alignas(32) NoiseSlots s;
    alignas(32) float idle[kFrameLength];
    // Where the 8-lane kernel is not built in, wide8 falls back to 4 lanes.
    const uint32_t width = path == KernelPath::wide8 && VIRADAZ_HAVE_WIDE8 ? 8u : 4u;
    const uint32_t slots = (job.count + width - 1) / width * width;
    // Needed because the adding kernel loads from idle like from any other destination.
    if (slots > job.count) std::memset(idle, 0, sizeof idle);
    for (uint32_t k = 0; k < slots; ++k) {
        if (k < job.count) {
            const Oscillator& osc = *job.osc[k];
            s.seed[k] = osc.seed;
            s.low[k] = osc.noiseLow;
            s.band[k] = osc.noiseBand;
            s.freq[k] = osc.noiseFreq;
            s.damp[k] = osc.noiseDamp;
            s.gain[k] = osc.gain;
            s.dest[k] = job.dest[k];
        } else {
            // With gain 0 and no filter state the lane's output is zero, so several spare slots
            // can share the one idle buffer.
            s.seed[k] = 0;
            s.low[k] = s.band[k] = s.freq[k] = s.damp[k] = s.gain[k] = 0.0f;
            s.dest[k] = idle;
        }
    }
#if VIRADAZ_HAVE_WIDE8
    if (width == 8) {
        noiseWide8(s, job.count, count, add);
    } else {
        noiseWide4(s, job.count, count, add);
    }
#else
    noiseWide4(s, job.count, count, add);
#endif
    for (uint32_t k = 0; k < job.count; ++k) {
        Oscillator& osc = *job.osc[k];
        osc.seed = s.seed[k];
        osc.noiseLow = s.low[k];
        osc.noiseBand = s.band[k];
    }
}

}  // namespace

// Destinations must not overlap: voices of one tile are all loaded before the first is stored, so
// a shared buffer would lose all but the last voice's noise.
void addNoise(const NoiseLaneJob& job, uint32_t count, KernelPath path) {
    runNoiseJob(job, count, path, true);
}

void noiseInto(const NoiseLaneJob& job, uint32_t count, KernelPath path) {
    runNoiseJob(job, count, path, false);
}

// Noise written with noiseInto and added by this function gives the same sum as addNoise, in the
// same operand order.
void addSignal(const float* src, float* dest, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) dest[i] = src[i] + dest[i];
}

// Filters work in place and writes the amplitudes to ramp, leaving work unscaled. Each voice's amp
// moves on by count steps, so the same block must not also go through the voice's own render.
void filterAndRamp(const VoiceLaneJob& job, uint32_t count, KernelPath path) {
    if (job.count == 0) return;
    if (path == KernelPath::reference || (path != KernelPath::wide4 && path != KernelPath::wide8)) {
        filterAndRampReference(job, count);
        return;
    }
    alignas(32) Slots s;
    alignas(32) float idle[kFrameLength];  // input and output of the slots without a voice
    const uint32_t width = path == KernelPath::wide8 && VIRADAZ_HAVE_WIDE8 ? 8u : 4u;
    // Rounds up to whole groups, so the kernels meet no unfilled slot: 9 voices give 12 slots at
    // width 4 and 16 at width 8.
    const uint32_t slots = (job.count + width - 1) / width * width;
    if (slots > job.count) std::memset(idle, 0, sizeof idle);
    for (uint32_t k = 0; k < slots; ++k) {
        if (k < job.count) {
            const Voice& voice = *job.voice[k];
            fillFilter(s.f1, k, voice.filter1);
            fillFilter(s.f2, k, voice.filter2);
            s.single[k] = voice.filterRouting == 0 ? -1 : 0;
            s.parallel[k] = voice.filterRouting == 2 ? -1 : 0;
            // Serial is whatever is left over, so a routing value other than 0 and 2 behaves here
            // as it does in renderFilters.
            s.serial[k] = s.single[k] == 0 && s.parallel[k] == 0 ? -1 : 0;
            s.amp[k] = voice.amp;
            s.ampStep[k] = voice.ampStep;
            s.in[k] = job.work[k];
            s.out[k] = job.work[k];
            s.ramp[k] = job.ramp[k];
        } else {
            // A spare slot passes its zero input straight through and ramps from 0 by 0, so idle
            // stays zero although it serves as input, output and ramp at once.
            fillIdle(s.f1, k);
            fillIdle(s.f2, k);
            s.single[k] = -1;
            s.parallel[k] = s.serial[k] = 0;
            s.amp[k] = s.ampStep[k] = 0.0f;
            s.in[k] = s.out[k] = s.ramp[k] = idle;
        }
    }
#if VIRADAZ_HAVE_WIDE8
    if (width == 8) {
        runWide8(s, job.count, count);
    } else {
        runWide4(s, job.count, count);
    }
#else
    runWide4(s, job.count, count);
#endif
    // A filter that is off keeps its state, and so does filter2 in single
    // routing: their lanes ran, but only on the side.
    for (uint32_t k = 0; k < job.count; ++k) {
        Voice& voice = *job.voice[k];
        if (filterRuns(voice.filter1)) {
            voice.filter1.low = s.f1.low[k];
            voice.filter1.band = s.f1.band[k];
        }
        if (voice.filterRouting != 0 && filterRuns(voice.filter2)) {
            voice.filter2.low = s.f2.low[k];
            voice.filter2.band = s.f2.band[k];
        }
        voice.amp = s.amp[k];
    }
}

// Adds to channel, which needs 2 * count floats, and leaves work and ramp as they are. All routes
// multiply by the ramp first and the pan gain second, the order the voice's own render uses.
void mixVoice(const float* work, const float* ramp, float panLeft, float panRight, float* channel,
              uint32_t count, KernelPath path) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return mixWide8(work, ramp, panLeft, panRight, channel, count);
#endif
    if (path == KernelPath::wide4 || path == KernelPath::wide8) {
        return mixWide4(work, ramp, panLeft, panRight, channel, count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const float s = work[i] * ramp[i];
        channel[2 * i] += s * panLeft;
        channel[2 * i + 1] += s * panRight;
    }
}

}  // namespace viradaz
