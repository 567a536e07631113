// Patch bytes above 128 that no route limits reach the units as they are.
// The parameters that would make a unit unstable are bounded in its setParams:
// such a byte sounds exactly like 128, and one odd patch cannot turn the
// shared effects, and with them every channel, into NaN for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "player/offline_render.h"
#include "tests/fixtures.h"
#include "units/dsp.h"
#include "units/filter.h"
#include "units/numeric_mode.h"
#include "units/oscillator.h"

using namespace viradaz;

namespace {

constexpr uint32_t kBlocks = 3 * 44100 / 256;  // about three seconds

// A loud input: a square of amplitude 4 with a period of 100 samples, plus
// noise of amplitude 2, so that every band of the filter is fed.
std::vector<float> loudInput(uint32_t count) {
    std::vector<float> x(count);
    uint32_t seed = 99;
    for (uint32_t i = 0; i < count; ++i) {
        x[i] = ((i / 50) % 2 ? 4.0f : -4.0f) + 2.0f * noiseFromState(nextRandom(seed));
    }
    return x;
}

}  // namespace

TEST(OutOfRangeBytes, FilterCutoffAndResonanceActAs128) {
    NumericModeGuard guard;
    const std::vector<float> input = loudInput(256 * kBlocks);
    struct Case {
        float cutoff, resonance;
    };
    const Case cases[] = {{255, 64}, {64, 255}, {255, 255}, {129, 129}, {200, 0}};
    for (int mode = 1; mode <= 5; ++mode) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " cutoff " << c.cutoff
                                            << " resonance " << c.resonance);
            const float hot[3] = {float(mode), c.cutoff, c.resonance};
            const float bounded[3] = {float(mode), std::fmin(c.cutoff, 128.0f),
                                      std::fmin(c.resonance, 128.0f)};
            Filter a{}, b{};
            init(a);
            init(b);
            setParams(a, hot);
            setParams(b, bounded);
            std::vector<float> outA(256), outB(256);
            for (uint32_t k = 0; k < kBlocks; ++k) {
                render(a, input.data() + 256 * k, outA.data(), 256);
                render(b, input.data() + 256 * k, outB.data(), 256);
                for (uint32_t i = 0; i < 256; ++i) {
                    ASSERT_TRUE(std::isfinite(outA[i])) << "block " << k << " sample " << i;
                    ASSERT_EQ(outA[i], outB[i]) << "block " << k << " sample " << i;
                }
            }
        }
    }
}

// Colour above 128 acts as 128; for the noise, transpose plus detune beyond
// 128 and 128 colour it like 128 and 128 (the pitch of the other waveforms
// keeps the full transpose, which is finite).
TEST(OutOfRangeBytes, OscillatorColourAndNoiseColouringActAs128) {
    NumericModeGuard guard;
    struct Case {
        float mode, transpose, detune, color;  // hot bytes
        float boundTranspose, boundDetune, boundColor;
    };
    std::vector<Case> cases;
    for (float mode : {1.0f, 2.0f, 4.0f}) {
        for (float color : {129.0f, 200.0f, 255.0f}) {
            cases.push_back({mode, 64, 64, color, 64, 64, 128});
        }
    }
    cases.push_back({4, 255, 255, 64, 128, 128, 64});
    cases.push_back({4, 200, 0, 32, 128, 128, 32});
    cases.push_back({4, 255, 255, 255, 128, 128, 128});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " transpose " << c.transpose
                                        << " detune " << c.detune << " colour " << c.color);
        // Volume 255, the loudest the byte allows.
        const float hot[5] = {c.mode, c.transpose, c.detune, c.color, 255.0f};
        const float bounded[5] = {c.mode, c.boundTranspose, c.boundDetune, c.boundColor, 255.0f};
        Oscillator a{}, b{};
        init(a, 7);
        init(b, 7);
        a.note = b.note = 60.0f;
        setParams(a, hot);
        setParams(b, bounded);
        std::vector<float> outA(256), outB(256);
        for (uint32_t k = 0; k < kBlocks; ++k) {
            std::fill(outA.begin(), outA.end(), 0.0f);
            std::fill(outB.begin(), outB.end(), 0.0f);
            render(a, outA.data(), 256);
            render(b, outB.data(), 256);
            for (uint32_t i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(outA[i])) << "block " << k << " sample " << i;
                ASSERT_EQ(outA[i], outB[i]) << "block " << k << " sample " << i;
            }
        }
    }
}

// Channel index 1 (channel 2 as songs name them) plays a patch whose filter
// bytes are 255 and sends it into the reverb and the global delay; channel
// indexes 0 and 2 play a plain sine. Everything stays finite, and channels 0
// and 2 still sound after channel 1's note is over.
TEST(OutOfRangeBytes, OneHotPatchLeavesTheOtherChannelsSounding) {
    using namespace fixtures;
    VoiceBytes voice = simpleVoice();
    voice[kOsc1 + 0] = 2;  // pulse
    voice[kOsc2 + 0] = 4;  // noise
    voice[kOsc2 + 3] = 64;
    voice[kOsc2 + 4] = 128;
    voice[kFilter1 + 0] = 1;  // low-pass
    voice[kFilter1 + 1] = 255;
    voice[kFilter1 + 2] = 255;
    ChannelBytes channel = simpleChannel();
    channel[kReverbSend] = 128;
    channel[kDelaySend] = 128;
    ModuleData d = makeModuleData({simplePatch(), makePatch(voice, channel)});
    d.globalParams[2] = 128;      // reverb input
    d.globalParams[3 + 0] = 128;  // delay fully wet
    d.globalParams[3 + 1] = 100;  // with feedback
    d.globalParams[3 + 2] = 100;  // and some length
    d.globalParams[3 + 3] = 100;
    d.channels[1].programs.push_back({0, 1});
    addNote(d, 0, 0, 60, 100, 384);
    addNote(d, 1, 0, 48, 127, 96);
    addNote(d, 2, 0, 67, 100, 384);
    const std::vector<uint8_t> image = makeModule(d);

    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.lengthSamples = 2 * 44100;
    options.seed = 1;
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* s, uint32_t n) {
        out.insert(out.end(), s, s + 2 * static_cast<size_t>(n));
        return true;
    });
    ASSERT_EQ(out.size(), 2u * 2 * 44100);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "float " << i;
    // From 1.5 s on only channels 0 and 2 sound.
    float peak = 0.0f;
    for (size_t i = 2 * 66150; i < out.size(); ++i) peak = std::fmax(peak, std::fabs(out[i]));
    EXPECT_GT(peak, 0.05f);
}
