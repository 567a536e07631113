/*
 * Checks the filter's coefficients, its response for each mode, and how its state (low and band)
 * carries over between calls. make() initialises a Filter and loads mode, cutoff and resonance;
 * run() then filters a buffer in place, in blocks of at most 256 samples. Because the state lives
 * in the Filter, copying one gives two filters that start alike, which the comparison tests rely
 * on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "units/filter.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

Filter make(float mode, float cutoff, float resonance) {
    Filter f{};
    init(f);
    const float params[3] = {mode, cutoff, resonance};
    setParams(f, params);
    return f;
}

void run(Filter& f, std::vector<float>& buf) {
    const uint32_t n = static_cast<uint32_t>(buf.size());
    // The last block is shorter when the size is not a multiple of 256: 300 samples run as 256 and
    // then 44.
    for (uint32_t i = 0; i < n; i += 256)
        render(f, buf.data() + i, buf.data() + i, std::min(256u, n - i));
}

// RMS of the second half of the filter's response to `input`.
double settledRms(Filter f, const std::vector<float>& input) {
    std::vector<float> buf = input;
    run(f, buf);
    double sum = 0;
    for (size_t i = buf.size() / 2; i < buf.size(); ++i) sum += double(buf[i]) * buf[i];
    return std::sqrt(sum / double(buf.size() / 2));
}

}  // namespace

TEST(Filter, Coefficients) {
    NumericModeGuard guard;
    struct Case {
        float cutoff, resonance, freq, damp;
    };
    // The cases fit freq = 2^(-10 * (1 - cutoff / 128)) and damp = 1 - resonance / 128: cutoff 64
    // gives 2^-5 = 1/32 and resonance 32 gives 0.75. These values are exact in binary, so equality
    // is a fair check.
    for (const Case c :
         {Case{0, 0, 1.0f / 1024, 1}, Case{64, 32, 1.0f / 32, 0.75f}, Case{128, 128, 1, 0}}) {
        const Filter f = make(1, c.cutoff, c.resonance);
        EXPECT_EQ(f.freq, c.freq);
        EXPECT_EQ(f.damp, c.damp);
    }
}

// Responses to a constant and to the alternating ±1 at the top of the band,
// cutoff 64 and resonance 0.
TEST(Filter, TypesAndModeWrap) {
    NumericModeGuard guard;
    const std::vector<float> dc(4096, 0.5f);
    std::vector<float> nyquist(4096);
    for (size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = (i % 2) ? -1.0f : 1.0f;
    struct Case {
        float mode;
        double dcRms, nyquistRms;  // expected, within 0.04
    };
    // The mode counts modulo 8: 9 is binary 1001, whose low three bits are 1. RMS drops the sign,
    // so notch and peak show the same figures here.
    const Case cases[] = {
        {1, 0.5, 0.0},                   // low-pass
        {2, 0.0, 0.0},                   // band-pass, far from its centre on both sides
        {3, 0.0, 1.0},                   // high-pass
        {4, 0.5, 1.0},                   // notch
        {5, 0.5, 1.0},                   // peak
        {9, 0.5, 0.0},                   // 9 acts as 1
        {13, 0.5, 1.0}, {-3, 0.5, 1.0},  // 13 and -3 (low bits 101) act as 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Filter f = make(c.mode, 64, 0);
        EXPECT_NEAR(settledRms(f, dc), c.dcRms, 0.04);
        EXPECT_NEAR(settledRms(f, nyquist), c.nyquistRms, 0.04);
    }
    // Same low bits, same output, bit for bit.
    std::vector<float> a = nyquist, b = nyquist;
    Filter f5 = make(5, 90, 100), f13 = make(13, 90, 100);
    run(f5, a);
    run(f13, b);
    EXPECT_EQ(a, b);
}

TEST(Filter, OffTypesCopyOrLeaveInPlace) {
    NumericModeGuard guard;
    // By their low three bits these are modes 0, 6 and 7 again: 8 and 128 act as 0, and 14 acts as
    // 6.
    for (float mode : {0.0f, 6.0f, 7.0f, 8.0f, 14.0f, 128.0f}) {
        SCOPED_TRACE(mode);
        Filter f = make(1, 64, 0);
        std::vector<float> warm(100, 1.0f);
        run(f, warm);  // leave some state
        const float low = f.low, band = f.band;
        const float params[3] = {mode, 64, 0};
        setParams(f, params);

        // The sine stays within -1 and 1, so a -7 left in dest would reveal a sample that render()
        // did not write.
        std::vector<float> src(200), dest(200, -7.0f);
        for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(0.1f * float(i));
        const std::vector<float> original = src;
        render(f, src.data(), dest.data(), 200);
        EXPECT_EQ(dest, src);
        run(f, src);
        EXPECT_EQ(src, original);
        // Neither the parameter change nor the two renders may touch the state, so a later switch
        // back resumes from the old values.
        EXPECT_EQ(f.low, low);
        EXPECT_EQ(f.band, band);
    }
}

TEST(Filter, LowPassAtTopCutoffPassesConstantAtUnity) {
    NumericModeGuard guard;
    // Cutoff 128 and resonance 0 make freq and damp both 1, so the output is expected to settle on
    // the input exactly, with no tolerance.
    Filter f = make(1, 128, 0);
    std::vector<float> buf(512, 0.3f);
    run(f, buf);
    EXPECT_EQ(buf.back(), 0.3f);
    EXPECT_EQ(f.low, 0.3f);
    EXPECT_EQ(f.band, 0.0f);
}

TEST(Filter, SeparateBuffersMatchInPlace) {
    NumericModeGuard guard;
    std::vector<float> src(300);
    for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(0.37f * float(i));
    Filter a = make(2, 80, 60), b = a;
    std::vector<float> dest(300), inPlace = src;
    // The split repeats the blocks run() uses, so the two filters differ only in whether source
    // and destination overlap.
    render(a, src.data(), dest.data(), 256);
    render(a, src.data() + 256, dest.data() + 256, 44);
    run(b, inPlace);
    EXPECT_EQ(dest, inPlace);
}

// The state runs the same whatever the type, so switching between frames
// continues without a reset.
TEST(Filter, TypeSwitchKeepsState) {
    NumericModeGuard guard;
    std::vector<float> input(512);
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.05f * float(i));
    Filter switched = make(1, 70, 40), steady = make(3, 70, 40);
    std::vector<float> a(input.begin(), input.begin() + 256), b = a;
    run(switched, a);
    run(steady, b);
    const float params[3] = {3, 70, 40};
    setParams(switched, params);
    // The first halves differ by type and are not compared. The second halves match only if
    // setParams() leaves low and band alone.
    std::vector<float> a2(input.begin() + 256, input.end()), b2 = a2;
    run(switched, a2);
    run(steady, b2);
    EXPECT_EQ(a2, b2);
}

TEST(Filter, UndampedKeepsRinging) {
    NumericModeGuard guard;
    // Resonance 128 gives damp 0, so nothing should drain the energy of the single impulse.
    Filter f = make(2, 64, 128);
    std::vector<float> buf(44100, 0.0f);
    buf[0] = 1.0f;
    run(f, buf);
    float early = 0.0f, late = 0.0f;
    for (size_t i = 0; i < 2000; ++i) early = std::max(early, std::abs(buf[i]));
    for (size_t i = buf.size() - 2000; i < buf.size(); ++i) late = std::max(late, std::abs(buf[i]));
    // Without this floor a silent filter would pass, since 0 is near 0. The next check rejects
    // growth as well as decay beyond 5 percent.
    EXPECT_GT(early, 0.01f);
    EXPECT_NEAR(late, early, 0.05f * early);
}
