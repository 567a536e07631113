// LFO: control-rate periodic modulation source, advanced once per frame.
#pragma once

#include <cstdint>

namespace viradaz {

struct Lfo {
    float out;            // output, 0..amplitude; updated at every tick
    int32_t mode;         // shape modulo 8 (LfoShape; 5-7 the ramp)
    int32_t keySync;      // nonzero: noteOn restarts at startPhase
    int32_t envMode;      // nonzero: stops at the end of the cycle
    uint32_t rate;        // phase increment per frame
    uint32_t phase;       // phase accumulator, one cycle = 2^32
    uint32_t startPhase;  // phase that noteOn sets
    float amplitude;      // output scale, 0..128
    uint32_t seed;        // random generator state
    uint32_t lastPhase;   // phase as the sample-and-hold shape last saw it
};

// The shape an LFO's mode selects.
enum class LfoShape : uint32_t {
    ramp = 0,           // rising ramp (also 5 to 7)
    triangle = 1,       // up to the half cycle and back down
    square = 2,         // 0, then 1 - 2^-23 from the half cycle
    sine = 3,           // from 0.5, rising
    sampleAndHold = 4,  // a new random value at every wrap of the phase
};

inline LfoShape lfoShape(const Lfo& lfo) {
    const uint32_t shape = static_cast<uint32_t>(lfo.mode) & 7u;
    return shape <= 4u ? static_cast<LfoShape>(shape) : LfoShape::ramp;
}

// Clears the running state and sets the generator state to `seed`.
void init(Lfo& lfo, uint32_t seed);
// params: mode, keySync, envMode, rate, startPhase, amplitude (each 0..128).
void setParams(Lfo& lfo, const float* params);
void noteOn(Lfo& lfo);
// Computes out from the current phase, then advances the phase.
void tick(Lfo& lfo);

}  // namespace viradaz
