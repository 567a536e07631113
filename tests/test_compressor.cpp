/*
 * Tests the compressor through its output samples and its internal state: mode decoding, bypass,
 * lookahead delay, limiting, resets on a mode change, and the peak and RMS detectors. A test fills
 * a Params, gets a compressor from make and renders interleaved stereo in place. Gains, running
 * sums, the RMS window and the lookahead ring persist between render calls, so the order of
 * setParams and render matters. Several tests depend on whether the first setParams resets the
 * gains to 1 or leaves them at 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "effects/compressor.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// setParams receives these fields as one float array starting at mode, so their order and type are
// part of the interface: a field added in the middle would shift each one after it.
struct Params {
    float mode = 1, stereo = 0, autoGain = 0, lookahead = 0, threshold = 128, ratio = 0, attack = 0,
          release = 0, outputGain = 64;
    const float* data() const { return &mode; }
};

// A zeroed record, as the engine leaves it at start, with a first setParams.
std::unique_ptr<Compressor> make(const Params& p) {
    auto c = std::make_unique<Compressor>();
    init(*c);
    setParams(*c, p.data());
    return c;
}

std::vector<float> constant(uint32_t n, float left, float right) {
    std::vector<float> b(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        b[2 * i] = left;
        b[2 * i + 1] = right;
    }
    return b;
}

// Repeatable noise: the same seed gives the same samples. The shift keeps the top 24 bits with
// their sign, which a float holds exactly, and the factor 2^-23 maps them to -1 up to just below
// 1; the state 0x80000000 gives -1.
std::vector<float> noise(uint32_t n, uint32_t seed) {
    std::vector<float> b(2 * n);
    for (float& v : b) {
        seed = seed * 1664525u + 1013904223u;
        v = float(int32_t(seed) >> 8) * (1.0f / 8388608.0f);
    }
    return b;
}

void renderBlocks(Compressor& c, std::vector<float>& buf, uint32_t block = 256) {
    const uint32_t n = static_cast<uint32_t>(buf.size() / 2);
    for (uint32_t i = 0; i < n; i += block) render(c, buf.data() + 2 * i, std::min(block, n - i));
}

}  // namespace

TEST(Compressor, ModeBits) {
    NumericModeGuard guard;
    struct Case {
        float mode, stereo;
        int32_t bits;
    };
    // Each row agrees with ((mode - 1) & 5) | (stereo * 2). Mode 8 gives 7 & 5 = 5, mode 0 gives
    // -1 & 5 = 5, and stereo 2 sets bit 4 by itself.
    const Case cases[] = {{0, 0, 5}, {0, 1, 7}, {1, 0, 0}, {1, 1, 2}, {2, 0, 1},   {2, 1, 3},
                          {3, 0, 0}, {4, 0, 1}, {5, 0, 4}, {8, 0, 5}, {128, 0, 5}, {1, 2, 4}};
    for (const Case& k : cases) {
        Params p;
        p.mode = k.mode;
        p.stereo = k.stereo;
        EXPECT_EQ(make(p)->modeBits, k.bits) << k.mode << " " << k.stereo;
    }
}

TEST(Compressor, BypassIsBitExactWithoutDelay) {
    NumericModeGuard guard;
    Params p;
    p.mode = 0;
    // A lookahead that would delay the signal in the other modes; the indices staying at 0 show
    // that neither the ring nor the window advanced.
    p.lookahead = 50;
    auto c = make(p);
    auto buf = noise(700, 1);
    const auto original = buf;
    renderBlocks(*c, buf);
    EXPECT_EQ(0, std::memcmp(buf.data(), original.data(), buf.size() * sizeof(float)));
    EXPECT_EQ(c->lookaheadIndex, 0);
    EXPECT_EQ(c->windowIndex, 0);
}

TEST(Compressor, LookaheadDelaysByLastSlotPlusOne) {
    NumericModeGuard guard;
    // Peak independent resets the gains to 1; ratio 0 keeps them there, and
    // threshold 128 (T = 8) makes the ring's round trip exact.
    struct Case {
        float lookahead;
        uint32_t delay;
    };
    // The delay grows by about 44 pairs per unit, (5646 - 1) / 128 = 44.1, but stops growing at
    // the top: 255 gives 5700, not twice the value for 128.
    for (const Case k : {Case{0, 1}, Case{1, 45}, Case{128, 5646}, Case{255, 5700}}) {
        SCOPED_TRACE(k.lookahead);
        Params p;
        p.stereo = 1;
        p.lookahead = k.lookahead;
        auto c = make(p);
        EXPECT_EQ(c->gainLeft, 1.0f);
        std::vector<float> buf(2 * (k.delay + 10), 0.0f);
        // Different values left and right, so that swapped or mixed channels would show.
        buf[0] = 1.0f;
        buf[1] = -0.5f;
        renderBlocks(*c, buf, 100);
        for (uint32_t i = 0; i < buf.size() / 2; ++i) {
            ASSERT_EQ(buf[2 * i], i == k.delay ? 1.0f : 0.0f) << i;
            ASSERT_EQ(buf[2 * i + 1], i == k.delay ? -0.5f : 0.0f) << i;
        }
    }
}

TEST(Compressor, PeakLimiterHoldsTheThreshold) {
    NumericModeGuard guard;
    // threshold 89.6 is T = 1; mode 1 stereo 0 is the zero mode, so the first
    // setParams does not reset and the gains start at 0 — with release 0
    // they reach their target at the first sample.
    Params p;
    p.threshold = 89.6f;
    p.ratio = 128;
    p.lookahead = 1;
    auto c = make(p);
    EXPECT_NEAR(c->invThreshold, 1.0f, 1e-6f);
    EXPECT_EQ(c->gainLeft, 0.0f);

    // With T = 1 an input of 2.0 is twice the threshold, so the gain must settle at 0.5 and the
    // output at 1.0. The first 45 pairs out are the ring's initial zeros, the delay for lookahead
    // 1.
    auto loud = constant(300, 2.0f, 2.0f);
    renderBlocks(*c, loud);
    for (uint32_t i = 0; i < 45; ++i) ASSERT_EQ(loud[2 * i], 0.0f) << i;
    for (uint32_t i = 45; i < 300; ++i) {
        ASSERT_NEAR(loud[2 * i], 1.0f, 1e-5f) << i;
        ASSERT_EQ(loud[2 * i], loud[2 * i + 1]) << i;
    }

    // Below the threshold the signal passes unchanged (once the peak
    // follower has decayed below it), delayed.
    auto c2 = make(p);
    auto quiet = constant(300, 0.5f, 0.5f);
    renderBlocks(*c2, quiet);
    for (uint32_t i = 45; i < 300; ++i) ASSERT_NEAR(quiet[2 * i], 0.5f, 1e-6f) << i;
}

TEST(Compressor, FirstPeakLinkedSetupFadesIn) {
    NumericModeGuard guard;
    // Only the zero mode (peak, linked) skips the first reset.
    struct Case {
        float mode, stereo, gain;
    };
    // Mode 3 linked also decodes to bits 0, so it matches the zeroed record and sees no mode
    // change, just like mode 1.
    for (const Case k : {Case{1, 0, 0.0f}, Case{3, 0, 0.0f}, Case{1, 1, 1.0f}, Case{2, 0, 1.0f}}) {
        Params p;
        p.mode = k.mode;
        p.stereo = k.stereo;
        auto c = make(p);
        EXPECT_EQ(c->gainLeft, k.gain) << k.mode << " " << k.stereo;
        EXPECT_EQ(c->gainRight, k.gain) << k.mode << " " << k.stereo;
    }

    Params p;
    p.release = 64;  // coefficient 2^-8
    auto c = make(p);
    auto buf = constant(1000, 0.5f, 0.5f);
    renderBlocks(*c, buf);
    EXPECT_LT(buf[2 * 1], 0.01f);
    EXPECT_GT(buf[2 * 999], buf[2 * 500]);
    EXPECT_GT(buf[2 * 500], buf[2 * 100]);
    // The rising gain follows the release: it closes 1/256 of its distance to 1 per sample. After
    // 999 samples (255/256)^999, about 0.02, is still missing, so the output is near 0.49.
    EXPECT_NEAR(buf[2 * 999], 0.5f * (1.0f - std::pow(1.0f - 1.0f / 256.0f, 999.0f)), 1e-4f);
}

TEST(Compressor, ModeChangeResetsDetectorButNotTheRing) {
    NumericModeGuard guard;
    Params p;
    p.mode = 2;  // RMS linked
    p.threshold = 30;
    p.ratio = 100;
    p.attack = 20;
    p.release = 40;
    p.lookahead = 2;
    auto c = make(p);
    auto buf = noise(1000, 7);
    renderBlocks(*c, buf);
    // Sum and gain must have moved off their reset values first, or the checks after the mode
    // change would pass without a reset.
    ASSERT_NE(c->sumLeft, 0.0f);
    ASSERT_NE(c->gainLeft, 1.0f);
    const int32_t ringIndex = c->lookaheadIndex;
    const int32_t windowIndex = c->windowIndex;
    std::vector<float> ring(c->lookaheadRing, c->lookaheadRing + 2 * 89);

    p.mode = 1;
    p.stereo = 1;
    setParams(*c, p.data());
    EXPECT_EQ(c->lastModeBits, 2);
    EXPECT_EQ(c->gainLeft, 1.0f);
    EXPECT_EQ(c->gainRight, 1.0f);
    EXPECT_EQ(c->sumLeft, 0.0f);
    EXPECT_EQ(c->peakLeft, 0.0f);
    // The sum is a running total over the window, so both have to be cleared together: old entries
    // leaving the window would otherwise be subtracted from a sum that no longer holds them. The
    // index may stay, since in an empty window each position is equivalent.
    for (float w : c->window) ASSERT_EQ(w, 0.0f);
    EXPECT_EQ(c->lookaheadIndex, ringIndex);
    EXPECT_EQ(c->windowIndex, windowIndex);
    EXPECT_EQ(std::vector<float>(c->lookaheadRing, c->lookaheadRing + 2 * 89), ring);

    // The same mode again changes nothing.
    c->gainLeft = 0.25f;
    setParams(*c, p.data());
    EXPECT_EQ(c->gainLeft, 0.25f);
}

TEST(Compressor, LinkedDetectorsGiveBothChannelsOneGain) {
    NumericModeGuard guard;
    for (float mode : {1.0f, 2.0f}) {
        SCOPED_TRACE(mode);
        Params p;
        p.mode = mode;
        p.threshold = 50;
        p.ratio = 90;
        p.attack = 10;
        p.release = 50;
        auto c = make(p);
        auto buf = noise(2000, 3);
        for (uint32_t i = 0; i < 2000; ++i) buf[2 * i + 1] *= 0.1f;  // right much quieter
        for (uint32_t i = 0; i < 2000; i += 256) {
            render(*c, buf.data() + 2 * i, std::min(256u, 2000 - i));
            // levels is filled from index 0 at each render call, so it has to be checked before
            // the next block overwrites it.
            for (uint32_t j = 0; j < std::min(256u, 2000 - i); ++j)
                ASSERT_EQ(c->levels[2 * j], c->levels[2 * j + 1]);
            ASSERT_EQ(c->gainLeft, c->gainRight);
        }
        EXPECT_LT(c->gainLeft, 1.0f);
    }
}

TEST(Compressor, RmsLevelReachesTheInputAfterOneWindow) {
    NumericModeGuard guard;
    struct Case {
        float stereo, left, right;
    };
    for (const Case k : {Case{0, 0.3f, 0.3f}, Case{0, -0.2f, -0.2f}, Case{1, 0.3f, -0.05f}}) {
        SCOPED_TRACE(testing::Message() << k.stereo << " " << k.left);
        Params p;
        p.mode = 2;
        p.stereo = k.stereo;
        p.threshold = 89.6f;
        auto c = make(p);
        const float invT = c->invThreshold;
        // Exactly one window of constant input: by the last pair no initial zeros are left, the
        // mean square is the input squared, and its root is the absolute value. That is why -0.2
        // reads as 0.2.
        auto buf = constant(kCompressorWindow, k.left, k.right);
        renderBlocks(*c, buf);
        // Index 255 is the last pair only if the final block is a full 256, so the window length
        // must be a multiple of 256.
        const float* last = c->levels + 2 * 255;
        EXPECT_NEAR(last[0], std::fabs(k.left) * invT, 1e-3f * std::fabs(k.left));
        EXPECT_NEAR(last[1], std::fabs(k.right) * invT, 1e-3f * std::fabs(k.left));
    }
}

TEST(Compressor, NegativeRunningSumGivesAFiniteLevel) {
    NumericModeGuard guard;
    for (float stereo : {0.0f, 1.0f}) {
        Params p;
        p.mode = 2;
        p.stereo = stereo;
        p.ratio = 64;
        auto c = make(p);
        // A sum that rounding has left below zero, with an empty window.
        c->sumLeft = -1e-4f;
        c->sumRight = -1e-4f;
        // Silence adds nothing to the sum, so the signal cannot lift it above zero. The root of a
        // negative sum would be NaN, and it would spread into the gains.
        auto buf = constant(256, 0.0f, 0.0f);
        render(*c, buf.data(), 256);
        EXPECT_EQ(c->levels[0], 0.0f);
        EXPECT_EQ(c->levels[1], 0.0f);
        EXPECT_GE(c->sumLeft, 0.0f);
        EXPECT_TRUE(std::isfinite(c->gainLeft));
        EXPECT_TRUE(std::isfinite(c->gainRight));
    }
}

TEST(Compressor, BlockSizeDoesNotChangeTheResult) {
    NumericModeGuard guard;
    for (float mode : {1.0f, 2.0f}) {
        for (float stereo : {0.0f, 1.0f}) {
            Params p;
            p.mode = mode;
            p.stereo = stereo;
            p.autoGain = 1;
            p.lookahead = 3;
            p.threshold = 70;
            p.ratio = 100;
            p.attack = 30;
            p.release = 60;
            p.outputGain = 70;
            // Two instances, because rendering changes the state; the settings keep detector,
            // ring, auto gain and output gain all in play. Blocks of 37 end at other places than
            // blocks of 256, with a last one of 3.
            auto a = make(p), b = make(p);
            auto x = noise(3000, 11), y = x;
            renderBlocks(*a, x, 256);
            renderBlocks(*b, y, 37);
            EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)))
                << mode << " " << stereo;
        }
    }
}
