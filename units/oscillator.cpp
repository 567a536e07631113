#include "units/oscillator.h"

#include <cmath>
#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {

// (64.5 + 64) / 128: transpose 128 and detune 128 give the pitch offset 64.5.
constexpr float kMaxNoiseArg = 1.00390625f;

// Triangle with variable peak: four subsamples per output sample, averaged.
// The segment is chosen by selecting its coefficients, so the loop has no
// branch; the products and sums are the same as with a branch.
void renderTriangle(Oscillator& osc, float* dest, uint32_t count) {
    uint32_t phase = osc.phase;
    const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
    const uint32_t threshold = osc.threshold;
    const float riseSlope = osc.riseSlope, riseOffset = osc.riseOffset;
    const float fallSlope = osc.fallSlope, fallOffset = osc.fallOffset;
    const float quarterGain = osc.quarterGain;
    for (uint32_t i = 0; i < count; ++i) {
        float acc = 0.0f;
        for (int s = 0; s < 4; ++s) {
            const float x = phaseToFloat(phase);
            const bool rising = phase < threshold;
            const float slope = rising ? riseSlope : fallSlope;
            const float offset = rising ? riseOffset : fallOffset;
            const float v = x * slope + offset;
            phase += inc;
            acc = acc + v;
        }
        dest[i] = acc * quarterGain + dest[i];
    }
    osc.phase = phase;
}

// Pulse: each subsample counts -1 below the threshold and +1 from it on.
void renderPulse(Oscillator& osc, float* dest, uint32_t count) {
    uint32_t phase = osc.phase;
    const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
    const uint32_t threshold = osc.threshold;
    const float quarterGain = osc.quarterGain;
    for (uint32_t i = 0; i < count; ++i) {
        float acc = 0.0f;
        for (int s = 0; s < 4; ++s) {
            acc = acc + (phase >= threshold ? 2.0f : 0.0f);
            phase += inc;
        }
        dest[i] = (acc - 4.0f) * quarterGain + dest[i];
    }
    osc.phase = phase;
}

// Sine: one evaluation per output sample, the phase advancing by four steps.
void renderSine(Oscillator& osc, float* dest, uint32_t count) {
    uint32_t phase = osc.phase;
    const uint32_t inc4 = 4u * static_cast<uint32_t>(osc.phaseInc);
    const float gain = osc.gain;
    // Four samples at a time through the four-lane sin, which gives the bits
    // of the scalar one; the rest one by one.
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        float t[4];
        for (int l = 0; l < 4; ++l) {
            t[l] = phaseToFloat(phase) * kTwoPi;
            phase += inc4;
        }
        sinLanes(t, t);
        for (int l = 0; l < 4; ++l) dest[i + l] = t[l] * gain + dest[i + l];
    }
    for (; i < count; ++i) {
        const float x = phaseToFloat(phase);
        phase += inc4;
        dest[i] = sinPrecise(x * kTwoPi) * gain + dest[i];
    }
    osc.phase = phase;
}

// Coloured noise: white noise through a state-variable filter whose input is
// scaled by the damping and whose three outputs are summed; added into dest,
// or (Add false) written there.
template <bool Add>
void noiseBlock(Oscillator& osc, float* dest, uint32_t count) {
    uint32_t seed = osc.seed;
    float low = osc.noiseLow, band = osc.noiseBand;
    const float freq = osc.noiseFreq, damp = osc.noiseDamp, gain = osc.gain;
    for (uint32_t i = 0; i < count; ++i) {
        const float n = noiseFromState(nextRandom(seed));
        low = low + freq * band;
        const float high = (n - band) * damp - low;
        band = band + freq * high;
        const float v = ((high + low) + band) * gain;
        dest[i] = Add ? v + dest[i] : v;
    }
    osc.seed = seed;
    osc.noiseLow = low;
    osc.noiseBand = band;
}

void renderNoise(Oscillator& osc, float* dest, uint32_t count) {
    noiseBlock<true>(osc, dest, count);
}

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

// The sine W samples at a time; a vector with lanes that the scalar sin must
// redo leaves the inner loop, so that the loop holds no call.
template <int W>
VIRADAZ_LANES_INLINE void renderSineLanes(Oscillator& osc, float* dest, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    SineLanes<W> gen(osc);
    alignas(32) float x[W], t[W];
    uint32_t i = 0;
    for (;;) {
        uint32_t redo = 0;
        for (; i + W <= count; i += W) {
            lanes::store(x, lanes::phaseToFloat<F>(gen.phase) * lanes::splat<F>(kTwoPi));
            gen.phase += gen.advance;
            // phaseToFloat is in [1, 2), so x lies in [2 pi, 4 pi).
            redo = sinVectorCommon<W, true>(x, t);
            if (__builtin_expect(redo != 0, 0)) break;
            lanes::store(dest + i, lanes::load<F>(t) * gen.gain + lanes::load<F>(dest + i));
        }
        if (redo == 0) break;
        transcendental_detail::redoLanes(redo, x, t, W, sinFloat);
        lanes::store(dest + i, lanes::load<F>(t) * gen.gain + lanes::load<F>(dest + i));
        i += W;
    }
    if (i < count) alongSamples<W>(gen, dest + i, count - i);
    osc.phase += 4u * static_cast<uint32_t>(osc.phaseInc) * count;
}

template <int W, template <int> class Generator>
VIRADAZ_LANES_INLINE void renderAlong(Oscillator& osc, float* dest, uint32_t count) {
    Generator<W> gen(osc);
    alongSamples<W>(gen, dest, count);
    osc.phase += 4u * static_cast<uint32_t>(osc.phaseInc) * count;
}

template <int W>
VIRADAZ_LANES_INLINE void renderLanes(Oscillator& osc, float* dest, uint32_t count) {
    switch (static_cast<uint32_t>(osc.mode) & 7u) {
        case 1:
            renderTriangleRuns<W>(osc, dest, count);
            break;
        case 2:
            renderPulseRuns<W>(osc, dest, count);
            break;
        case 3:
            renderSineLanes<W>(osc, dest, count);
            break;
        case 4:  // the colouring filter is one chain from sample to sample
            renderNoise(osc, dest, count);
            break;
        default:
            break;
    }
}

void renderWide4(Oscillator& osc, float* dest, uint32_t count) {
    renderLanes<4>(osc, dest, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void renderWide8(Oscillator& osc, float* dest, uint32_t count) {
    renderLanes<8>(osc, dest, count);
}
#endif

}  // namespace

void init(Oscillator& osc, uint32_t seed) {
    osc.phase = 0;
    osc.noiseLow = 0.0f;
    osc.noiseBand = 0.0f;
    osc.seed = seed;
}

void setParams(Oscillator& osc, const float* params) {
    osc.mode = toInt32(params[0]);
    osc.pitchOffset = (params[1] - kCentre) + ((params[2] - kCentre) * kInv128);
    updatePitch(osc);
    osc.gain = params[4] * kInv128;
    osc.quarterGain = osc.gain * 0.25f;
    // A colour byte above 128 that no route limits would make the noise
    // damping negative (the colouring filter then grows without bound) and
    // shift the triangle off its range; colour is taken at most 128.
    const float color = params[3] > 128.0f ? 128.0f : params[3];
    const float c = color * kInv128;
    osc.noiseDamp = 1.0f - std::sqrt(c);
    osc.riseSlope = 2.0f / c;
    osc.riseOffset = -1.0f - osc.riseSlope;
    if (c < 1.0f) {
        osc.threshold = fractionToPhase(c);
        osc.fallSlope = -(2.0f / (1.0f - c));
        osc.fallOffset = -(2.0f * osc.fallSlope) - 1.0f;
    } else {
        // A peak at the very end of the cycle: the triangle is the rising
        // sawtooth 2p - 1 throughout and the pulse stays low, which is what
        // both waveforms tend to as the colour approaches 1. The falling
        // segment gets the rising coefficients (2 and -3), so that the one
        // phase at or above the threshold stays on the same line.
        osc.threshold = 0xFFFFFFFFu;
        osc.fallSlope = osc.riseSlope;
        osc.fallOffset = osc.riseOffset;
    }
}

void updatePitch(Oscillator& osc) {
    // Transpose and detune bytes above 128 that no route limits would put the
    // noise colouring frequency beyond the filter's stable range; its argument
    // is taken at most where transpose and detune 128 put it. The pitch keeps
    // the full transpose.
    float noiseArg = (osc.pitchOffset + kCentre) * kInv128;
    if (noiseArg > kMaxNoiseArg) noiseArg = kMaxNoiseArg;
    osc.noiseFreq = calcFreq(noiseArg);
    const float semitones = (osc.pitchOffset + osc.note) - kReferenceNote;
    const float inc = pow2(semitones * kInv12) * kReferenceInc;
    osc.phaseInc = toInt32(inc);
}

void writeNoise(Oscillator& osc, float* out, uint32_t count) {
    noiseBlock<false>(osc, out, count);
}

void render(Oscillator& osc, float* dest, uint32_t count) {
    switch (static_cast<uint32_t>(osc.mode) & 7u) {
        case 1:
            renderTriangle(osc, dest, count);
            break;
        case 2:
            renderPulse(osc, dest, count);
            break;
        case 3:
            renderSine(osc, dest, count);
            break;
        case 4:
            renderNoise(osc, dest, count);
            break;
        default:  // 0 and 5..7: off
            break;
    }
}

void renderFast(Oscillator& osc, float* dest, uint32_t count, KernelPath path) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return renderWide8(osc, dest, count);
#endif
    if (path == KernelPath::reference) return render(osc, dest, count);
    renderWide4(osc, dest, count);
}

}  // namespace viradaz
