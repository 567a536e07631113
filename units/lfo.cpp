#include "units/lfo.h"

#include "units/dsp.h"

namespace viradaz {

namespace {

// All ones where the top bit of `phase` is set, zero otherwise.
inline uint32_t topBitMask(uint32_t phase) {
    return static_cast<uint32_t>(static_cast<int32_t>(phase) >> 31);
}

// The shape value in 0..1 for the current phase; sample and hold advances
// the generator when the phase has wrapped since it last looked.
float shapeValue(Lfo& lfo) {
    const uint32_t phase = lfo.phase;
    switch (lfoShape(lfo)) {
        case LfoShape::triangle:  // the doubled phase, mirrored in the second half
            return phaseToFloat((phase << 1) ^ topBitMask(phase)) - 1.0f;
        case LfoShape::square:
            return phaseToFloat(topBitMask(phase)) - 1.0f;
        case LfoShape::sine:
            return (sinPrecise((phaseToFloat(phase) - 1.0f) * kTwoPi) * 0.5f) + 0.5f;
        case LfoShape::sampleAndHold:
            if (phase < lfo.lastPhase) nextRandom(lfo.seed);
            lfo.lastPhase = phase;
            return unipolarFromState(lfo.seed);
        case LfoShape::ramp:
            break;
    }
    return phaseToFloat(phase) - 1.0f;
}

}  // namespace

void init(Lfo& lfo, uint32_t seed) {
    lfo.phase = 0;
    lfo.lastPhase = 0;
    lfo.seed = seed;
    lfo.out = 0.0f;
}

void setParams(Lfo& lfo, const float* params) {
    lfo.mode = toInt32(params[0]);
    lfo.keySync = toInt32(params[1]);
    lfo.envMode = toInt32(params[2]);
    // At the top of the range the product is 2^31, which toInt32 turns into
    // the pattern 0x80000000: read as unsigned, exactly 2^31.
    lfo.rate = static_cast<uint32_t>(toInt32(calcFreq(params[3] * kInv128) * kTwoPow31));
    lfo.startPhase = fractionToPhase(params[4] * kInv128);
    lfo.amplitude = params[5];
}

void noteOn(Lfo& lfo) {
    if (lfo.keySync == 0) return;
    lfo.phase = lfo.startPhase;
    lfo.lastPhase = 0xFFFFFFFFu;
}

void tick(Lfo& lfo) {
    lfo.out = shapeValue(lfo) * lfo.amplitude;
    const uint32_t next = lfo.phase + lfo.rate;
    const bool carried = next < lfo.phase;
    lfo.phase = (carried && lfo.envMode != 0) ? 0xFFFFFFFFu : next;
}

}  // namespace viradaz
