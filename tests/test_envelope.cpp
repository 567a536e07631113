/*
 * Checks the envelope's coefficients and its state machine: idle, attack, decay, sustain and
 * release, with a level from 0 to 128 and an output of level times gain. make() initialises an
 * Envelope and then loads six parameters; the tests drive it with noteOn() and tick(), whose
 * second argument is the gate. Some tests write state, level or decayFactor straight into the
 * struct to reach a case without playing up to it. Each test creates its NumericModeGuard before
 * any coefficient is computed, and many results are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "units/envelope.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// Callers fill this with positional braces, so reordering the fields would silently change every
// test. The defaults hold the sustain level (slope 64 gives factor 1) and leave the level unscaled
// (128 / 128 = 1).
struct EnvParams {
    float attack = 64, decay = 64, sustain = 64, sustainSlope = 64, release = 64, amplitude = 128;
};

Envelope make(const EnvParams& p) {
    Envelope env{};
    init(env);
    const float params[6] = {p.attack, p.decay, p.sustain, p.sustainSlope, p.release, p.amplitude};
    setParams(env, params);
    return env;
}

// Ticks until the state changes (at most `limit` ticks); returns the count.
int ticksUntilLeaving(Envelope& env, int32_t gate, int limit = 100000) {
    const int32_t state = env.state;
    // The count includes the tick that changes the state, so an attack that finishes at once
    // returns 1. A result of -1 means the limit ran out first.
    for (int n = 1; n <= limit; ++n) {
        tick(env, gate);
        if (env.state != state) return n;
    }
    return -1;
}

}  // namespace

TEST(Envelope, CoefficientTable) {
    NumericModeGuard guard;
    struct Row {
        float value, attackStep, factor, sustainFactor;
        float tolerance;  // relative, for the values quoted with fewer digits
        int attackFrames;
    };
    // The rows fit attackStep = 128 * 2^(-11 * value / 128) and factor = 1 - 2^(-10 * value /
    // 128): at 64 these give 2^1.5 = 2.828 and 1 - 1/32 = 0.96875. The sustain factor is
    // exponential around 64, so the entries for 0 and 128 are reciprocals.
    const Row rows[] = {
        {0, 128.0f, 0.0f, 0.9176399f, 1e-6f, 1},
        {32, 19.027f, 0.8232233f, 0.9579352f, 1e-4f, 7},
        {64, 2.8284271f, 0.96875f, 1.0f, 1e-6f, 46},
        {96, 0.4204482f, 0.9944757f, 1.0439119f, 1e-6f, 305},
        {127, 0.0663361f, 0.9989691f, 1.0882896f, 1e-5f, 1930},
        {128, 0.0625f, 0.9990234f, 1.0897521f, 1e-6f, 2048},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        Envelope env = make({r.value, r.value, 10, r.value, r.value, r.value});
        EXPECT_NEAR(env.attackStep, r.attackStep, r.attackStep * r.tolerance);
        EXPECT_NEAR(env.decayFactor, r.factor, 1e-7f);
        EXPECT_EQ(env.releaseFactor, env.decayFactor);
        EXPECT_NEAR(env.sustainFactor, r.sustainFactor, 1e-7f);
        EXPECT_EQ(env.sustainLevel, 10.0f);
        EXPECT_EQ(env.gain, r.value / 128.0f);
        noteOn(env);
        // The tick count is 128 / attackStep rounded up, for example 128 / 2.828 = 45.25, so 46
        // ticks. The last step overshoots, which is why the level must then be exactly 128.
        EXPECT_EQ(ticksUntilLeaving(env, 1), r.attackFrames);
        EXPECT_EQ(env.level, 128.0f);
    }
    EXPECT_EQ(make({}).sustainFactor, 1.0f);  // slope 64 holds exactly
}

// Every cell of the state table, from a level of 50 with sustain at 20.
TEST(Envelope, TickTable) {
    NumericModeGuard guard;
    struct Case {
        int32_t state, gate;
        float level;  // before the tick
        int32_t nextState;
        float nextLevel;
    };
    // attack step 2.8284271, decay and release factor 0.96875, sustain
    // factor 1.0439119 (slope 96), sustain level 20
    const float step = 2.8284271f, fall = 0.96875f, grow = 1.0439119f;
    // Limits apply in the same tick as the step. 126 + 2.83 passes 128 and is clamped as decay
    // begins; 20.5 * 0.96875 = 19.86 falls below sustain and is set to 20; 125 * 1.044 = 130.5 is
    // clamped but stays in sustain. In the last row 0.000125 * 0.96875 = 0.000121 drops below
    // 2^-13 (0.000122), which ends the release.
    const Case cases[] = {
        {kEnvIdle, 1, 0.0f, kEnvAttack, step},
        {kEnvIdle, 0, 50.0f, kEnvIdle, 0.0f},
        {kEnvAttack, 1, 50.0f, kEnvAttack, 50.0f + step},
        {kEnvAttack, 1, 126.0f, kEnvDecay, 128.0f},
        {kEnvAttack, 0, 50.0f, kEnvRelease, 50.0f * fall},
        {kEnvDecay, 1, 50.0f, kEnvDecay, 50.0f * fall},
        {kEnvDecay, 1, 20.5f, kEnvSustain, 20.0f},
        {kEnvDecay, 0, 50.0f, kEnvRelease, 50.0f * fall},
        {kEnvSustain, 1, 50.0f, kEnvSustain, 50.0f * grow},
        {kEnvSustain, 1, 125.0f, kEnvSustain, 128.0f},
        {kEnvSustain, 0, 50.0f, kEnvRelease, 50.0f * fall},
        {kEnvRelease, 1, 50.0f, kEnvAttack, 50.0f + step},
        {kEnvRelease, 0, 50.0f, kEnvRelease, 50.0f * fall},
        {kEnvRelease, 0, 0.000125f, kEnvIdle, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << c.state << " gate " << c.gate << " level " << c.level);
        // Amplitude 64 gives a gain of 0.5, the factor in the check of env.out below.
        Envelope env = make({64, 64, 20, 96, 64, 64});
        env.state = c.state;
        env.level = c.level;
        tick(env, c.gate);
        EXPECT_EQ(env.state, c.nextState);
        EXPECT_EQ(env.level, c.nextLevel);
        EXPECT_EQ(env.out, c.nextLevel * 0.5f);
    }
}

TEST(Envelope, SustainFadesToIdleWhileHeldAndRestarts) {
    NumericModeGuard guard;
    Envelope env = make({0, 0, 1, 0, 64, 128});
    env.state = kEnvSustain;
    env.level = 1.0f;
    const int frames = ticksUntilLeaving(env, 1);
    EXPECT_EQ(env.state, kEnvIdle);
    EXPECT_EQ(env.level, 0.0f);
    EXPECT_GT(frames, 100);  // 0.9176399^n falls below 2^-13 after 105 frames
    EXPECT_LT(frames, 110);
    // Attack 0 means a step of 128, so this single tick passes through attack and already ends in
    // decay.
    tick(env, 1);  // the held gate starts a new attack from 0
    EXPECT_EQ(env.state, kEnvDecay);
    EXPECT_EQ(env.level, 128.0f);
}

TEST(Envelope, EdgeParameters) {
    NumericModeGuard guard;
    {
        SCOPED_TRACE("attack 0: full level in the first tick");
        Envelope env = make({0, 64, 64, 64, 64, 64});
        noteOn(env);
        tick(env, 1);
        EXPECT_EQ(env.state, kEnvDecay);
        EXPECT_EQ(env.out, 64.0f);
    }
    {
        SCOPED_TRACE("decay 0: straight to sustain");
        // Decay 0 has factor 0, so the second tick computes level 0, which is below sustain and is
        // raised to 30.
        Envelope env = make({0, 0, 30, 64, 64, 128});
        noteOn(env);
        tick(env, 1);
        tick(env, 1);
        EXPECT_EQ(env.state, kEnvSustain);
        EXPECT_EQ(env.level, 30.0f);
    }
    {
        SCOPED_TRACE("sustain 128: decay ends at once");
        // The first decay step gives 128 * 0.96875 = 124, already under the sustain level, so the
        // level is put back to 128.
        Envelope env = make({0, 64, 128, 64, 64, 128});
        noteOn(env);
        tick(env, 1);
        tick(env, 1);
        EXPECT_EQ(env.state, kEnvSustain);
        EXPECT_EQ(env.level, 128.0f);
    }
    {
        SCOPED_TRACE("release 0: idle in the tick that sees the gate drop");
        // Release factor 0 takes the level to 0 in the tick that enters release, so idle follows
        // without a further tick.
        Envelope env = make({0, 64, 64, 64, 0, 128});
        noteOn(env);
        tick(env, 1);
        tick(env, 0);
        EXPECT_EQ(env.state, kEnvIdle);
        EXPECT_EQ(env.level, 0.0f);
        EXPECT_EQ(env.out, 0.0f);
    }
    {
        SCOPED_TRACE("amplitude 0: silent, contour runs");
        Envelope env = make({0, 64, 64, 64, 64, 0});
        noteOn(env);
        tick(env, 1);
        EXPECT_EQ(env.level, 128.0f);
        EXPECT_EQ(env.out, 0.0f);
        EXPECT_GT(ticksUntilLeaving(env, 0, 10) + ticksUntilLeaving(env, 0), 0);
        EXPECT_EQ(env.state, kEnvIdle);
    }
}

TEST(Envelope, NoteOnInReleaseRisesFromTheLevel) {
    NumericModeGuard guard;
    Envelope env = make({64, 64, 64, 64, 96, 128});
    noteOn(env);
    // The attack takes 46 ticks, leaving 14 of decay down to about 82. The ten release ticks below
    // then end near 78, well clear of idle.
    for (int i = 0; i < 60; ++i) tick(env, 1);
    for (int i = 0; i < 10; ++i) tick(env, 0);
    ASSERT_EQ(env.state, kEnvRelease);
    const float level = env.level;
    ASSERT_GT(level, 10.0f);
    noteOn(env);
    EXPECT_EQ(env.state, kEnvAttack);
    // noteOn() changes the state but not the level; the first attack step comes with the next
    // tick.
    EXPECT_EQ(env.level, level);
    tick(env, 1);
    EXPECT_EQ(env.level, level + env.attackStep);
}

// With sustain 0 the decay ends only on an exact 0, which gradual underflow
// reaches only for factors up to 0.5; above that the level gets stuck on a
// subnormal value and the envelope stays in decay while the gate is held.
TEST(Envelope, DecayToSustainZeroWithSubnormals) {
    NumericModeGuard guard;
    struct Case {
        float decay;
        float factor;  // replaces the decay factor when nonzero
        bool reachesZero;
    };
    // Factors up to 0.5 round half of the smallest subnormal to even, which is 0; 0.50000006
    // rounds it back up to itself. Decay 12 gives about 0.478 and decay 13 about 0.505, so the
    // border lies between them. Flushing subnormals to zero would make every case reach 0.
    const Case cases[] = {
        {0, 0, true},   {6, 0, true},   {12, 0, true},   {0, 0.5f, true}, {0, 0.50000006f, false},
        {13, 0, false}, {64, 0, false}, {128, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.decay << " " << c.factor);
        Envelope env = make({0, c.decay, 0, 64, 64, 128});
        if (c.factor != 0.0f) env.decayFactor = c.factor;
        noteOn(env);
        tick(env, 1);
        ASSERT_EQ(env.state, kEnvDecay);
        // The slowest case, decay 128 with factor 1 - 1/1024, needs roughly 104000 ticks to get
        // stuck, so the bound leaves room.
        for (int i = 0; i < 200000 && env.state == kEnvDecay; ++i) tick(env, 1);
        if (c.reachesZero) {
            EXPECT_EQ(env.state, kEnvSustain);
            EXPECT_EQ(env.level, 0.0f);
            tick(env, 1);
            EXPECT_EQ(env.state, kEnvIdle);
        } else {
            EXPECT_EQ(env.state, kEnvDecay);
            EXPECT_GT(env.level, 0.0f);
            EXPECT_LT(env.level, 1e-37f);  // subnormal, and no longer changing
            const float stuck = env.level;
            tick(env, 1);
            EXPECT_EQ(env.level, stuck);
            // The stuck level is far below 2^-13, so the first release tick goes straight to idle.
            tick(env, 0);
            EXPECT_EQ(env.state, kEnvIdle);
        }
    }
}
