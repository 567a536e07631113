/*
 * Checks the distortion unit's parameter mappings and its sample loops against numbers worked out
 * by hand. Each unit is zeroed, then goes through init and setParams, and only then are samples
 * rendered through it. The decimator keeps its phase and held samples inside the Distortion, so a
 * second render goes on where the first stopped, while the shaping modes can share one unit
 * between calls. Every test holds a NumericModeGuard from its first line, because many results are
 * compared exactly and depend on the rounding mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "units/distortion.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

// The meaning of p1 and p2 follows the mode: output level and bias for modes 1 and 2, step and XOR
// mask for mode 3, and for mode 4 p1 sets the hold rate. Values run from 0 to 128.
Distortion make(float mode, float inputGain, float p1, float p2) {
    Distortion d{};
    init(d);
    const float params[4] = {mode, inputGain, p1, p2};
    setParams(d, params);
    return d;
}

// Moves a decimating unit on by one sample, so repeated calls on the same unit are not independent
// in mode 4.
float once(Distortion& d, float x) {
    float y = 0.0f;
    render(d, &x, &y, 1);
    return y;
}

// Starts at 1, so no sample can be mistaken for the 0 that a fresh decimator puts out before its
// first wrap.
std::vector<float> ramp(uint32_t n) {
    std::vector<float> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = float(i + 1);
    return v;
}

}  // namespace

TEST(Distortion, Mappings) {
    NumericModeGuard guard;
    struct Row {
        float value;
        float inGain;
        int32_t crushStep, crushXor;
        uint32_t holdRate;
    };
    // The rows fit these curves: gain 0.25 * 2^(v/16), step 256 * v + 1, mask 512 * v and rate
    // 2^(22 + 10 * v/128). For v = 64 that gives 4, 16385, 32768 and 2^27. The step can never be
    // 0, which matters because crushScale divides by it.
    const Row rows[] = {
        {0, 0.25f, 1, 0, 0x400000u},
        {32, 1, 8193, 16384, 23726566u},
        {64, 4, 16385, 32768, 0x8000000u},
        {127, 61.28661f, 32513, 65024, 0xF2817700u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_NEAR(make(0, r.value, 0, 0).inGain, r.inGain, 1e-5f);
        const Distortion crusher = make(3, 32, r.value, r.value);
        EXPECT_EQ(crusher.crushStep, r.crushStep);
        EXPECT_EQ(crusher.crushXor, r.crushXor);
        EXPECT_EQ(crusher.crushScale, 32768.0f / float(r.crushStep));
        EXPECT_EQ(make(4, 32, r.value, 0).holdRate, r.holdRate);
    }
    EXPECT_EQ(make(0, 128, 0, 0).inGain, 64.0f);
    // The bias is scaled by the input gain: 64 is neutral, and with gain 4 the ends 0 and 128 give
    // -4 and +4.
    const Distortion bias = make(1, 64, 64, 0);
    EXPECT_EQ(bias.bias, -4.0f);  // modeParam2 0 shifts by -inGain
    EXPECT_EQ(make(2, 64, 64, 128).bias, 4.0f);
}

TEST(Distortion, OverdriveKeepsUnitInputAtTheOutputLevel) {
    NumericModeGuard guard;
    for (float gain : {0.0f, 32.0f, 64.0f, 128.0f}) {
        for (float level : {16.0f, 64.0f, 128.0f}) {
            SCOPED_TRACE(testing::Message() << gain << " " << level);
            Distortion d = make(1, gain, level, 64);
            EXPECT_NEAR(once(d, 1.0f), level / 128.0f, 1e-6f);
            EXPECT_NEAR(once(d, -1.0f), -level / 128.0f, 1e-6f);
            EXPECT_EQ(once(d, 0.0f), 0.0f);
            // The curve is an arctangent divided by its value at unit input, so huge inputs
            // approach level/128 * (pi/2) / atan(gain). The smallest gain, 0.25, gives the largest
            // result, and 1.6 sits just above pi/2.
            EXPECT_LT(std::abs(once(d, 1e6f)), level / 128.0f / std::atan(0.25f) * 1.6f);
        }
    }
}

TEST(Distortion, ClipHoldsAtUnit) {
    NumericModeGuard guard;
    Distortion d = make(2, 32, 128, 64);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in, out;
    };
    // Gain 1, level 1 and bias 0 leave only the clipping visible. A NaN does not pass through: its
    // sign bit picks the limit it lands on.
    for (const Case c : {Case{0.25f, 0.25f}, Case{-0.999f, -0.999f}, Case{1.0f, 1.0f},
                         Case{-1.0f, -1.0f}, Case{7.0f, 1.0f}, Case{-7.0f, -1.0f}, Case{inf, 1.0f},
                         Case{-inf, -1.0f}, Case{nan, 1.0f}, Case{-nan, -1.0f}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(once(d, c.in), c.out);
    }
    Distortion half = make(2, 64, 64, 96);  // gain 4, bias +2, output 0.5
    // The bias is added after the gain and before the clip, and the level comes last: -0.625 * 4 +
    // 2 = -0.5, halved to -0.25. An input of 0 becomes 2, clips to 1 and leaves as 0.5.
    EXPECT_EQ(once(half, -0.5f), 0.0f);
    EXPECT_EQ(once(half, -0.625f), -0.25f);
    EXPECT_EQ(once(half, 0.0f), 0.5f);
}

TEST(Distortion, Crusher) {
    NumericModeGuard guard;
    Distortion plain = make(3, 32, 0, 0);
    struct Case {
        float in, out;
    };
    const float q = 1.0f / 32768.0f;
    // With step 1 the sample is scaled by 32768 and rounded half to even, so 2.5 goes to 2 and 3.5
    // to 4. The clamp is symmetric: 1.0 would be 32768 but stops at 32767.
    for (const Case c : {Case{0.5f, 0.5f}, Case{2.5f * q, 2 * q}, Case{3.5f * q, 4 * q},
                         Case{-1.4f * q, -1 * q}, Case{1.0f, 32767 * q}, Case{-3.0f, -32767 * q}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(once(plain, c.in), c.out);
    }
    // Bit 9 flips in two's complement: -1 becomes -513, +1 becomes 513.
    Distortion scrambled = make(3, 32, 0, 1);
    EXPECT_EQ(once(scrambled, -q), -513 * q);
    EXPECT_EQ(once(scrambled, q), 513 * q);
    EXPECT_EQ(once(scrambled, 0.0f), 512 * q);
    // Bit 16 set: the XOR pushes the clamped value past full scale.
    Distortion wide = make(3, 32, 0, 128);
    EXPECT_EQ(once(wide, 1.0f), (32767 ^ 65536) * q);
    // Out of the integer range the conversion gives 0x80000000, which the
    // product and the clamp turn into the negative limit, whatever the sign.
    Distortion coarse = make(3, 128, 127, 0);
    // Steps are odd, so 0x80000000 times the step is 0x80000000 again modulo 2^32, and the value
    // stays negative up to the clamp.
    EXPECT_EQ(once(coarse, 1e30f), -32767 * q);
    EXPECT_EQ(once(coarse, -1e30f), -32767 * q);
    EXPECT_EQ(once(coarse, std::numeric_limits<float>::quiet_NaN()), -32767 * q);
}

TEST(Distortion, DecimatorStaircase) {
    NumericModeGuard guard;
    Distortion d = make(4, 0, 0, 0);  // new value every 1024 samples; the gain does not apply
    const std::vector<float> in = ramp(4096);
    std::vector<float> out(4096);
    // Pieces of 200 do not divide 1024, so wraps fall inside calls and the phase and held sample
    // must survive from one call to the next. The last piece is 96 samples.
    for (uint32_t i = 0; i < 4096; i += 200)
        render(d, in.data() + i, out.data() + i, std::min(200u, 4096 - i));
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint32_t k = (i + 1) / 1024;  // wraps after samples 1023, 2047, 3071, ...
        ASSERT_EQ(out[i], k == 0 ? 0.0f : float(k * 1024)) << i;
    }
    EXPECT_EQ(d.holdRight, 4096.0f);
}

TEST(Distortion, StereoDecimatorSamplesBothSidesTogether) {
    NumericModeGuard guard;
    Distortion d = make(4, 32, 64, 0);  // every 32 samples
    // The distance to the wrap is 0x10000000, which is two steps of 2^27, so samples 0 and 1 use
    // it up.
    d.holdPhase = 0xF0000000u;          // the first wrap comes at sample 1
    std::vector<float> buf(2 * 100);
    for (uint32_t i = 0; i < 100; ++i) buf[2 * i] = float(i), buf[2 * i + 1] = -float(i);
    renderStereo(d, buf.data(), buf.data(), 100);
    for (uint32_t i = 0; i < 100; ++i) {
        // Samples 1 to 32 hold 1, samples 33 to 64 hold 33, and so on up to 97. The opposite signs
        // would show swapped sides.
        const float held = i < 1 ? 0.0f : float(1 + (i - 1) / 32 * 32);
        ASSERT_EQ(buf[2 * i], held) << i;
        ASSERT_EQ(buf[2 * i + 1], -held) << i;
    }
    EXPECT_EQ(d.holdLeft, 97.0f);
    EXPECT_EQ(d.holdRight, -97.0f);
}

TEST(Distortion, StereoShapesBothSidesAlike) {
    NumericModeGuard guard;
    // Mode 4 is left out because its phase carries over: three renders on one unit would start at
    // different points of the hold.
    for (float mode : {1.0f, 2.0f, 3.0f, 0.0f, 5.0f}) {
        SCOPED_TRACE(mode);
        Distortion d = make(mode, 80, 100, 70);
        std::vector<float> left(64), right(64), stereo(128);
        for (uint32_t i = 0; i < 64; ++i) {
            left[i] = stereo[2 * i] = std::sin(0.3f * float(i));
            right[i] = stereo[2 * i + 1] = std::cos(0.2f * float(i));
        }
        render(d, left.data(), left.data(), 64);
        render(d, right.data(), right.data(), 64);
        renderStereo(d, stereo.data(), stereo.data(), 64);
        for (uint32_t i = 0; i < 64; ++i) {
            ASSERT_EQ(stereo[2 * i], left[i]) << i;
            ASSERT_EQ(stereo[2 * i + 1], right[i]) << i;
        }
    }
}

TEST(Distortion, OffCopiesOrLeavesInPlace) {
    NumericModeGuard guard;
    // Only the low three bits of the mode seem to count here: 8 and 128 act as 0, while 5, 6 and 7
    // select no effect. The -1 prefill shows whether the copy took place.
    for (float mode : {0.0f, 5.0f, 6.0f, 7.0f, 8.0f, 128.0f}) {
        SCOPED_TRACE(mode);
        Distortion d = make(mode, 100, 100, 100);
        const std::vector<float> in = ramp(50);
        std::vector<float> out(50, -1.0f), same = in;
        render(d, in.data(), out.data(), 50);
        EXPECT_EQ(out, in);
        render(d, same.data(), same.data(), 50);
        EXPECT_EQ(same, in);
    }
}

TEST(Distortion, TypeSwitchKeepsTheOtherFields) {
    NumericModeGuard guard;
    Distortion d = make(4, 32, 32, 0);
    std::vector<float> buf = ramp(100);
    render(d, buf.data(), buf.data(), 100);
    // After 100 steps of 23726566 the phase is 2372656600, so a reset to zero during the type
    // switch would be noticed.
    const uint32_t phase = d.holdPhase, rate = d.holdRate;
    const float held = d.holdRight;
    ASSERT_NE(phase, 0u);

    const float crush[4] = {3, 40, 10, 2};
    setParams(d, crush);
    // setParams writes only the fields of the selected type, and rendering in one type leaves the
    // state of the others alone. That is why the hold values survive the crusher and the crush
    // values survive the overdrive.
    const int32_t step = d.crushStep, mask = d.crushXor;
    const float scale = d.crushScale;
    buf = ramp(100);
    render(d, buf.data(), buf.data(), 100);
    EXPECT_EQ(d.holdPhase, phase);
    EXPECT_EQ(d.holdRate, rate);
    EXPECT_EQ(d.holdRight, held);

    const float drive[4] = {1, 50, 90, 30};
    setParams(d, drive);
    EXPECT_EQ(d.crushStep, step);
    EXPECT_EQ(d.crushXor, mask);
    EXPECT_EQ(d.crushScale, scale);

    const float back[4] = {12, 0, 90, 0};  // 12 acts as 4, with a new rate
    setParams(d, back);
    EXPECT_EQ(d.holdPhase, phase);
    EXPECT_NE(d.holdRate, rate);
    // The phase goes on from its value before the switches, and one sample adds exactly one step
    // of the new rate.
    once(d, 5.0f);
    EXPECT_EQ(d.holdPhase, phase + d.holdRate);
}

// At the very top of the rate mapping the decimator takes every sample: it
// passes its input through and holds the last one.
TEST(Distortion, DecimatorAtTopRatePassesThrough) {
    NumericModeGuard guard;
    Distortion d = make(4, 32, 128, 0);
    // The mapping reaches 2^32 at 128, which wraps to 0 in 32 bits. A rate of 0 therefore means
    // every sample, not a decimator that never moves.
    EXPECT_EQ(d.holdRate, 0u);
    const std::vector<float> in = ramp(40);
    std::vector<float> out(40);
    render(d, in.data(), out.data(), 40);
    EXPECT_EQ(out, in);
    EXPECT_EQ(d.holdRight, 40.0f);
    // Back to a finite rate, the last sample stays held until the next wrap.
    const float slow[4] = {4, 32, 0, 0};
    setParams(d, slow);
    // The phase is still 0 and one step of 2^22 does not wrap it, so the new input 123 is not
    // taken yet.
    EXPECT_EQ(once(d, 123.0f), 40.0f);

    Distortion st = make(4, 32, 128, 0);
    std::vector<float> stereo = ramp(80);
    renderStereo(st, stereo.data(), stereo.data(), 40);
    EXPECT_EQ(stereo, ramp(80));
    EXPECT_EQ(st.holdLeft, 79.0f);
    EXPECT_EQ(st.holdRight, 80.0f);
    EXPECT_EQ(st.holdPhase, 0u);
}
