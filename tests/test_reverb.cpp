/*
 * Checks the reverb by ear of the numbers: the tests build their reverbs with make, send a mono
 * bus through run and examine the interleaved stereo output. A NumericModeGuard is set up first in
 * each test, before parameters are computed or samples rendered. State stays in the reverb between
 * calls to run, which lets a test change parameters while a tail is still sounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "effects/reverb.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

std::unique_ptr<Reverb> make(float time, float brightness, float inputGain) {
    auto r = std::make_unique<Reverb>();
    init(*r);
    const float p[3] = {time, brightness, inputGain};
    setParams(*r, p);
    return r;
}

// Renders the bus through the reverb in blocks, adding into a destination
// that starts at `base` everywhere.
std::vector<float> run(Reverb& r, const std::vector<float>& bus, uint32_t block = 256,
                       float base = 0.0f) {
    const uint32_t n = static_cast<uint32_t>(bus.size());
    // Two floats for one bus sample: bus sample i lands at 2 * i and 2 * i + 1.
    std::vector<float> dest(2 * n, base);
    for (uint32_t i = 0; i < n; i += block)
        render(r, bus.data() + i, dest.data() + 2 * i, std::min(block, n - i));
    return dest;
}

std::vector<float> impulse(uint32_t n) {
    std::vector<float> bus(n, 0.0f);
    bus[0] = 1.0f;
    return bus;
}

}  // namespace

TEST(Reverb, FirstEchoOfEachSide) {
    NumericModeGuard guard;
    auto r = make(63.0f, 128.0f, 128.0f);
    // The echo at sample 1309 falls in the fourteenth block of 100, so the delay must carry over
    // between calls. The base of 0.25 shows that render adds to its destination instead of
    // overwriting it.
    const auto out = run(*r, impulse(1400), 100, 0.25f);
    for (uint32_t i = 0; i < 1309; ++i) ASSERT_EQ(out[2 * i], 0.25f) << i;
    for (uint32_t i = 0; i < 1327; ++i) ASSERT_EQ(out[2 * i + 1], 0.25f) << i;
    EXPECT_NEAR(out[2 * 1309] - 0.25f, 0.95896f, 1e-5f);
    EXPECT_NEAR(out[2 * 1327 + 1] - 0.25f, 0.95896f, 1e-5f);
}

TEST(Reverb, TimeZeroIsSilent) {
    NumericModeGuard guard;
    auto r = make(0.0f, 100.0f, 128.0f);
    EXPECT_EQ(r->combGain[0], 0.0f);
    EXPECT_EQ(r->combGain[3], 0.0f);
    std::vector<float> bus(5000);
    for (uint32_t i = 0; i < bus.size(); ++i) bus[i] = std::sin(0.3f * float(i));
    for (float v : run(*r, bus)) ASSERT_EQ(v, 0.0f);
}

TEST(Reverb, InputGainZeroStillRingsOut) {
    NumericModeGuard guard;
    auto fed = make(63.0f, 100.0f, 128.0f);
    auto quiet = make(63.0f, 100.0f, 128.0f);
    // Both reverbs need the same history before the input closes, or their tails could not be
    // compared exactly.
    run(*fed, impulse(2000));
    run(*quiet, impulse(2000));
    const float closed[3] = {63.0f, 100.0f, 0.0f};
    setParams(*fed, closed);
    setParams(*quiet, closed);

    // Nothing new enters: a loud bus and a silent one sound the same tail.
    std::vector<float> loud(3000, 0.8f);
    const auto a = run(*fed, loud);
    const auto b = run(*quiet, std::vector<float>(3000, 0.0f));
    EXPECT_EQ(a, b);
    float energy = 0.0f;
    for (float v : a) energy += v * v;
    EXPECT_GT(energy, 0.01f);
}

TEST(Reverb, BrightnessAboveRangeIsBounded) {
    NumericModeGuard guard;
    // Module bytes up to 255: the damping stays at most 1 and the tail decays.
    auto r = make(255.0f, 255.0f, 255.0f);
    EXPECT_EQ(r->dampCoef, 1.0f);
    std::vector<float> bus(44100, 0.0f);
    // A tenth of the bus is driven, then 39690 silent samples follow.
    for (uint32_t i = 0; i < 4410; ++i) bus[i] = std::sin(0.2f * float(i));
    const auto out = run(*r, bus);
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 100.0f);
}
