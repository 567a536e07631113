/*
 * Tests a stereo shelf filter: its coefficients, its gain at both ends of the spectrum, what
 * switching it off leaves untouched, and the separation of its channels. Buffers are interleaved
 * and rendered in place. The filter carries past inputs and outputs from one call to the next, so
 * runs to be compared start from fresh instances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "effects/boost_eq.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// Interleaved stereo buffer of `n` pairs from a per-sample generator.
template <typename F>
std::vector<float> stereo(uint32_t n, F gen) {
    std::vector<float> b(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        b[2 * i] = gen(i, 0);
        b[2 * i + 1] = gen(i, 1);
    }
    return b;
}

// The last block is cut to what remains: 300 pairs in blocks of 256 go as 256 and 44. A block of 0
// would never advance.
void renderBlocks(BoostEq& eq, std::vector<float>& buf, uint32_t block) {
    const uint32_t n = static_cast<uint32_t>(buf.size() / 2);
    for (uint32_t i = 0; i < n; i += block) render(eq, buf.data() + 2 * i, std::min(block, n - i));
}

BoostEq make(float boostGain) {
    BoostEq eq{};
    init(eq);
    setParams(eq, &boostGain);
    return eq;
}

}  // namespace

TEST(BoostEq, CoefficientsAtHalfBoost) {
    NumericModeGuard guard;
    const BoostEq eq = make(64.0f);
    EXPECT_EQ(eq.enabled, 64);
    EXPECT_NEAR(eq.a1, -1.9745862f, 2e-7f);
    EXPECT_NEAR(eq.a2, 0.974905f, 2e-7f);
    EXPECT_NEAR(eq.b0, 1.005277f, 2e-7f);
    EXPECT_NEAR(eq.b1, -1.9744267f, 2e-7f);
    EXPECT_NEAR(eq.b2, 0.9697874f, 2e-7f);
}

TEST(BoostEq, ShelfGainAtDcAndNyquist) {
    NumericModeGuard guard;
    struct Case {
        float boostGain;
        double dcGain;  // of the rounded coefficients
    };
    for (const Case c : {Case{128.0f, 4.0005}, Case{64.0f, 2.0004}}) {
        SCOPED_TRACE(c.boostGain);
        BoostEq dc = make(c.boostGain);
        // At DC the gain is the sum of the b terms over 1 + a1 + a2. For boost 64 that denominator
        // is only about 0.0003, so one float step in a1 (1.2e-7) already shifts the gain by some
        // 0.04 percent.
        const double b = double(dc.b0) + double(dc.b1) + double(dc.b2);
        EXPECT_NEAR(b / (1.0 + double(dc.a1) + double(dc.a2)), c.dcGain, 1e-4);
        // The single-precision recursion settles within 1e-3 of it.
        auto buf = stereo(4096, [](uint32_t, int) { return 0.25f; });
        renderBlocks(dc, buf, 256);
        EXPECT_NEAR(buf[2 * 4095] / 0.25f, c.dcGain, 1.5e-3);
        EXPECT_EQ(buf[2 * 4095], buf[2 * 4095 + 1]);

        BoostEq ny = make(c.boostGain);
        // The sign flips at each pair, which is the Nyquist frequency. Pair 4095 is odd, so its
        // input is negative, hence the fabs below.
        auto alt = stereo(4096, [](uint32_t i, int) { return (i & 1) ? -0.25f : 0.25f; });
        renderBlocks(ny, alt, 256);
        EXPECT_NEAR(std::fabs(alt[2 * 4095]) / 0.25f, 1.0f, 1e-3f);
    }
}

TEST(BoostEq, OffLeavesBufferAndStateAlone) {
    NumericModeGuard guard;
    for (float off : {0.0f, 0.5f}) {
        SCOPED_TRACE(off);
        BoostEq eq = make(100.0f);
        // Sounding input first, so that the history is not zero and clearing it would show.
        auto warm = stereo(300, [](uint32_t i, int ch) { return std::sin(0.01f * float(i + ch)); });
        renderBlocks(eq, warm, 256);
        const BoostEq before = eq;

        setParams(eq, &off);
        EXPECT_EQ(eq.enabled, 0);
        auto buf = stereo(256, [](uint32_t i, int ch) { return 0.001f * float(i) - float(ch); });
        const auto original = buf;
        render(eq, buf.data(), 256);
        EXPECT_EQ(0, std::memcmp(buf.data(), original.data(), buf.size() * sizeof(float)));
        EXPECT_EQ(eq.a1, before.a1);
        EXPECT_EQ(eq.b0, before.b0);
        EXPECT_EQ(eq.y1Left, before.y1Left);
        EXPECT_EQ(eq.x2Right, before.x2Right);
    }
}

TEST(BoostEq, ChannelsKeepSeparateHistoryAcrossBlocks) {
    NumericModeGuard guard;
    // With the right input silent, anything leaking over from the left would show in the right
    // history.
    auto input =
        stereo(1000, [](uint32_t i, int ch) { return ch ? 0.0f : std::sin(0.05f * float(i)); });
    BoostEq whole = make(90.0f);
    auto a = input;
    renderBlocks(whole, a, 256);
    EXPECT_EQ(whole.x1Right, 0.0f);
    EXPECT_EQ(whole.y1Right, 0.0f);
    EXPECT_EQ(whole.y2Right, 0.0f);

    BoostEq split = make(90.0f);
    auto b = input;
    // 1000 pairs make 142 blocks of 7 and one of 6.
    renderBlocks(split, b, 7);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}
