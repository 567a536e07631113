// Exact seeking: after any seek, the samples are bit for bit those of an
// uninterrupted render from the start with the same seed (with `ktz render`'s,
// for a fixed seed), in any chunk size, with snapshots thinned out or made by
// the second engine, and with free-running seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_player.h"
#include "player/offline_render.h"
#include "player/seek.h"
#include "player/timeline.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kSeed = 0xC0FFEEu;
constexpr uint64_t kLength = 3 * 44100;  // the song, its tail and silence after it
constexpr uint32_t kCompare = 3000;      // samples compared after each seek
constexpr uint32_t kInterval = 2000;     // small, so that the song has many snapshots

// The busy golden song (every effect, program changes, controllers, noise),
// its events moved 40 ticks on behind a tempo event at tick 0, so that its
// first notes sound well after sample 0, and four tempo changes.
const std::vector<uint8_t>& seekSong() {
    static const std::vector<uint8_t> image = [] {
        ModuleData d = golden::busySong();
        auto later = [](auto& events) {
            for (auto& e : events) e.tick += 40;
        };
        for (ChannelEvents& c : d.channels) {
            later(c.notes);
            later(c.programs);
            later(c.bends);
            for (auto& k : c.controllers) later(k);
        }
        d.tempos = {{0, 500000}, {60, 400000}, {75, 700000}, {84, 300000}, {90, 450000}};
        return fixtures::makeModule(d);
    }();
    return image;
}

// The sample at which the player serves `tick` (the song's first tick is sample 0).
uint64_t sampleOfTick(const std::vector<uint8_t>& image, uint32_t tick) {
    struct Probe {
        ModulePlayer* player;
        uint32_t tick;
        uint64_t sample = 0;
        bool found = false;
    };
    auto player = std::make_unique<ModulePlayer>();
    Probe probe{player.get(), tick};
    player->sink = [](void* user, const uint8_t*) {
        auto& p = *static_cast<Probe*>(user);
        if (!p.found && p.player->curTime >= p.tick) {
            p.found = true;
            p.sample = p.player->samplesRendered.load();
        }
    };
    player->sinkUser = &probe;
    open(*player, image.data(), image.size(), nullptr);
    play(*player);
    while (player->playing.load() != 0) renderAudio(player.get(), nullptr, 1u << 20);
    EXPECT_TRUE(probe.found) << "no event at tick " << tick;
    return probe.sample;
}

// A note on every tick, 6000 ticks of 23 samples, each gap leaving a
// remainder: the sample positions depend on the carried remainders.
const std::vector<uint8_t>& manyGapsSong() {
    static const std::vector<uint8_t> image = [] {
        ModuleData d = fixtures::makeModuleData();
        d.timeDivision = 960;
        for (uint32_t t = 0; t < 6000; t += 2)
            fixtures::addNote(d, 0, t, static_cast<uint8_t>(48 + t % 24), 100, 1);
        return fixtures::makeModule(d);
    }();
    return image;
}

// The uninterrupted render, as ktz render makes it.
std::vector<float> reference(const std::vector<uint8_t>& image, uint64_t samples) {
    std::vector<float> out;
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = kSeed;
    options.lengthSamples = samples;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* s, uint32_t n) {
        out.insert(out.end(), s, s + 2 * size_t{n});
        return true;
    });
    return out;
}

PlaybackConfig config(uint32_t interval = kInterval) {
    PlaybackConfig c;
    c.seed = kSeed;
    c.snapshotInterval = interval;
    return c;
}

// Renders `count` samples in requests cycling through `chunks`.
std::vector<float> renderChunks(Playback& pb, uint64_t count,
                                const std::vector<uint32_t>& chunks = {kCompare}) {
    std::vector<float> out(2 * count);
    uint64_t done = 0;
    for (size_t i = 0; done < count; ++i) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(chunks[i % chunks.size()], count - done));
        render(pb, out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

// Whether `got` equals the reference from sample `at` on (bit for bit).
::testing::AssertionResult matches(const std::vector<float>& ref, uint64_t at,
                                   const std::vector<float>& got) {
    const size_t floats = std::min(got.size(), ref.size() - 2 * at);
    if (std::memcmp(got.data(), ref.data() + 2 * at, floats * sizeof(float)) == 0)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (std::memcmp(&got[i], &ref[2 * at + i], sizeof(float)) == 0) ++i;
    return ::testing::AssertionFailure() << "first difference at sample " << at + i / 2;
}

bool sounds(const std::vector<float>& samples) {
    return std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
}

TEST(Seek, TheSongIsWhatTheTestsNeed) {
    const std::vector<uint8_t>& song = seekSong();
    ASSERT_TRUE(validateModule(song.data(), song.size()).ok);
    const std::vector<float> ref = reference(song, kLength);
    const uint64_t firstNote = sampleOfTick(song, 40);
    Module m;
    buildIndex(m, song.data(), song.size());
    const uint64_t lastEvent = walkTimeline(m).lastSample;
    EXPECT_GT(firstNote, 2 * kInterval) << "a lead-in of several snapshots";
    EXPECT_FALSE(sounds({ref.begin(), ref.begin() + 2 * static_cast<long>(firstNote)}));
    EXPECT_TRUE(sounds({ref.begin() + 2 * static_cast<long>(firstNote), ref.end()}));
    EXPECT_LT(lastEvent + 44100, kLength) << "a second after the last event";
}

TEST(Seek, UninterruptedPlaybackIsTheOfflineRenderInAnyChunkSize) {
    const std::vector<uint8_t>& song = seekSong();
    const std::vector<float> ref = reference(song, kLength);
    const std::vector<std::vector<uint32_t>> chunkings = {
        {1}, {255, 256, 257}, {1411}, {kInterval}, {44100}, {7, 16376, 3}};
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE(chunks.front());
        Playback pb;
        ASSERT_TRUE(open(pb, song.data(), song.size(), config()));
        EXPECT_TRUE(matches(ref, 0, renderChunks(pb, kLength, chunks)));
        EXPECT_EQ(playbackPosition(pb), kLength);
    }
}

TEST(Seek, SamplesAfterASeekAreThoseOfTheUninterruptedRender) {
    const std::vector<uint8_t>& song = seekSong();
    const std::vector<float> ref = reference(song, kLength + 2 * kCompare);
    const uint64_t firstNote = sampleOfTick(song, 40);
    const uint64_t tempoChange = sampleOfTick(song, 75);
    Module m;
    buildIndex(m, song.data(), song.size());
    const uint64_t lastEvent = walkTimeline(m).lastSample;

    struct Step {
        const char* what;
        uint64_t sample;
    };
    std::vector<std::vector<Step>> runs = {
        // From a fresh playback: far ahead first, then back and around.
        {{"after the end, first", kLength - 100},
         {"back into the lead-in", firstNote / 2},
         {"sample 1", 1},
         {"the first note", firstNote},
         {"one before a tempo change", tempoChange - 1},
         {"a tempo change", tempoChange},
         {"a snapshot's sample", 10 * kInterval},
         {"one before it", 10 * kInterval - 1},
         {"where it stands", 10 * kInterval - 1 + kCompare},
         {"the last event", lastEvent},
         {"back to the start", 0},
         {"just past the end of what was rendered", kLength + 1}},
        // Forward in small steps, each within the rendered part or just past it.
        {{"lead-in", 3 * kInterval + 17},
         {"a little on", 3 * kInterval + 17 + kCompare + 5},
         {"a tempo change", tempoChange},
         {"the last event", lastEvent}},
    };
    std::mt19937_64 rng(42);
    std::vector<Step> random;
    for (int i = 0; i < 24; ++i) random.push_back({"random", rng() % kLength});
    runs.push_back(random);

    const std::vector<uint32_t> chunks = {700, 1, 1411};
    for (const auto& run : runs) {
        Playback pb;
        ASSERT_TRUE(open(pb, song.data(), song.size(), config()));
        for (const Step& step : run) {
            SCOPED_TRACE(std::string(step.what) + " " + std::to_string(step.sample));
            seek(pb, step.sample);
            EXPECT_EQ(playbackPosition(pb), step.sample);
            EXPECT_TRUE(matches(ref, step.sample, renderChunks(pb, kCompare, chunks)));
        }
    }
}

TEST(Seek, RemaindersCarriedOverManyGapsComeBackWithTheSnapshot) {
    const std::vector<uint8_t>& song = manyGapsSong();
    const uint64_t length = 6000 * 23 + 2 * 44100;
    const std::vector<float> ref = reference(song, length);
    Playback pb;
    ASSERT_TRUE(open(pb, song.data(), song.size(), config()));
    std::mt19937_64 rng(5);
    for (int i = 0; i < 12; ++i) {
        const uint64_t at = rng() % (length - kCompare);
        SCOPED_TRACE(at);
        seek(pb, at);
        EXPECT_TRUE(matches(ref, at, renderChunks(pb, kCompare)));
    }
}

TEST(Seek, AFullStoreThinsOutAndStaysExact) {
    const std::vector<uint8_t>& song = seekSong();
    const std::vector<float> ref = reference(song, kLength);
    PlaybackConfig c = config(64);
    c.snapshotMemory = 0;  // the least there may be
    Playback pb;
    ASSERT_TRUE(open(pb, song.data(), song.size(), c));
    EXPECT_EQ(pb.storeBytes, minSnapshotMemory());
    EXPECT_TRUE(matches(ref, 0, renderChunks(pb, kLength, {1411})));

    EXPECT_GT(pb.interval, 64u) << "the store should have filled up";
    EXPECT_LE(pb.storeUsed, pb.storeBytes);
    EXPECT_LE(pb.largestSnapshot * 2, pb.storeBytes);
    // Every slot is in one snapshot's chain, free, or never used: thinning
    // gave back what it dropped.
    std::vector<int> owner(pb.slotCount, 0);
    uint64_t used = 0;
    for (uint32_t i = 0; i < pb.snapshotCount; ++i) {
        const SnapshotEntry& e = pb.entries[i];
        EXPECT_EQ(e.sample, i * pb.interval) << i;
        used += e.bytes;
        uint32_t slot = e.slot;
        for (uint64_t k = 0; k < (e.bytes + kSlotBytes - 1) / kSlotBytes; ++k) {
            ASSERT_LT(slot, pb.freshSlot) << i;
            ++owner[slot];
            slot = pb.nextSlot[slot];
        }
        EXPECT_EQ(slot, kNoSlot) << i << ": the chain ends with the snapshot";
    }
    for (uint32_t slot = pb.freeSlot; slot != kNoSlot; slot = pb.nextSlot[slot]) ++owner[slot];
    for (uint32_t slot = 0; slot < pb.freshSlot; ++slot) EXPECT_EQ(owner[slot], 1) << slot;
    EXPECT_EQ(used, pb.storeUsed);
    EXPECT_LE(pb.store.committed, pb.storeBytes);
    EXPECT_EQ(pb.nextSnapshot.load(), pb.entries[pb.snapshotCount - 1].sample + pb.interval);

    std::mt19937_64 rng(7);
    for (int i = 0; i < 12; ++i) {
        const uint64_t at = rng() % (kLength - kCompare);
        SCOPED_TRACE(at);
        seek(pb, at);
        EXPECT_TRUE(matches(ref, at, renderChunks(pb, kCompare)));
    }
}

// With free-running seeds there is no reference but the playback itself:
// seeks, through snapshots the second engine took, give what rendering from
// sample 0 gives.
TEST(Seek, FreeRunningSeedsSnapshotsOfTheSecondEngine) {
    const std::vector<uint8_t>& song = seekSong();
    PlaybackConfig c = config();
    c.seed.reset();
    c.prepareEngine = true;
    Playback pb;
    ASSERT_TRUE(open(pb, song.data(), song.size(), c));
    EXPECT_GE(prepare(pb, kLength), kLength);
    EXPECT_EQ(playbackPosition(pb), 0u) << "prepare leaves the playing position alone";

    std::mt19937_64 rng(3);
    std::vector<uint64_t> targets;
    std::vector<std::vector<float>> got;
    for (int i = 0; i < 10; ++i) {
        targets.push_back(rng() % (kLength - kCompare));
        seek(pb, targets.back());
        got.push_back(renderChunks(pb, kCompare));
    }
    seek(pb, 0);
    const std::vector<float> line = renderChunks(pb, kLength, {1411});
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_TRUE(matches(line, targets[i], got[i]));
    }

    // The seeds are the playback's own: another free-running one sounds otherwise.
    Playback other;
    ASSERT_TRUE(open(other, song.data(), song.size(), c));
    EXPECT_NE(renderChunks(other, kLength, {44100}), line);
}

// prepare on its own thread while the playing thread renders, seeks and has
// seeks requested.
TEST(Seek, PrepareBesideRendering) {
    const std::vector<uint8_t>& song = seekSong();
    const std::vector<float> ref = reference(song, kLength);
    PlaybackConfig c = config();
    c.prepareEngine = true;
    Playback pb;
    ASSERT_TRUE(open(pb, song.data(), song.size(), c));
    std::atomic<bool> stop{false};
    std::thread ahead([&] { prepare(pb, kLength, &stop); });

    EXPECT_TRUE(matches(ref, 0, renderChunks(pb, 20000, {1411})));
    std::mt19937_64 rng(11);
    for (int i = 0; i < 16; ++i) {
        const uint64_t at = rng() % (kLength - kCompare);
        SCOPED_TRACE(at);
        if (i % 2 == 0) {
            seek(pb, at);
        } else {
            requestSeek(pb, at);
        }
        EXPECT_TRUE(matches(ref, at, renderChunks(pb, kCompare, {512})));
    }
    ahead.join();
    EXPECT_GE(preparedUntil(pb), kLength);
    for (uint32_t i = 0; i < pb.snapshotCount; ++i)
        EXPECT_EQ(pb.entries[i].sample, i * pb.interval) << i;
    const uint64_t at = kLength - kCompare;
    seek(pb, at);
    EXPECT_TRUE(matches(ref, at, renderChunks(pb, kCompare)));
}

}  // namespace
