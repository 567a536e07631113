#include "units/oscillator.h"

#include <cmath>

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
    for (uint32_t i = 0; i < count; ++i) {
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
    switch (waveform(osc)) {
        case Waveform::triangle:
            renderTriangle(osc, dest, count);
            break;
        case Waveform::pulse:
            renderPulse(osc, dest, count);
            break;
        case Waveform::sine:
            renderSine(osc, dest, count);
            break;
        case Waveform::noise:
            noiseBlock<true>(osc, dest, count);
            break;
        case Waveform::off:
            break;
    }
}

}  // namespace viradaz
