// Envelope: control-rate contour with attack, decay, sustain and release,
// advanced once per frame.
#pragma once

#include <cstdint>

namespace viradaz {

enum EnvelopeState : int32_t {
    kEnvIdle = 0,
    kEnvAttack = 1,
    kEnvDecay = 2,
    kEnvSustain = 3,
    kEnvRelease = 4,
};

struct Envelope {
    float out;            // level * gain, 0..128; updated at every tick
    int32_t state;        // EnvelopeState
    float level;          // current level, 0..128
    float attackStep;     // added to level per frame in attack
    float decayFactor;    // multiplier per frame in decay, 0..1
    float sustainLevel;   // level at which decay ends, 0..128
    float sustainFactor;  // multiplier per frame in sustain
    float releaseFactor;  // multiplier per frame in release, 0..1
    float gain;           // output gain, 0..1
};

void init(Envelope& env);
// params: attack, decay, sustain, sustainSlope, release, amplitude (each 0..128).
void setParams(Envelope& env, const float* params);
// Enters attack from the current level.
void noteOn(Envelope& env);
// Advances one frame; gate is nonzero while the key is held.
void tick(Envelope& env, int32_t gate);

}  // namespace viradaz
