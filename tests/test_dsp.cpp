/*
 * Pins down the numeric helpers the units are built on: exponentials, phase conversion, random
 * numbers, rounding, the floating-point control word and seed derivation. Most expectations are
 * exact, because a result that differs in its last bit would change the sound built on it. The
 * helpers are called directly with plain values; the rounding and control-word tests add a
 * NumericModeGuard, which sets the mode for its scope and puts the caller's back when it ends.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>

#include "units/dsp.h"
#include "units/numeric_mode.h"
#include "units/seed_source.h"

using namespace viradaz;

TEST(Dsp, Pow2AndCalcFreq) {
    EXPECT_EQ(pow2(0.0f), 1.0f);
    EXPECT_EQ(pow2(-10.0f), 1.0f / 1024.0f);
    EXPECT_EQ(pow2(0.5f), 1.4142135f);
    EXPECT_EQ(calcFreq(0.0f), 0.0009765625f);
    EXPECT_EQ(calcFreq(0.25f), 0.0055242716f);
    EXPECT_EQ(calcFreq(0.5f), 0.03125f);
    EXPECT_EQ(calcFreq(1.0f), 1.0f);
    EXPECT_NEAR(calcFreq(1.3f), 8.0f, 1e-5f);
    EXPECT_TRUE(std::isinf(pow2(200.0f)));
}

TEST(Dsp, Power) {
    EXPECT_EQ(power(0.9663846f, 1.0f), 0.9663846f);
    // The exponent comes to about -202, below the smallest subnormal at 2^-149, so the result is
    // exactly 0.
    EXPECT_EQ(power(0.9663846f, 4096.0f), 0.0f);
    EXPECT_NEAR(power(0.9942601f, 4096.0f), 5.8e-11f, 0.1e-11f);
    EXPECT_EQ(power(2.0f, 10.0f), 1024.0f);
    // The product exponent * log2(base) is rounded to float before 2^x: with
    // the product kept in double this comes out one unit lower (0x3DE593E4).
    EXPECT_EQ(std::bit_cast<uint32_t>(power(0.9663846f, 64.0f)), 0x3DE593E5u);
}

TEST(Dsp, PhaseConversions) {
    EXPECT_EQ(phaseToFloat(0), 1.0f);
    EXPECT_EQ(phaseToFloat(0x80000000u), 1.5f);
    EXPECT_EQ(phaseToFloat(0xFFFFFFFFu), 2.0f - std::ldexp(1.0f, -23));
    // Only the upper 23 bits fit the mantissa of a float in [1, 2). The two phases differ in the
    // low nine bits alone, so they convert alike.
    EXPECT_EQ(phaseToFloat(0x12345600u), phaseToFloat(0x123457FFu));
    EXPECT_EQ(fractionToPhase(0.5f), 0x80000000u);
    EXPECT_EQ(fractionToPhase(127.0f / 128.0f), 0xFE000000u);
    // A full turn is 2^32, which wraps to phase 0.
    EXPECT_EQ(fractionToPhase(1.0f), 0u);
}

TEST(Dsp, Random) {
    uint32_t s = 0;
    // From state 0 the multiplier has no effect and only the increment is left. Its low 16 bits,
    // 2531011 - 38 * 65536 = 40643, feed both float conversions.
    EXPECT_EQ(nextRandom(s), 2531011u);
    EXPECT_EQ(s & 0xFFFFu, 40643u);
    EXPECT_EQ(noiseFromState(s), 40643.0f / 32768.0f - 1.0f);
    EXPECT_EQ(unipolarFromState(s), 40643.0f / 65536.0f);
    // The low 16 bits repeat with period 65536.
    uint32_t a = 12345, b = 12345;
    for (int i = 0; i < 65536; ++i) nextRandom(b);
    EXPECT_EQ(a & 0xFFFFu, b & 0xFFFFu);
}

TEST(Dsp, ToInt32) {
    NumericModeGuard guard;
    struct Case {
        float in;
        int32_t out;
    } cases[] = {
        {2.5f, 2},
        {3.5f, 4},
        {-2.5f, -2},
        {0.5f, 0},
        {1.5f, 2},
        {2147483648.0f, INT32_MIN},
        {-3000000000.0f, INT32_MIN},
        {std::nanf(""), INT32_MIN},
        {-2147483648.0f, INT32_MIN},
        {2147483520.0f, 2147483520},
        {INFINITY, INT32_MIN},
    };
    // Ties go to the even neighbour, and NaN or anything outside the int32 range gives INT32_MIN.
    // 2147483520 is the largest float below 2^31, so it still converts; -2^31 is in range and
    // equals the overflow result.
    for (const Case& c : cases) EXPECT_EQ(toInt32(c.in), c.out) << c.in;
}

TEST(NumericMode, InstallsAndRestores) {
    uint32_t before = currentControlWord();
#if defined(__x86_64__)
    // A caller with FTZ/DAZ, round-up and an unmasked exception.
    uint32_t caller = (before & ~0x7FC0u) | 0x8040u | 0x4000u | (0x1F80u & ~0x0200u);
    _mm_setcsr(caller);
    {
        NumericModeGuard guard;
        uint32_t inside = currentControlWord();
        EXPECT_EQ(inside & 0x6000u, 0u);       // nearest
        EXPECT_EQ(inside & 0x1F80u, 0x1F80u);  // all masked
        EXPECT_EQ(inside & 0x8040u, 0u);       // subnormals kept
        // The volatile variables keep the multiplication at run time, where the installed mode
        // applies. The product, about 1e-40, is subnormal and would turn into 0 with flushing on.
        volatile float tiny = 1e-38f;
        volatile float sub = tiny * 0.01f;
        EXPECT_GT(sub, 0.0f);
        EXPECT_EQ(toInt32(2.5f), 2);
    }
    // The low six bits are sticky exception flags that arithmetic inside the scope may raise, so
    // only the control bits are compared.
    EXPECT_EQ(currentControlWord() & 0xFFC0u, caller & 0xFFC0u);
    _mm_setcsr(before);
#endif
    EXPECT_EQ(currentControlWord(), before);
}

TEST(SeedSource, DeterministicRule) {
    SeedSource s{true, 0x12345678u};
    // With both numbers 0 the value mixed in is 0, so the base seed comes back unchanged.
    EXPECT_EQ(seedFor(s, 0, 0), 0x12345678u);
    EXPECT_EQ(seedFor(s, 3, kSeedLfo2), 0x12345678u ^ (19u * 0x9E3779B9u));
    SeedSource free{};
    // Free-running seeds differ between draws.
    EXPECT_NE(seedFor(free, 0, 0), seedFor(free, 0, 0));
}
