/*
 * Moves a level between 0 and 128 through a five-state machine and writes it, scaled by the gain,
 * to out. setParams turns parameters into per-tick steps and factors without touching level or
 * state, so it can run in mid-contour. The attack adds a constant, while the later stages multiply
 * and so curve exponentially. init and setParams must both come before the first tick.
 */
#include "units/envelope.h"

#include "units/dsp.h"

namespace viradaz {

namespace {

void attack(Envelope& env) {
    env.level += env.attackStep;
    if (env.level >= kEnvelopeTop) {
        env.level = kEnvelopeTop;
        env.state = kEnvDecay;
    }
}

void release(Envelope& env) {
    env.level *= env.releaseFactor;
    // Multiplying alone would only creep towards zero, so the contour ends at 2^-13. At the
    // slowest factor, 1023/1024, a fall from 128 takes about 14,200 ticks.
    if (env.level <= kEnvelopeEnd) {
        env.level = 0.0f;
        env.state = kEnvIdle;
    }
}

}  // namespace

void init(Envelope& env) {
    env.state = kEnvIdle;
    env.level = 0.0f;
    env.out = 0.0f;
}

void setParams(Envelope& env, const float* params) {
    // Parameter 0 gives 2^7 = 128, the full range in one tick; 128 gives 2^-4 = 0.0625, or 2048
    // ticks from zero.
    env.attackStep = pow2(params[0] * kAttackSlope + kAttackOffset);
    // Parameter 0 gives factor 0, so decay reaches the sustain level in one tick; 128 gives 1 -
    // 2^-10.
    env.decayFactor = 1.0f - calcFreq(1.0f - params[1] * kInv128);
    env.sustainLevel = params[2];
    // The centre value 64 gives exactly 1 and holds the level; lower values fade it, higher ones
    // swell it.
    env.sustainFactor = pow2((params[3] - kCentre) * kSustainSlopeScale);
    env.releaseFactor = 1.0f - calcFreq(1.0f - params[4] * kInv128);
    env.gain = params[5] * kInv128;
}

void noteOn(Envelope& env) {
    env.state = kEnvAttack;
}

void tick(Envelope& env, int32_t gate) {
    // Each state's handler for the gate as it is; a hand-over runs the next
    // handler in the same tick (at most one per tick).
    switch (env.state) {
        case kEnvIdle:
            // A gate still held after sustain has faded out also restarts the attack here.
            if (gate != 0) {
                env.state = kEnvAttack;
                attack(env);
            } else {
                env.level = 0.0f;
            }
            break;
        case kEnvAttack:
            if (gate != 0) {
                attack(env);
            } else {
                env.state = kEnvRelease;
                release(env);
            }
            break;
        case kEnvDecay:
            if (gate != 0) {
                env.level *= env.decayFactor;
                if (env.level <= env.sustainLevel) {
                    env.level = env.sustainLevel;
                    env.state = kEnvSustain;
                }
            } else {
                env.state = kEnvRelease;
                release(env);
            }
            break;
        case kEnvSustain:
            if (gate != 0) {
                env.level *= env.sustainFactor;
                if (env.level <= kEnvelopeEnd) {
                    env.level = 0.0f;
                    env.state = kEnvIdle;
                } else if (env.level >= kEnvelopeTop) {
                    env.level = kEnvelopeTop;
                }
            } else {
                env.state = kEnvRelease;
                release(env);
            }
            break;
        case kEnvRelease:
            if (gate != 0) {
                env.state = kEnvAttack;
                attack(env);
            } else {
                release(env);
            }
            break;
        default:
            // Not reachable through the operations above; a foreign value
            // ends the contour rather than leaving it undefined.
            env.level = 0.0f;
            env.state = kEnvIdle;
            break;
    }
    env.out = env.level * env.gain;
}

}  // namespace viradaz
