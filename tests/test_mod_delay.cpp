#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "effects/mod_delay.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// A ModDelay with its own lines of n slots, as the engine would give it.
struct Line {
    std::vector<float> left, right;
    ModDelay d{};

    Line(uint32_t n, std::vector<float> params) : left(n, 1.0f), right(n, 1.0f) {
        d.lineLeft = left.data();
        d.lineRight = right.data();
        d.lineMask = static_cast<int32_t>(n - 1);
        init(d);
        setParams(d, params.data());
    }
};

// mix, feedback, lengthLeft, lengthRight, rate, depth, stereoPhase
std::vector<float> params(float mix, float feedback, float length, float depth = 0.0f,
                          float rate = 0.0f, float stereoPhase = 64.0f) {
    return {mix, feedback, length, length, rate, depth, stereoPhase};
}

// Feeds an impulse of 1.0 into both channels and renders `n` pairs in blocks.
std::vector<float> impulseResponse(ModDelay& d, uint32_t n, uint32_t block = 256) {
    std::vector<float> buf(2 * n, 0.0f);
    buf[0] = buf[1] = 1.0f;
    for (uint32_t i = 0; i < n; i += block)
        renderInPlace(d, buf.data() + 2 * i, std::min(block, n - i));
    return buf;
}

// The sample indices at which one channel is non-zero.
std::vector<uint32_t> nonZero(const std::vector<float>& buf, int ch) {
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < buf.size() / 2; ++i)
        if (buf[2 * i + ch] != 0.0f) at.push_back(i);
    return at;
}

}  // namespace

TEST(ModDelay, ImpulseComesBackOnceAfterTheBaseDelay) {
    NumericModeGuard guard;
    struct Case {
        uint32_t slots;
        float length;
        uint32_t right, left;  // delays in samples
    };
    const Case cases[] = {
        {2048, 16.0f, 128, 127},     // strip echo
        {2048, 0.0f, 2048, 2047},    // base delay 0 reaches the oldest slot
        {2048, 0.125f, 1, 2048},     // base delay 1
        {32768, 16.0f, 3968, 3967},  // global delay: 248 slots per step
        {32768, 0.0f, 32768, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, length " << c.length);
        Line line(c.slots, params(128.0f, 64.0f, c.length));
        const auto out = impulseResponse(line.d, c.slots + 300, 100);
        EXPECT_EQ(nonZero(out, 1), std::vector<uint32_t>{c.right});
        EXPECT_EQ(nonZero(out, 0), std::vector<uint32_t>{c.left});
        EXPECT_EQ(out[2 * c.right + 1], 1.0f);
        EXPECT_EQ(out[2 * c.left], 1.0f);
    }
}

TEST(ModDelay, ParameterMapping) {
    struct Case {
        std::vector<float> p;
        float wet, dry, feedback;
        int32_t delayLeft;
        uint32_t phaseStep;
        int32_t modDepth;
        uint32_t phaseOffset;
    };
    const Case cases[] = {
        // The ties 1973915.5 and 511.5 round to even.
        {{128, 64, 16, 16, 128, 64, 64}, 1.0f, 0.0f, 0.0f, 128, 1973916, 512, 0},
        {{0, 0, 128, 0, 0, 128, 0}, -1.0f, 0.0f, -1.0f, 1024, 1928, 1023, 0x80000000u},
        {{96, 128, 1, 0, 64, 1, 128}, 0.5f, 0.5f, 1.0f, 8, 61685, 8, 0x80000000u},
        // Bytes above 128 reach the global delay: feedback is held at +1.
        {{64, 255, 0, 0, 0, 0, 96}, 0.0f, 1.0f, 1.0f, 0, 1928, 0, 0x40000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p[0] << " " << c.p[1] << " " << c.p[2]);
        NumericModeGuard guard;
        Line line(2048, c.p);
        EXPECT_EQ(line.d.wetGain, c.wet);
        EXPECT_EQ(line.d.dryGain, c.dry);
        EXPECT_EQ(line.d.feedbackGain, c.feedback);
        EXPECT_EQ(line.d.delayLeft, c.delayLeft);
        EXPECT_EQ(line.d.phaseStep, c.phaseStep);
        EXPECT_EQ(line.d.modDepth, c.modDepth);
        EXPECT_EQ(line.d.phaseOffset, c.phaseOffset);
    }
}

TEST(ModDelay, MixWeighsDryAndWet) {
    NumericModeGuard guard;
    // Length 1 (8 slots, the left tap 7 samples back) keeps input and echo apart.
    struct Case {
        float mix, dryAt0, wetAt7;
    };
    for (const Case c : {Case{0.0f, 0.0f, -1.0f}, Case{96.0f, 0.5f, 0.5f}, Case{128.0f, 0.0f, 1.0f},
                         Case{32.0f, 0.5f, -0.5f}}) {
        SCOPED_TRACE(c.mix);
        Line line(2048, params(c.mix, 64.0f, 1.0f));
        const auto out = impulseResponse(line.d, 16);
        EXPECT_EQ(out[0], c.dryAt0);
        EXPECT_EQ(out[2 * 7], c.wetAt7);
    }
}

TEST(ModDelay, FeedbackRecirculatesWithItsSign) {
    NumericModeGuard guard;
    for (float fb : {0.0f, 128.0f}) {
        SCOPED_TRACE(fb);
        Line line(2048, params(128.0f, fb, 16.0f));
        const auto out = impulseResponse(line.d, 128 * 5 + 1);
        const float sign = fb == 0.0f ? -1.0f : 1.0f;
        for (uint32_t k = 1; k <= 5; ++k) EXPECT_EQ(out[2 * 128 * k + 1], std::pow(sign, k - 1));
        EXPECT_EQ(nonZero(out, 1).size(), 5u);
    }
}

TEST(ModDelay, ModulatedTapInterpolates) {
    NumericModeGuard guard;
    // Depth 128 (1023 slots) with the phase held at a quarter cycle: the
    // triangle is at half depth, 511.5 slots, so each tap splits the impulse.
    Line line(2048, params(128.0f, 64.0f, 0.0f, 128.0f));
    line.d.phase = 0x40000000u;
    line.d.phaseStep = 0;
    const auto out = impulseResponse(line.d, 600);
    EXPECT_EQ(nonZero(out, 1), (std::vector<uint32_t>{511, 512}));
    EXPECT_EQ(out[2 * 511 + 1], 0.5f);
    EXPECT_EQ(out[2 * 512 + 1], 0.5f);
    EXPECT_EQ(nonZero(out, 0), (std::vector<uint32_t>{510, 511}));
    EXPECT_EQ(out[2 * 510], 0.5f);

    // A stereo phase of half a cycle puts the right tap at the other slope's
    // matching point (three quarters), the same depth.
    Line opposite(2048, params(128.0f, 64.0f, 0.0f, 128.0f, 0.0f, 0.0f));
    opposite.d.phase = 0x40000000u;
    opposite.d.phaseStep = 0;
    const auto out2 = impulseResponse(opposite.d, 600);
    EXPECT_EQ(nonZero(out2, 1), (std::vector<uint32_t>{511, 512}));
}

TEST(ModDelay, MixAtCentreFreezesEverything) {
    NumericModeGuard guard;
    Line line(2048, params(100.0f, 90.0f, 3.0f, 40.0f, 100.0f));
    impulseResponse(line.d, 300);
    const float centre[7] = {64.0f, 90.0f, 3.0f, 3.0f, 100.0f, 40.0f, 64.0f};
    setParams(line.d, centre);
    const ModDelay before = line.d;
    const auto leftBefore = line.left;

    std::vector<float> buf(2 * 256, 0.3f), dest(2 * 256, -0.7f);
    const auto bufBefore = buf;
    const auto destBefore = dest;
    renderInPlace(line.d, buf.data(), 256);
    renderSend(line.d, buf.data(), dest.data(), 256);
    EXPECT_EQ(buf, bufBefore);
    EXPECT_EQ(dest, destBefore);
    EXPECT_EQ(line.d.writeIndex, before.writeIndex);
    EXPECT_EQ(line.d.phase, before.phase);
    EXPECT_EQ(line.left, leftBefore);
}

TEST(ModDelay, SendAddsWetOnlyAndLeavesTheBus) {
    NumericModeGuard guard;
    const auto p = params(110.0f, 80.0f, 2.0f, 30.0f, 90.0f, 20.0f);
    Line inPlace(2048, p), send(2048, p);
    std::vector<float> bus(1000);
    for (uint32_t i = 0; i < bus.size(); ++i) bus[i] = std::sin(0.37f * float(i));
    const auto busBefore = bus;

    // The in-place form with both inputs equal to the bus, dry part removed,
    // is what the send form adds.
    const float dry = inPlace.d.dryGain;
    std::vector<float> stereoIn(2 * bus.size()), dest(2 * bus.size(), 0.25f);
    for (uint32_t i = 0; i < bus.size(); ++i) stereoIn[2 * i] = stereoIn[2 * i + 1] = bus[i];
    for (uint32_t i = 0; i < bus.size(); i += 200) {
        renderInPlace(inPlace.d, stereoIn.data() + 2 * i, 200);
        renderSend(send.d, bus.data() + i, dest.data() + 2 * i, 200);
    }
    EXPECT_EQ(bus, busBefore);
    for (uint32_t i = 0; i < 2 * bus.size(); ++i) {
        const float wet = stereoIn[i] - bus[i / 2] * dry;
        ASSERT_NEAR(dest[i] - 0.25f, wet, 1e-6f) << i;
    }
    EXPECT_EQ(inPlace.left, send.left);
    EXPECT_EQ(inPlace.right, send.right);
}

TEST(ModDelay, ExtremeParametersStayInsideTheLines) {
    NumericModeGuard guard;
    // Global-delay bytes up to 255 and a NaN: indices stay masked and the
    // output finite (run under the sanitizer build for the bounds).
    const std::vector<float> sets[] = {
        {255, 255, 255, 255, 255, 255, 255},
        {0, 0, 255, 0, 255, 255, 0},
        {200, 64, NAN, 128, 128, NAN, 64},
    };
    for (uint32_t slots : {2048u, 32768u}) {
        for (const auto& p : sets) {
            Line line(slots, p);
            std::vector<float> buf(2 * 256);
            for (int block = 0; block < 300; ++block) {
                for (uint32_t i = 0; i < buf.size(); ++i)
                    buf[i] = std::sin(0.1f * float(i + block));
                renderInPlace(line.d, buf.data(), 256);
            }
            for (float v : buf) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST(ModDelay, BlockSizeDoesNotChangeTheResult) {
    NumericModeGuard guard;
    const auto p = params(100.0f, 100.0f, 5.0f, 90.0f, 120.0f, 10.0f);
    Line a(2048, p), b(2048, p);
    std::vector<float> x(2 * 3000);
    for (uint32_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * float(i)) * float(i % 7);
    auto y = x;
    for (uint32_t i = 0; i < 3000; i += 256)
        renderInPlace(a.d, x.data() + 2 * i, std::min(256u, 3000 - i));
    for (uint32_t i = 0; i < 3000; i += 13)
        renderInPlace(b.d, y.data() + 2 * i, std::min(13u, 3000 - i));
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)));
    EXPECT_EQ(a.d.phase, 3000u * a.d.phaseStep);
}
