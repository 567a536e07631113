/*
 * Checks the oscillator against closed-form waveforms, known coefficients and exact state values.
 * An oscillator is built by seeding it, setting its note and then applying its parameters; it is
 * then rendered in blocks of at most 256 samples that add into a buffer. Some tests overwrite the
 * phase or the phase step after the build to get a round period or a chosen point of the cycle.
 * Each test first takes the numeric mode guard, since many comparisons are for exact floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "units/dsp.h"
#include "units/numeric_mode.h"
#include "units/oscillator.h"

using namespace viradaz;

namespace {

// Raw parameter values on the 0 to 128 scale. The defaults are a triangle with neutral pitch (64
// for transpose and detune), the peak at half a cycle and a gain of 1 (128/128).
struct OscParams {
    float mode = 1.0f, transpose = 64.0f, detune = 64.0f, color = 64.0f, volume = 128.0f;
};

// The note has to be in place before setParams, which derives the phase step from it; tests read
// phaseInc straight after this call. The array order is the one setParams expects.
Oscillator make(const OscParams& p, float note = 60.0f, uint32_t seed = 1) {
    Oscillator osc{};
    init(osc, seed);
    osc.note = note;
    const float params[5] = {p.mode, p.transpose, p.detune, p.color, p.volume};
    setParams(osc, params);
    return osc;
}

// Renders n samples on from the oscillator's present state, so 300 samples become blocks of 256
// and 44. Because render adds, a non-zero fill shows whether the buffer was touched at all.
std::vector<float> run(Oscillator& osc, uint32_t n, float fill = 0.0f) {
    std::vector<float> out(n, fill);
    for (uint32_t i = 0; i < n; i += 256) render(osc, out.data() + i, std::min(256u, n - i));
    return out;
}

// Phase step that gives exactly `samples` output samples per cycle.
int32_t incForPeriod(uint32_t samples) {
    // The phase is 32 bits wide and moves four times per output sample: 64 samples give 2^32 / 256
    // = 16777216. The division truncates, so 100 samples give 10737418, a fraction under the true
    // step.
    return static_cast<int32_t>((uint64_t{1} << 32) / (4u * samples));
}

}  // namespace

TEST(Oscillator, PhaseIncrementFollowsNoteTransposeAndDetune) {
    NumericModeGuard guard;
    struct Case {
        float note, transpose, detune;
        int32_t phaseInc;
    };
    // Twelve semitones double or halve the step, and a lower note is made up by transpose: note 48
    // with transpose 76 equals note 60 with 64. Detune counts in 1/128 semitone around 64, so 128
    // raises the pitch by 64/128.
    const Case cases[] = {
        {60, 64, 64, 3185015}, {72, 64, 64, 6370030},    {48, 64, 64, 1592508},
        {48, 76, 64, 3185015}, {60, 64, 128, 3278343},    // detune +0.5 semitone
        {60, 64, 0, 3094344},  {173, 64, 64, INT32_MIN},  // 113 semitones up: product reaches 2^31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        const Oscillator osc = make({1.0f, c.transpose, c.detune, 64.0f, 128.0f}, c.note);
        EXPECT_EQ(osc.phaseInc, c.phaseInc);
    }
    // 112 semitones still fits.
    EXPECT_GT(make({}, 172.0f).phaseInc, 0);
}

TEST(Oscillator, UpdatePitchUsesTheNewNote) {
    NumericModeGuard guard;
    Oscillator osc = make({}, 60.0f);
    osc.note = 72.0f;
    // Changing the note alone leaves the old step of 3185015 in place; this call derives the new
    // one without a further setParams.
    updatePitch(osc);
    EXPECT_EQ(osc.phaseInc, 6370030);
    EXPECT_EQ(osc.noiseFreq, 0.03125f);  // colour depends on transpose and detune only
}

TEST(Oscillator, ColourCoefficients) {
    NumericModeGuard guard;
    const Oscillator half = make({1.0f, 64, 64, 64.0f, 128});
    // Colour 64 is 64/128 of a cycle, hence 2^31. The slopes and offsets fit a phase read as a
    // number from 1 to 2: the rise 4x - 5 goes from -1 at 1 to 1 at 1.5, and the fall 7 - 4x
    // returns to -1 at 2.
    EXPECT_EQ(half.threshold, 0x80000000u);
    EXPECT_EQ(half.riseSlope, 4.0f);
    EXPECT_EQ(half.riseOffset, -5.0f);
    EXPECT_EQ(half.fallSlope, -4.0f);
    EXPECT_EQ(half.fallOffset, 7.0f);
    // The value is 1 - sqrt(colour / 128): 1 - sqrt(0.5) here, and 1 - sqrt(127/128), about
    // 0.0039, for colour 127 below.
    EXPECT_EQ(half.noiseDamp, 0.29289323f);
    EXPECT_EQ(make({1.0f, 64, 64, 0.0f, 128}).threshold, 0u);
    EXPECT_NEAR(make({1.0f, 64, 64, 127.0f, 128}).noiseDamp, 0.0039139f, 1e-7f);
    const Oscillator quiet = make({1.0f, 64, 64, 64.0f, 32.0f});
    EXPECT_EQ(quiet.gain, 0.25f);
    // A quarter of the gain of 32/128, because the four subsamples of a sample are summed.
    EXPECT_EQ(quiet.quarterGain, 0.0625f);
}

// One cycle of 64 samples against the ideal shapes. The corners fall between
// samples, so each sample's four subsamples lie on one straight piece.
TEST(Oscillator, TriangleAndPulseShapes) {
    NumericModeGuard guard;
    constexpr uint32_t kPeriod = 64;
    struct Case {
        const char* name;
        float mode, color;
        double (*ideal)(double p);  // p at the centre of the sample's four subsamples
    };
    const Case cases[] = {
        {"symmetric triangle", 1, 64, [](double p) { return p < 0.5 ? 4 * p - 1 : 3 - 4 * p; }},
        {"falling saw", 1, 0, [](double p) { return 1 - 2 * p; }},
        {"square low first", 2, 64, [](double p) { return p < 0.5 ? -1.0 : 1.0; }},
        {"pulse at colour 0", 2, 0, [](double) { return 1.0; }},
        {"quarter pulse", 2, 32, [](double p) { return p < 0.25 ? -1.0 : 1.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Volume 64 gives a gain of 0.5, which is why the ideal shape is halved below. The step is
        // replaced after this call, as setParams sets it from the note.
        Oscillator osc = make({c.mode, 64, 64, c.color, 64.0f});
        osc.phaseInc = incForPeriod(kPeriod);
        const std::vector<float> out = run(osc, kPeriod);
        for (uint32_t i = 0; i < kPeriod; ++i) {
            // The subsamples lie at i, i + 0.25, i + 0.5 and i + 0.75, so their mean is i + 0.375.
            // On a straight piece the average of the four values equals the value at that mean.
            const double p = (i + 0.375) / kPeriod;
            EXPECT_NEAR(out[i], 0.5 * c.ideal(p), 1e-5) << "sample " << i;
        }
    }
}

TEST(Oscillator, PulseTakesFiveLevels) {
    NumericModeGuard guard;
    Oscillator osc = make({2.0f, 64, 64, 64.0f, 128.0f});
    osc.phaseInc = incForPeriod(10) + 12345;  // subsamples straddle the edges
    for (float v : run(osc, 500)) {
        // Four subsamples of +1 or -1 average to -1, -0.5, 0, 0.5 or 1, so twice the output must
        // be a whole number.
        const float k = v * 2.0f;
        EXPECT_EQ(k, std::round(k));
        EXPECT_LE(std::abs(v), 1.0f);
    }
}

TEST(Oscillator, SineFollowsPhase) {
    NumericModeGuard guard;
    Oscillator osc = make({3.0f, 64, 64, 64, 128.0f});
    osc.phaseInc = incForPeriod(100);
    const std::vector<float> out = run(osc, 300);
    for (uint32_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], std::sin(2 * 3.14159265358979323846 * (i % 100) / 100.0), 3e-6) << i;
    // Four steps per sample, taken modulo 2^32: 1200 steps of 10737418 make 12884901600, which is
    // 288 short of three full cycles.
    EXPECT_EQ(osc.phase, 300u * 4u * static_cast<uint32_t>(incForPeriod(100)));
}

TEST(Oscillator, OffModesLeaveBufferAndPhase) {
    NumericModeGuard guard;
    for (float mode : {0.0f, 5.0f, 6.0f, 7.0f, 8.0f, 128.0f}) {
        SCOPED_TRACE(mode);
        Oscillator osc = make({1.0f, 64, 64, 64, 128});
        run(osc, 37);
        const uint32_t phase = osc.phase;
        const float params[5] = {mode, 64, 64, 64, 128};
        setParams(osc, params);
        // The fill of 0.75 must come back unchanged, which rules out both adding a signal and
        // clearing the buffer.
        const std::vector<float> out = run(osc, 100, 0.75f);
        EXPECT_EQ(out, std::vector<float>(100, 0.75f));
        EXPECT_EQ(osc.phase, phase);

        // Back to the triangle: the waveform continues where it stopped.
        Oscillator ref = make({1.0f, 64, 64, 64, 128});
        // The reference stops at the same 37 samples without the silent stretch, so a phase that
        // moved or was reset in the off mode would make the next 50 samples differ.
        run(ref, 37);
        const float tri[5] = {1.0f, 64, 64, 64, 128};
        setParams(osc, tri);
        EXPECT_EQ(run(osc, 50), run(ref, 50));
    }
}

TEST(Oscillator, AddsIntoTheDestination) {
    NumericModeGuard guard;
    const Oscillator proto = make({1.0f, 64, 64, 64, 128});
    Oscillator one = proto;
    const std::vector<float> single = run(one, 300);
    std::vector<float> sum(300, 0.0f);
    for (int k = 0; k < 3; ++k) {
        // Each copy starts from the same phase and is cut at 256 like the single run, so the three
        // signals coincide. Doubling a float is exact, so a + a + a rounds just as 3a does and
        // equality can be asked for.
        Oscillator o = proto;
        render(o, sum.data(), 256);
        render(o, sum.data() + 256, 44);
    }
    float peak = 0.0f;
    for (size_t i = 0; i < sum.size(); ++i) {
        EXPECT_EQ(sum[i], 3.0f * single[i]);
        peak = std::max(peak, std::abs(sum[i]));
    }
    EXPECT_GT(peak, 2.9f);  // nothing clips
}

TEST(Oscillator, PhaseIncrementOverflow) {
    NumericModeGuard guard;
    // 0x80000000 per subsample: the subsamples alternate between two phases
    // half a cycle apart, and the sine's advance per sample is a whole cycle.
    Oscillator sine = make({3.0f, 64, 64, 64, 128}, 173.0f);
    // A quarter of a cycle, where the sine is 1. Four steps of 2^31 add 2^33, which is zero in 32
    // bits, so the phase stays put.
    sine.phase = 0x40000000u;
    for (float v : run(sine, 64)) EXPECT_NEAR(v, 1.0f, 1e-6f);
    EXPECT_EQ(sine.phase, 0x40000000u);

    Oscillator tri = make({1.0f, 64, 64, 64, 128}, 173.0f);
    tri.phase = 0x40000000u;  // 0.25 and 0.75 of a cycle: 0 on both slopes
    for (float v : run(tri, 64)) EXPECT_EQ(v, 0.0f);
}

TEST(Oscillator, ColourAtTheTopStaysFinite) {
    NumericModeGuard guard;
    // The triangle becomes the rising sawtooth 2p - 1 and the pulse stays low.
    Oscillator tri = make({1.0f, 64, 64, 128.0f, 128});
    tri.phaseInc = incForPeriod(64);
    const std::vector<float> saw = run(tri, 64);
    for (uint32_t i = 0; i < 63; ++i) EXPECT_NEAR(saw[i], 2.0 * (i + 0.375) / 64 - 1, 1e-5) << i;

    Oscillator pulse = make({2.0f, 64, 64, 128.0f, 128});
    for (float v : run(pulse, 1000)) EXPECT_EQ(v, -1.0f);

    // Every phase, including the last one, stays on the line.
    tri.phase = 0xFFFFFFFFu;
    // With no step all four subsamples read the last phase, so the one sample is the end of the
    // line itself.
    tri.phaseInc = 0;
    float v = 0.0f;
    render(tri, &v, 1);
    EXPECT_NEAR(v, 1.0f, 1e-6f);
}

TEST(Oscillator, NoiseRepeatsAndDependsOnSeed) {
    NumericModeGuard guard;
    for (float color : {0.0f, 64.0f, 127.0f, 128.0f}) {
        SCOPED_TRACE(color);
        Oscillator osc = make({4.0f, 64, 64, color, 128}, 60.0f, 12345);
        const uint32_t phase = osc.phase;
        const std::vector<float> out = run(osc, 65536);
        EXPECT_EQ(osc.seed & 0xFFFFu, 12345u);  // the low 16 bits repeat every 65536 draws
        EXPECT_EQ(osc.phase, phase);
        float peak = 0.0f;
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::abs(v));
        }
        EXPECT_LT(peak, 4.0f);
    }
    // The first two samples, computed step by step.
    Oscillator osc = make({4.0f, 64, 64, 64, 64}, 60.0f, 7);
    const std::vector<float> out = run(osc, 2);
    // Follows the noise filter by hand from a zero state: low takes the old band, high uses the
    // new low, and band comes last. The results are compared exactly, so this order and the
    // grouping of the sum matter. The factors are the coefficients for neutral pitch and colour
    // 64, and 0.5 is the gain of volume 64.
    uint32_t state = 7;
    float low = 0.0f, band = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const float n = noiseFromState(nextRandom(state));
        low = low + 0.03125f * band;
        const float high = (n - band) * 0.29289323f - low;
        band = band + 0.03125f * high;
        EXPECT_EQ(out[i], ((high + low) + band) * 0.5f);
    }

    Oscillator a = make({4.0f, 64, 64, 64, 128}, 60.0f, 1);
    Oscillator b = make({4.0f, 64, 64, 64, 128}, 60.0f, 2);
    EXPECT_NE(run(a, 64), run(b, 64));
}
