// LFO: control-rate periodic modulation source, advanced once per frame.
#pragma once

#include <cstdint>

namespace viradaz {

struct Lfo {
    float out;        // output, 0..amplitude; updated at every tick
    int32_t mode;     // shape modulo 8: 0 ramp, 1 triangle, 2 square, 3 sine, 4 sample and hold,
                      // 5-7 ramp
    int32_t keySync;  // nonzero: noteOn restarts at startPhase
    int32_t envMode;  // nonzero: stops at the end of the cycle
    uint32_t rate;    // phase increment per frame
    uint32_t phase;   // phase accumulator, one cycle = 2^32
    uint32_t startPhase;  // phase that noteOn sets
    float amplitude;      // output scale, 0..128
    uint32_t seed;        // random generator state
    uint32_t lastPhase;   // phase as the sample-and-hold shape last saw it
};

// Clears the running state and sets the generator state to `seed`.
void init(Lfo& lfo, uint32_t seed);
// params: mode, keySync, envMode, rate, startPhase, amplitude (each 0..128).
void setParams(Lfo& lfo, const float* params);
void noteOn(Lfo& lfo);
// Computes out from the current phase, then advances the phase.
void tick(Lfo& lfo);

}  // namespace viradaz
