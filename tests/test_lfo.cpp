/*
 * Checks the LFO frame by frame against values worked out by hand. A cycle spans the whole 32-bit
 * phase, so wrapping is plain unsigned overflow. Each tick puts out the shape at the current
 * phase, scaled by the amplitude, and then advances the phase by the rate. Tests build an Lfo
 * through make, then call noteOn and tick in the order under test and compare the output or the
 * state left behind. A NumericModeGuard stays in scope throughout each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "units/dsp.h"
#include "units/lfo.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// The defaults give a free-running ramp of 64 ticks per cycle. Callers initialise by position, so
// the field order matters.
struct LfoParams {
    float mode = 0, keySync = 0, envMode = 0, rate = 64, startPhase = 0, amplitude = 128;
};

Lfo make(const LfoParams& p, uint32_t seed = 1) {
    Lfo lfo{};
    init(lfo, seed);
    // setParams takes its values by position, so this order has to match the one it reads.
    const float params[6] = {p.mode, p.keySync, p.envMode, p.rate, p.startPhase, p.amplitude};
    setParams(lfo, params);
    return lfo;
}

// The shape value (out with amplitude 1) at `phase`.
float valueAt(float mode, uint32_t phase) {
    Lfo lfo = make({mode, 0, 0, 64, 0, 1});
    lfo.phase = phase;
    tick(lfo);
    return lfo.out;
}

// The ramp's value at phase 0xFFFFFFFF. It lies 2^-23 below 1, twice as far as the nearest float
// below 1.
constexpr float kTop = 1.0f - 0x1p-23f;

}  // namespace

TEST(Lfo, ParameterMappings) {
    NumericModeGuard guard;
    struct Row {
        float value;
        uint32_t rate, startPhase;
    };
    // The rate is 2^(21 + 10 * value / 128): 0 gives 2^21 or 2048 ticks a cycle, 64 gives 2^26 or
    // 64 ticks, 128 gives 2^31 or two. The start phase is value * 2^25, so 128 reaches 2^32 and
    // wraps to 0.
    const Row rows[] = {
        {0, 0x200000u, 0},
        {32, 0xB504F3u, 0x40000000u},
        {64, 0x4000000u, 0x80000000u},
        {96, 0x16A09E60u, 0xC0000000u},
        {127, 0x7940BB80u, 0xFE000000u},
        {128, 0x80000000u, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        const Lfo lfo = make({r.value, r.value, r.value, r.value, r.value, r.value});
        EXPECT_EQ(lfo.rate, r.rate);
        EXPECT_EQ(lfo.startPhase, r.startPhase);
        EXPECT_EQ(lfo.amplitude, r.value);
        // The mode is stored unreduced, 127 included; folding it onto a shape shows only in the
        // output.
        EXPECT_EQ(lfo.mode, static_cast<int32_t>(r.value));
    }
    // Switches round to nearest, ties to even.
    struct Switch {
        float value;
        int32_t converted;
    };
    for (const Switch s : {Switch{0.5f, 0}, Switch{1.5f, 2}, Switch{0.6f, 1}, Switch{2.5f, 2}}) {
        SCOPED_TRACE(s.value);
        const Lfo lfo = make({0, s.value, s.value, 64, 0, 128});
        EXPECT_EQ(lfo.keySync, s.converted);
        EXPECT_EQ(lfo.envMode, s.converted);
    }
}

TEST(Lfo, Shapes) {
    NumericModeGuard guard;
    struct Case {
        float mode;
        float at0, atQuarter, atHalf, atThreeQuarters,
            atEnd;  // at phase 0, 1/4, 1/2, 3/4, 0xFFFFFFFF
    };
    const float sineEnd = 0.4999996f;
    // Mode 4 is left out because its output depends on the seed, not on the phase alone.
    const Case cases[] = {
        {0, 0, 0.25f, 0.5f, 0.75f, kTop},
        {1, 0, 0.5f, kTop, 0.5f - 0x1p-23f, 0},
        {2, 0, 0, kTop, kTop, kTop},
        {3, 0.5f, 1, 0.5f, 0, sineEnd},
        {5, 0, 0.25f, 0.5f, 0.75f, kTop},  // 5 to 7 and 8 act as the ramp
        {7, 0, 0.25f, 0.5f, 0.75f, kTop},
        {8, 0, 0.25f, 0.5f, 0.75f, kTop},
        {9, 0, 0.5f, kTop, 0.5f - 0x1p-23f, 0},  // 9 acts as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The tolerance is below 2^-23 (about 1.19e-7), so an output of exactly 1 would fail where
        // kTop is expected.
        EXPECT_NEAR(valueAt(c.mode, 0), c.at0, 1e-7f);
        EXPECT_NEAR(valueAt(c.mode, 0x40000000u), c.atQuarter, 1e-7f);
        EXPECT_NEAR(valueAt(c.mode, 0x80000000u), c.atHalf, 1e-7f);
        EXPECT_NEAR(valueAt(c.mode, 0xC0000000u), c.atThreeQuarters, 1e-7f);
        EXPECT_NEAR(valueAt(c.mode, 0xFFFFFFFFu), c.atEnd, 1e-7f);
    }
    EXPECT_GT(valueAt(3, 0x01000000u), 0.5f);  // the sine rises from 0.5
}

TEST(Lfo, RampAtRateZeroClimbsAndWraps) {
    NumericModeGuard guard;
    Lfo lfo = make({0, 0, 0, 0, 0, 64});
    for (int i = 0; i < 2048; ++i) {
        tick(lfo);
        // Exact comparison works because the phase is i * 2^21 and each expected value, i / 32, is
        // exact in a float.
        ASSERT_EQ(lfo.out, 64.0f * float(i) / 2048.0f) << i;
    }
    tick(lfo);
    EXPECT_EQ(lfo.out, 0.0f);
}

TEST(Lfo, KeySync) {
    NumericModeGuard guard;
    Lfo synced = make({0, 1, 0, 64, 64, 100});
    for (int note = 0; note < 3; ++note) {
        // A different number of ticks before each note puts the phase somewhere else each time,
        // yet the output must return to half of 100.
        for (int i = 0; i < 10 + note; ++i) tick(synced);
        noteOn(synced);
        tick(synced);
        EXPECT_EQ(synced.out, 50.0f);
    }
    // Without key sync notes continue the cycle.
    Lfo free = make({0, 0, 0, 64, 64, 100});
    for (int i = 0; i < 10; ++i) tick(free);
    const Lfo before = free;
    noteOn(free);
    EXPECT_EQ(free.phase, before.phase);
    EXPECT_EQ(free.lastPhase, before.lastPhase);
}

TEST(Lfo, EnvelopeModeFreezesAtTheEndOfTheCycle) {
    NumericModeGuard guard;
    struct Case {
        float mode;
        float frozen;  // times amplitude
    };
    for (const Case c : {Case{0, kTop}, Case{1, 0}, Case{2, kTop}, Case{3, 0.4999996f}}) {
        SCOPED_TRACE(c.mode);
        Lfo lfo = make({c.mode, 1, 1, 64, 0, 128});
        // The second pass shows that a key-synced note releases the freeze and runs a full new
        // cycle.
        for (int note = 0; note < 2; ++note) {
            noteOn(lfo);
            for (int i = 0; i < 64; ++i) {
                tick(lfo);
                if (c.mode == 0) {
                    ASSERT_EQ(lfo.out, 2.0f * float(i)) << i;
                }
            }
            for (int i = 0; i < 100; ++i) {
                tick(lfo);
                ASSERT_NEAR(lfo.out, c.frozen * 128.0f, 1e-5f);
            }
            // The phase itself is pinned at its last value, so the frozen output is the shape's
            // end value.
            EXPECT_EQ(lfo.phase, 0xFFFFFFFFu);
        }
    }
    // Without key sync it runs one cycle and then holds for good.
    Lfo once = make({0, 0, 1, 128, 0, 1});
    for (int i = 0; i < 10; ++i) tick(once), noteOn(once);
    EXPECT_EQ(once.out, kTop);
}

TEST(Lfo, SampleAndHoldDrawsAtWrapsOnly) {
    NumericModeGuard guard;
    // Rate 96: 0x16A09E60 per frame, a wrap every 11 or 12 frames.
    Lfo lfo = make({4, 0, 0, 96, 0, 1}, 777);
    uint32_t state = 777;
    uint32_t phase = 0, last = 0;
    int draws = 0;
    for (int i = 0; i < 1000; ++i) {
        // Mirrors the LFO's wrap test, which comes before the output: a phase below the previous
        // one means a new draw. Frames 0 to 11 therefore still give the seed's own value, 777 /
        // 65536, and the first draw falls on frame 12.
        if (phase < last) nextRandom(state), ++draws;
        last = phase;
        tick(lfo);
        ASSERT_EQ(lfo.out, float(state & 0xFFFF) / 65536.0f) << i;
        phase += 0x16A09E60u;
    }
    EXPECT_EQ(draws, 88);
    // A key-synced note draws at its first tick; 12 acts as 4.
    Lfo synced = make({12, 1, 0, 0, 32, 1}, 777);
    tick(synced);
    EXPECT_EQ(synced.seed, 777u);
    noteOn(synced);
    tick(synced);
    uint32_t s = 777;
    EXPECT_EQ(synced.seed, nextRandom(s));
    // A further tick without a note must leave the seed alone, so one note costs one draw.
    tick(synced);
    EXPECT_EQ(synced.seed, s);
}

TEST(Lfo, SampleAndHoldRepeatsAfter65536Draws) {
    NumericModeGuard guard;
    Lfo lfo = make({4, 0, 0, 128, 0, 1}, 4242);  // a wrap every other frame
    std::vector<float> first;
    // Even frames see phase 0, where a new value appears. The output uses only the low 16 bits of
    // the state, and those must come round again after 65536 draws.
    for (int i = 0; i < 2 * 65536; ++i) {
        tick(lfo);
        if (i % 2 == 0) first.push_back(lfo.out);
    }
    for (int i = 0; i < 2 * 65536; ++i) {
        tick(lfo);
        if (i % 2 == 0) {
            ASSERT_EQ(lfo.out, first[size_t(i / 2)]) << i;
        }
    }
}

TEST(Lfo, AmplitudeZeroStillAdvances) {
    NumericModeGuard guard;
    Lfo lfo = make({4, 0, 0, 128, 0, 0}, 5);
    for (int i = 0; i < 5; ++i) {
        tick(lfo);
        EXPECT_EQ(lfo.out, 0.0f);
    }
    // Five steps of 2^31 leave 2^31 after wrapping; the wraps on the way must also have changed
    // the seed.
    EXPECT_EQ(lfo.phase, 0x80000000u);
    EXPECT_NE(lfo.seed, 5u);
}
