// The oscillator's lane forms: several samples of one oscillator at a time
// (triangle, pulse and sine), and the noise of several oscillators side by
// side. Every lane runs the operations of render (units/oscillator.cpp) in
// the same order, so each gives the bits of the scalar form.
#include <algorithm>
#include <cstring>

#include "units/dsp.h"
#include "units/lanes.h"
#include "units/oscillator.h"
#include "units/transcendental_lanes.h"

namespace viradaz {

namespace {

// ---- several samples at a time --------------------------------------------------
//
// Lane l of a vector holds sample i + l. Subsample s of sample i + l has the
// phase phase + (4 (i + l) + s) inc modulo 2^32, so the lanes start from
// their own phases and every lane runs the scalar operations in order. The
// last, partial vector of a block runs on a copy of the samples left, its
// lanes past the end computing on zeros and dropped.

// Adds gen's vectors into dest[0..count-1], W samples at a time.
template <int W, class Generator>
VIRADAZ_LANES_INLINE void alongSamples(Generator& gen, float* dest, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    uint32_t i = 0;
    for (; i + W <= count; i += W) lanes::store(dest + i, gen.next(lanes::load<F>(dest + i)));
    if (i < count) {
        alignas(32) float rest[W] = {};
        std::memcpy(rest, dest + i, (count - i) * sizeof(float));
        lanes::store(rest, gen.next(lanes::load<F>(rest)));
        std::memcpy(dest + i, rest, (count - i) * sizeof(float));
    }
}

// The subsample phases of W samples from `phase` on, with `inc` per subsample.
template <class U>
VIRADAZ_LANES_INLINE U firstPhases(uint32_t phase, uint32_t inc) {
    U p;
    for (unsigned l = 0; l < sizeof(U) / sizeof(uint32_t); ++l) p[l] = phase + 4u * inc * l;
    return p;
}

template <int W>
struct TriangleLanes {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    U phase, incs, advance, threshold;
    F riseSlope, riseOffset, fallSlope, fallOffset, quarterGain;

    explicit TriangleLanes(const Oscillator& osc) {
        const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
        phase = firstPhases<U>(osc.phase, inc);
        incs = lanes::splat<U>(inc);
        advance = lanes::splat<U>(4u * inc * static_cast<uint32_t>(W));
        threshold = lanes::splat<U>(osc.threshold);
        riseSlope = lanes::splat<F>(osc.riseSlope);
        riseOffset = lanes::splat<F>(osc.riseOffset);
        fallSlope = lanes::splat<F>(osc.fallSlope);
        fallOffset = lanes::splat<F>(osc.fallOffset);
        quarterGain = lanes::splat<F>(osc.quarterGain);
    }
    VIRADAZ_LANES_INLINE F next(F dest) {
        F acc = lanes::splat<F>(0.0f);
        U q = phase;
        for (int s = 0; s < 4; ++s) {
            const F x = lanes::phaseToFloat<F>(q);
            const auto rising = q < threshold;
            const F slope = lanes::select(rising, riseSlope, fallSlope);
            const F offset = lanes::select(rising, riseOffset, fallOffset);
            const F v = x * slope + offset;
            q += incs;
            acc = acc + v;
        }
        phase += advance;
        return acc * quarterGain + dest;
    }
};

template <int W>
struct PulseLanes {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    U phase, incs, advance, threshold;
    F quarterGain;

    explicit PulseLanes(const Oscillator& osc) {
        const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
        phase = firstPhases<U>(osc.phase, inc);
        incs = lanes::splat<U>(inc);
        advance = lanes::splat<U>(4u * inc * static_cast<uint32_t>(W));
        threshold = lanes::splat<U>(osc.threshold);
        quarterGain = lanes::splat<F>(osc.quarterGain);
    }
    VIRADAZ_LANES_INLINE F next(F dest) {
        const F two = lanes::splat<F>(2.0f), zero = lanes::splat<F>(0.0f);
        F acc = zero;
        U q = phase;
        for (int s = 0; s < 4; ++s) {
            acc = acc + lanes::select(q >= threshold, two, zero);
            q += incs;
        }
        phase += advance;
        return (acc - lanes::splat<F>(4.0f)) * quarterGain + dest;
    }
};

// The sine's phase advances by four subsamples per sample.
template <int W>
struct SineLanes {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    U phase, advance;
    F gain;

    explicit SineLanes(const Oscillator& osc) {
        const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
        phase = firstPhases<U>(osc.phase, inc);
        advance = lanes::splat<U>(4u * inc * static_cast<uint32_t>(W));
        gain = lanes::splat<F>(osc.gain);
    }
    VIRADAZ_LANES_INLINE F next(F dest) {
        alignas(32) float t[W];
        lanes::store(t, lanes::phaseToFloat<F>(phase) * lanes::splat<F>(kTwoPi));
        sinVector<W>(t, t);
        phase += advance;
        return lanes::load<F>(t) * gain + dest;
    }
};

// The triangle and the pulse by runs: where all the subsample phases of a
// run of whole vectors lie on one side of the turn (all below the threshold,
// or all from it up to the end of the cycle), the segment's coefficients are
// the same in every lane and the selection per subsample drops out; the
// vectors that hold a turn or the end of the cycle take the selecting form.
// `uniform(rising, runVectors, at)` renders a run; the generator `gen` the
// vectors that select and the samples after the last whole vector. The
// oscillator's phase moves on by the whole block.
template <int W, class Generator, class Uniform>
VIRADAZ_LANES_INLINE void alongRuns(Oscillator& osc, Generator& gen, float* dest, uint32_t count,
                                    Uniform uniform) {
    using F = typename lanes::Vec<W>::F;
    auto mixed = [&](uint32_t at) { lanes::store(dest + at, gen.next(lanes::load<F>(dest + at))); };
    const uint64_t inc = static_cast<uint32_t>(osc.phaseInc);
    const uint64_t reach = (4u * W - 1u) * inc;  // from a vector's first subsample to its last
    const uint64_t stride = 4u * W * inc;        // from one vector's first subsample to the next's
    const uint64_t threshold = osc.threshold;
    uint32_t first = osc.phase;  // the first subsample's phase of the next vector
    uint32_t i = 0;
    while (i + W <= count) {
        const uint32_t vectors = (count - i) / W;
        const bool rising = first < threshold;
        // The first phase past the segment, counted without the wrap.
        const uint64_t end = rising ? threshold : uint64_t{1} << 32;
        uint64_t run = 0;
        if (first + reach < end) run = inc == 0 ? vectors : (end - 1 - first - reach) / stride + 1;
        if (run == 0) {
            mixed(i);
            i += W;
            first += static_cast<uint32_t>(stride);
            continue;
        }
        if (run > vectors) run = vectors;
        uniform(rising, static_cast<uint32_t>(run), i);
        i += static_cast<uint32_t>(run) * W;
        first += static_cast<uint32_t>(run * stride);
    }
    if (i < count) alongSamples<W>(gen, dest + i, count - i);
    osc.phase += 4u * static_cast<uint32_t>(osc.phaseInc) * count;
}

template <int W>
VIRADAZ_LANES_INLINE void renderTriangleRuns(Oscillator& osc, float* dest, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    TriangleLanes<W> gen(osc);
    auto uniform = [&](bool rising, uint32_t vectors, uint32_t at) {
        const F slope = rising ? gen.riseSlope : gen.fallSlope;
        const F offset = rising ? gen.riseOffset : gen.fallOffset;
        U phase = gen.phase;
        for (uint32_t k = 0; k < vectors; ++k, at += W) {
            F acc = lanes::splat<F>(0.0f);
            U q = phase;
            for (int s = 0; s < 4; ++s) {
                const F v = lanes::phaseToFloat<F>(q) * slope + offset;
                q += gen.incs;
                acc = acc + v;
            }
            phase += gen.advance;
            lanes::store(dest + at, acc * gen.quarterGain + lanes::load<F>(dest + at));
        }
        gen.phase = phase;
    };
    alongRuns<W>(osc, gen, dest, count, uniform);
}

template <int W>
VIRADAZ_LANES_INLINE void renderPulseRuns(Oscillator& osc, float* dest, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    PulseLanes<W> gen(osc);
    auto uniform = [&](bool rising, uint32_t vectors, uint32_t at) {
        // Every subsample counts the same: 0 below the threshold, 2 from it.
        const F two = lanes::splat<F>(2.0f), zero = lanes::splat<F>(0.0f);
        const F each = rising ? zero : two;
        F acc = zero;
        for (int s = 0; s < 4; ++s) acc = acc + each;
        const F value = (acc - lanes::splat<F>(4.0f)) * gen.quarterGain;
        for (uint32_t k = 0; k < vectors; ++k, at += W) {
            lanes::store(dest + at, value + lanes::load<F>(dest + at));
        }
        gen.phase += gen.advance * vectors;
    };
    alongRuns<W>(osc, gen, dest, count, uniform);
}

// The sine W samples at a time, in runs of up to kSineRun vectors: the rows
// of a whole run are found before any of them is read and computed on, so
// that the chains of several vectors overlap; the lanes that the scalar sin
// must redo are redone before the run's sines are added, so that the loops
// hold no call.
constexpr uint32_t kSineRun = 16;

template <int W>
VIRADAZ_LANES_INLINE void renderSineLanes(Oscillator& osc, float* dest, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    SineLanes<W> gen(osc);
    uint32_t i = 0;
    while (i + W <= count) {
        const uint32_t n = std::min(kSineRun, (count - i) / W);
        SinStage<W> stage[kSineRun];
        I redo[kSineRun];
        for (uint32_t k = 0; k < n; ++k) {
            // phaseToFloat is in [1, 2), so x lies in [2 pi, 4 pi).
            sinPrepare<W>(lanes::phaseToFloat<F>(gen.phase) * lanes::splat<F>(kTwoPi), stage[k]);
            gen.phase += gen.advance;
        }
        alignas(32) float sines[kSineRun][W];
        I any = lanes::splat<I>(0);
        for (uint32_t k = 0; k < n; ++k) {
            redo[k] = sinFinishLanes<W>(stage[k], sines[k]);
            any |= redo[k];
        }
        if (__builtin_expect(lanes::laneBits(any) != 0, 0)) {
            for (uint32_t k = 0; k < n; ++k) {
                for (int l = 0; l < W; ++l) {
                    if (redo[k][l] != 0) sines[k][l] = sinFloat(stage[k].x[l]);
                }
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            float* out = dest + i + k * W;
            lanes::store(out, lanes::load<F>(sines[k]) * gen.gain + lanes::load<F>(out));
        }
        i += n * W;
    }
    if (i < count) alongSamples<W>(gen, dest + i, count - i);
    osc.phase += 4u * static_cast<uint32_t>(osc.phaseInc) * count;
}

// render on W lanes: the noise's colouring filter is one chain from sample
// to sample, so a lone noise oscillator runs its scalar form.
struct RenderKernel {
    static void reference(Oscillator& osc, float* dest, uint32_t count) {
        render(osc, dest, count);
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(Oscillator& osc, float* dest, uint32_t count) {
        switch (waveform(osc)) {
            case Waveform::triangle:
                return renderTriangleRuns<W>(osc, dest, count);
            case Waveform::pulse:
                return renderPulseRuns<W>(osc, dest, count);
            case Waveform::sine:
                return renderSineLanes<W>(osc, dest, count);
            case Waveform::noise:
                return render(osc, dest, count);
            case Waveform::off:
                return;
        }
    }
};

// ---- noise oscillators side by side ---------------------------------------------------
//
// Lane k of the job's lanes is oscillator k; the lanes beyond the job's
// oscillators run on zeros into a buffer of their own, and are dropped.

template <int W>
struct NoiseLanes {
    using F = typename lanes::Vec<W>::F;
    using U = typename lanes::Vec<W>::U;
    U seed;
    F low, band, freq, damp, gain;

    VIRADAZ_LANES_INLINE void set(int l, const Oscillator& osc) {
        seed[l] = osc.seed;
        low[l] = osc.noiseLow;
        band[l] = osc.noiseBand;
        freq[l] = osc.noiseFreq;
        damp[l] = osc.noiseDamp;
        gain[l] = osc.gain;
    }
    VIRADAZ_LANES_INLINE void setIdle(int l) {
        seed[l] = 0;
        low[l] = band[l] = freq[l] = damp[l] = gain[l] = 0.0f;
    }
    VIRADAZ_LANES_INLINE void put(int l, Oscillator& osc) const {
        osc.seed = seed[l];
        osc.noiseLow = low[l];
        osc.noiseBand = band[l];
    }
    // One sample of noiseBlock in every lane.
    VIRADAZ_LANES_INLINE F step() {
        seed = seed * kRandomMul + kRandomAdd;
        const F n = lanes::bits<F>(((seed & 0xFFFFu) << 7) | 0x40000000u) - lanes::splat<F>(3.0f);
        low = low + freq * band;
        const F high = (n - band) * damp - low;
        band = band + freq * high;
        return ((high + low) + band) * gain;
    }
};

// G groups of W lanes in one pass over the samples, so that their chains
// overlap, in tiles of W samples: with Add, the W samples of each lane's
// buffer are loaded and transposed into W vectors of one sample each, the
// noise added, and the sums transposed back; without, the noise is stored.
template <int W, int G, bool Add>
VIRADAZ_LANES_INLINE void runNoise(NoiseLanes<W> (&group)[16 / W], float* const* dest,
                                   uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    NoiseLanes<W> noise[G];
    for (int g = 0; g < G; ++g) noise[g] = group[g];
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        F d[G][W];
        if constexpr (Add) {
            VIRADAZ_UNROLL
            for (int g = 0; g < G; ++g) lanes::loadRows(d[g], dest + g * W, i);
        }
        VIRADAZ_UNROLL
        for (uint32_t j = 0; j < m; ++j) {
            VIRADAZ_UNROLL
            for (int g = 0; g < G; ++g) {
                const F out = noise[g].step();
                if constexpr (Add) {
                    d[g][j] = out + d[g][j];
                } else {
                    d[g][j] = out;
                }
            }
        }
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            // The rows past the block's end go to the buffer's scratch end.
            if constexpr (!Add) {
                for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) d[g][j] = F{};
            }
            lanes::storeRows(d[g], dest + g * W, i);
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) group[g] = noise[g];
}

template <bool Add>
struct NoiseKernel {
    static void reference(const NoiseLaneJob& job, uint32_t count) {
        for (uint32_t k = 0; k < job.count; ++k) {
            if constexpr (Add) {
                render(*job.osc[k], job.dest[k], count);
            } else {
                writeNoise(*job.osc[k], job.dest[k], count);
            }
        }
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(const NoiseLaneJob& job, uint32_t count) {
        // A single oscillator gains nothing from lanes.
        if (job.count <= 1) return reference(job, count);
        constexpr int kGroups = static_cast<int>(kNoiseLanes) / W;
        alignas(32) float idle[256];  // input and output of the lanes without an oscillator
        NoiseLanes<W> group[kGroups];
        float* dest[kNoiseLanes];
        const uint32_t groups = (job.count + W - 1) / W;
        if (groups * W > job.count) std::memset(idle, 0, sizeof idle);
        for (uint32_t k = 0; k < groups * W; ++k) {
            NoiseLanes<W>& g = group[k / W];
            const int l = static_cast<int>(k % W);
            if (k < job.count) {
                g.set(l, *job.osc[k]);
                dest[k] = job.dest[k];
            } else {
                g.setIdle(l);
                dest[k] = idle;
            }
        }
        if constexpr (W == 4) {
            switch (groups) {
                case 1:
                    runNoise<4, 1, Add>(group, dest, count);
                    break;
                case 2:
                    runNoise<4, 2, Add>(group, dest, count);
                    break;
                case 3:
                    runNoise<4, 3, Add>(group, dest, count);
                    break;
                default:
                    runNoise<4, 4, Add>(group, dest, count);
                    break;
            }
        } else {
            if (groups == 1) {
                runNoise<8, 1, Add>(group, dest, count);
            } else {
                runNoise<8, 2, Add>(group, dest, count);
            }
        }
        for (uint32_t k = 0; k < job.count; ++k) {
            group[k / W].put(static_cast<int>(k % W), *job.osc[k]);
        }
    }
};

}  // namespace

void renderFast(Oscillator& osc, float* dest, uint32_t count, Kernels path) {
    runKernel<RenderKernel>(path, osc, dest, count);
}

void addNoise(const NoiseLaneJob& job, uint32_t count, Kernels path) {
    if (job.count == 0) return;
    runKernel<NoiseKernel<true>>(path, job, count);
}

void noiseInto(const NoiseLaneJob& job, uint32_t count, Kernels path) {
    if (job.count == 0) return;
    runKernel<NoiseKernel<false>>(path, job, count);
}

void addSignal(const float* src, float* dest, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) dest[i] = src[i] + dest[i];
}

}  // namespace viradaz
