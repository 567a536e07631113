// Offline rendering: request-size independence, reproducible seeds and the
// length rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_player.h"
#include "player/offline_render.h"
#include "player/song_length.h"
#include "player/timeline.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;

namespace {

// Two channels, a tempo change, overlapping notes and a controller move;
// channel 3 plays program 1, whose noise oscillator depends on the seeds.
std::vector<uint8_t> shortSong() {
    VoiceBytes noisy = simpleVoice();
    noisy[kOsc2 + 0] = 4;  // noise
    noisy[kOsc2 + 4] = 64;
    ModuleData d = makeModuleData({simplePatch(), makePatch(noisy, simpleChannel())});
    d.channels[3].programs = {{0, 1}};
    d.tempos = {{0, 400000}, {96, 300000}};
    addNote(d, 0, 0, 60, 100, 48);
    addNote(d, 0, 24, 67, 90, 72);
    addNote(d, 3, 40, 48, 127, 30);
    d.channels[3].controllers[6] = {{60, 80}};
    return makeModule(d);
}

std::vector<int16_t> renderPcm(const std::vector<uint8_t>& image, OfflineRenderOptions options) {
    auto engine = std::make_unique<SynthEngine>();
    return renderOfflinePcm16(image.data(), image.size(), *engine, options);
}

uint64_t lastEventSample(const std::vector<uint8_t>& image) {
    Module m;
    buildIndex(m, image.data(), image.size());
    return walkTimeline(m).lastSample;
}

TEST(OfflineRender, SameOutputForEveryRequestSizeAndSeed) {
    const std::vector<uint8_t> song = shortSong();
    OfflineRenderOptions options;
    options.seed = 1234;
    const std::vector<int16_t> reference = renderPcm(song, options);
    ASSERT_GT(reference.size(), 2 * lastEventSample(song));
    size_t sounding = 0;
    for (int16_t x : reference) sounding += x != 0;
    ASSERT_GT(sounding, reference.size() / 4) << "the song should sound";
    for (uint32_t chunk : {8u, 16376u, 1411u}) {
        SCOPED_TRACE(chunk);
        options.chunk = chunk;
        EXPECT_EQ(renderPcm(song, options), reference);
    }
    options.seed = 1235;
    EXPECT_NE(renderPcm(song, options), reference) << "the noise should follow the seed";
}

TEST(OfflineRender, Length) {
    const std::vector<uint8_t> song = shortSong();
    const uint64_t last = lastEventSample(song);
    ASSERT_GT(last, 0u);

    OfflineRenderOptions exact;
    exact.lengthSamples = secondsToSamples(0.25);
    EXPECT_EQ(renderPcm(song, exact).size(), 2u * 11025u);
    exact.lengthSamples = 0;
    EXPECT_TRUE(renderPcm(song, exact).empty());

    // Until one second of 16-bit silence after the last event, that second included.
    const std::vector<int16_t> untilSilent = renderPcm(song, {});
    const uint64_t samples = untilSilent.size() / 2;
    ASSERT_GE(samples, last + kSilenceEndSamples);
    for (uint64_t i = samples - kSilenceEndSamples; i < samples; ++i)
        ASSERT_TRUE(untilSilent[2 * i] == 0 && untilSilent[2 * i + 1] == 0) << i;
    // The release tail sounds on past the last event; the silent second starts after it.
    ASSERT_GT(samples, last + kSilenceEndSamples);
    const uint64_t i = samples - kSilenceEndSamples - 1;
    EXPECT_TRUE(untilSilent[2 * i] != 0 || untilSilent[2 * i + 1] != 0);

    // A note that is never released is cut by the tail limit.
    ModuleData held = makeModuleData();
    held.channels[0].notes = {{0, 60, 100}};
    OfflineRenderOptions tail;
    tail.tailSamples = 22050;
    tail.chunk = 1000;
    EXPECT_EQ(renderPcm(makeModule(held), tail).size(), 2u * 22050u);
    tail.tailSamples = 0;
    EXPECT_TRUE(renderPcm(makeModule(held), tail).empty());
}

// The one song length: what the default render (ktz render's) writes, with
// the last event beside it; a sound that never dies away is cut by the tail
// limit; a measurement can be stopped.
TEST(OfflineRender, SongLength) {
    const std::vector<uint8_t> song = shortSong();
    auto engine = std::make_unique<SynthEngine>();
    const SongLength length = measureSongLength(song.data(), song.size(), *engine);
    OfflineRenderOptions seed0;
    seed0.seed = 0;
    EXPECT_EQ(length.endSample, renderPcm(song, seed0).size() / 2);
    EXPECT_EQ(length.lastEventSample, lastEventSample(song));
    EXPECT_FALSE(length.tailLimited);
    EXPECT_TRUE(length.complete);

    ModuleData held = makeModuleData();
    held.channels[0].notes = {{0, 60, 100}, {4800, 64, 100}};
    const std::vector<uint8_t> drone = makeModule(held);
    SongLengthOptions options;
    options.tailSamples = 30000;
    const SongLength cut = measureSongLength(drone.data(), drone.size(), *engine, options);
    EXPECT_EQ(cut.endSample, lastEventSample(drone) + 30000);
    EXPECT_TRUE(cut.tailLimited);

    std::atomic<bool> stop{true};
    options.stop = &stop;
    const SongLength stopped = measureSongLength(drone.data(), drone.size(), *engine, options);
    EXPECT_FALSE(stopped.complete);
    EXPECT_LT(stopped.endSample, cut.endSample);
}

TEST(OfflineRender, SilentBeforePlayAndAfterStopWhileTheEngineSounds) {
    // A held note: the engine sounds for as long as it is rendered.
    ModuleData held = makeModuleData();
    held.channels[0].notes = {{0, 60, 100}};
    const std::vector<uint8_t> image = makeModule(held);
    auto engine = std::make_unique<SynthEngine>();
    engine->seeds = {true, 1};
    auto player = std::make_unique<ModulePlayer>();
    open(*player, image.data(), image.size(), engine.get());
    std::vector<float> buffer(2 * 4096);
    auto request = [&](uint32_t count) {
        std::fill(buffer.begin(), buffer.end(), 0.5f);
        renderAudio(player.get(), buffer.data(), count);
        size_t sounding = 0;
        for (uint32_t k = 0; k < 2 * count; ++k) sounding += buffer[k] != 0.0f;
        EXPECT_EQ(buffer[2 * count], 0.5f) << "wrote past the request";
        return sounding;
    };
    EXPECT_EQ(request(512), 0u);
    play(*player);
    EXPECT_GT(request(4000), 3000u);  // served at once, then ended: the engine carries on
    EXPECT_EQ(player->playing.load(), 0u);
    EXPECT_GT(request(4000), 3000u);
    stop(*player);
    EXPECT_EQ(request(4000), 0u);
    EXPECT_EQ(player->samplesRendered.load(), 512u + 3 * 4000u);
    // play again: the song starts from its first event at the next request.
    play(*player);
    EXPECT_EQ(player->playStartSample.load(), 512u + 3 * 4000u);
    EXPECT_GT(request(4000), 3000u);
}

}  // namespace
