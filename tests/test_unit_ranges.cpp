// The voice units over their whole parameter range, with the values at the
// ends of the range favoured: every output stays finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "units/distortion.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/lfo.h"
#include "units/numeric_mode.h"
#include "units/oscillator.h"

using namespace viradaz;

namespace {

// 0, 128, just below 128, or anything in between.
float parameter(std::mt19937& rng) {
    // Cases 0 to 2 return an end of the range, so about half of the draws sit there; the default
    // takes two of the six values.
    switch (rng() % 6) {
        case 0:
            return 0.0f;
        case 1:
            return 128.0f;
        case 2:
            // The largest float under 128: truncated to an integer it gives 127, where 128.0f
            // gives 128.
            return std::nextafter(128.0f, 0.0f);
        case 3:
            return float(rng() % 129);
        default:
            return std::uniform_real_distribution<float>(0.0f, 128.0f)(rng);
    }
}

template <size_t N>
void draw(std::mt19937& rng, float (&p)[N]) {
    // N is deduced from the array, so a draw fills it exactly, whatever its length.
    for (float& v : p) v = parameter(rng);
}

}  // namespace

TEST(UnitRanges, VoiceChainStaysFinite) {
    NumericModeGuard guard;
    // The fixed seed makes a failing frame repeatable. Adding, removing or reordering a draw
    // shifts the values that follow it.
    std::mt19937 rng(20261222);
    Oscillator osc[3]{};
    Filter filter[2]{};
    Distortion dist{}, strip{};
    Envelope env{};
    Lfo lfo{};
    for (uint32_t k = 0; k < 3; ++k) init(osc[k], 1000u + k), osc[k].note = 60.0f;
    init(filter[0]);
    init(filter[1]);
    init(dist);
    init(strip);
    init(env);
    init(lfo, 7);
    std::vector<float> voice(256), stereo(512);
    for (int frame = 0; frame < 3000; ++frame) {
        // Parameters change every frame for most frames, and hold for runs
        // of frames now and then so that resonances can build up.
        if (frame % 50 < 40) {
            // In each block of 50 frames, frames 0 to 39 redraw and 40 to 49 hold, which gives 60
            // held runs of ten frames.
            float p5[5], p3[3], p4[4], p6[6];
            for (Oscillator& o : osc) {
                draw(rng, p5);
                o.note = float(rng() % 256);
                setParams(o, p5);
            }
            for (Filter& f : filter) draw(rng, p3), setParams(f, p3);
            draw(rng, p4);
            setParams(dist, p4);
            draw(rng, p4);
            setParams(strip, p4);
            draw(rng, p6);
            setParams(env, p6);
            draw(rng, p6);
            setParams(lfo, p6);
            if (rng() % 8 == 0) noteOn(env), noteOn(lfo);
        }
        // Drawn in held frames too, so the argument is 1 in about three frames of four even while
        // the parameters stand still.
        tick(env, int32_t(rng() % 4 != 0));
        tick(lfo);
        ASSERT_TRUE(std::isfinite(env.out) && env.out >= 0.0f && env.out <= 128.0f);
        ASSERT_TRUE(std::isfinite(lfo.out) && lfo.out >= 0.0f && lfo.out <= 128.0f);

        std::fill(voice.begin(), voice.end(), 0.0f);
        for (Oscillator& o : osc) render(o, voice.data(), 256);
        // Input and output are the same buffer, so the units run in series.
        render(filter[0], voice.data(), voice.data(), 256);
        render(filter[1], voice.data(), voice.data(), 256);
        render(dist, voice.data(), voice.data(), 256);
        // Checked ahead of the strip, so a failure here comes from an earlier unit. Sample 3 goes
        // to stereo[6] and, negated, to stereo[7].
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_TRUE(std::isfinite(voice[i])) << "frame " << frame << " sample " << i;
            stereo[2 * i] = voice[i];
            stereo[2 * i + 1] = -voice[i];
        }
        renderStereo(strip, stereo.data(), stereo.data(), 256);
        for (float v : stereo) ASSERT_TRUE(std::isfinite(v)) << "frame " << frame;
        // One sum covers both fields: NaN or infinity in either makes it non-finite, and opposite
        // infinities add up to NaN.
        for (const Oscillator& o : osc) ASSERT_TRUE(std::isfinite(o.noiseLow + o.noiseBand));
        for (const Filter& f : filter) ASSERT_TRUE(std::isfinite(f.low + f.band));
    }
}
