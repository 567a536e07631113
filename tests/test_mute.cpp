// Muting, channel volumes and channel meters: a muted channel's strip runs on
// untouched while nothing of it reaches the mix or the send buses; a volume
// scales what it adds, the same on every render path; the meters read what
// each strip adds to the mix; and a playback that unmutes (or puts every
// volume back to 1) goes on with the uninterrupted render, bit for bit, with
// its snapshots untouched by the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_player.h"
#include "player/offline_render.h"
#include "player/seek.h"
#include "tests/fixtures.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kSeed = 77;
constexpr uint64_t kLength = 2 * 44100;
constexpr uint32_t kChunk = 1411;

// The busy golden song: four channels with sends, delays, compressors and
// program changes, the master section with reverb, delay and compressor.
const std::vector<uint8_t>& busy() {
    static const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    return image;
}

// Renders `samples` of the song with its own player, `muted` from sample
// `from` on; the player is left where it stopped.
struct Rendered {
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    std::unique_ptr<ModulePlayer> player = std::make_unique<ModulePlayer>();
    std::vector<float> out;
    float peaks[kStrips] = {};
};

std::unique_ptr<Rendered> renderSong(const std::vector<uint8_t>& image, uint64_t samples,
                                     uint32_t muted, bool meters = false, uint64_t from = 0) {
    auto r = std::make_unique<Rendered>();
    r->engine->seeds = SeedSource{true, kSeed};
    if (meters) r->engine->channelPeaks = r->peaks;
    open(*r->player, image.data(), image.size(), r->engine.get());
    play(*r->player);
    r->out.resize(2 * samples);
    for (uint64_t done = 0; done < samples;) {
        uint64_t n = std::min<uint64_t>(kChunk, samples - done);
        if (done < from) n = std::min(n, from - done);
        r->engine->mutedChannels = done >= from ? muted : 0;
        renderAudio(r->player.get(), r->out.data() + 2 * done, static_cast<uint32_t>(n));
        done += n;
    }
    return r;
}

// The bytes of the engine from `first` up to (not including) `last`.
template <typename A, typename B>
bool sameBytes(const SynthEngine& a, const SynthEngine& b, A SynthEngine::*first,
               B SynthEngine::*last) {
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    const size_t from =
        static_cast<size_t>(reinterpret_cast<const unsigned char*>(&(a.*first)) - pa);
    const size_t to = static_cast<size_t>(reinterpret_cast<const unsigned char*>(&(a.*last)) - pa);
    return std::memcmp(pa + from, pb + from, to - from) == 0;
}

float peakOf(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

TEST(Mute, AMutedChannelRunsOnUnchangedAndIsNotHeard) {
    // The same request sizes for both: one block's scratch (a compressor's
    // detector levels) depends on them.
    const auto heard = renderSong(busy(), kLength, 0, false, 20000);
    for (uint32_t mask : {1u << 0, 1u << 2, 0x5u, 0xFFFFu}) {
        SCOPED_TRACE(mask);
        const auto muted = renderSong(busy(), kLength, mask, false, 20000);
        // Voices, controllers, modulation and strips: exactly as when heard
        // (the strips' delay lines are each engine's own memory).
        EXPECT_TRUE(sameBytes(*heard->engine, *muted->engine, &SynthEngine::patchMap,
                              &SynthEngine::channels));
        for (uint32_t ch = 0; ch < kStrips; ++ch) {
            ChannelStrip a = heard->engine->channels[ch];
            ChannelStrip b = muted->engine->channels[ch];
            a.modDelay.lineLeft = b.modDelay.lineLeft = nullptr;
            a.modDelay.lineRight = b.modDelay.lineRight = nullptr;
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "channel " << ch;
            EXPECT_EQ(std::memcmp(heard->engine->channelDelayMemory[ch],
                                  muted->engine->channelDelayMemory[ch],
                                  sizeof heard->engine->channelDelayMemory[ch]),
                      0)
                << "channel " << ch;
        }
        // What was heard before the mute is the same; after it, it is not.
        EXPECT_EQ(std::memcmp(heard->out.data(), muted->out.data(), 2 * 20000 * sizeof(float)), 0);
        EXPECT_NE(std::memcmp(heard->out.data() + 2 * 20000, muted->out.data() + 2 * 20000,
                              2 * (kLength - 20000) * sizeof(float)),
                  0);
    }
}

TEST(Mute, MetersDoNotChangeTheSound) {
    const auto plain = renderSong(busy(), kLength, 0);
    const auto metered = renderSong(busy(), kLength, 0, true);
    EXPECT_EQ(plain->out, metered->out);
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if (ch < 4)
            EXPECT_GT(metered->peaks[ch], 0.0f) << ch;
        else
            EXPECT_EQ(metered->peaks[ch], 0.0f) << ch << " has no notes";
    }
    const auto muted = renderSong(busy(), kLength, 1u << 1, true);
    EXPECT_EQ(muted->peaks[1], 0.0f) << "a muted channel adds nothing to the mix";
    EXPECT_EQ(muted->peaks[0], metered->peaks[0]);
}

// One dry channel, master effects off: the output is the strip's
// contribution through the open master filters, so its peak is the meter's.
TEST(Mute, TheMeterReadsWhatTheStripAddsToTheMix) {
    for (uint8_t gain : {128, 64, 20}) {
        ModuleData d = fixtures::makeModuleData();
        auto patch = fixtures::simplePatch();
        patch[kChannelBytesOffset + kGain] = gain;
        d.patchMap = buildPatchMap({patch});
        fixtures::addNote(d, 0, 0, 60, 127, 48);
        const auto r = renderSong(fixtures::makeModule(d), 30000, 0, true);
        const float out = peakOf(r->out);
        SCOPED_TRACE(static_cast<int>(gain));
        EXPECT_GT(out, 0.01f);
        EXPECT_NEAR(r->peaks[0], out, 0.02f * out);
    }
}

// The busy song with channel 2 at `volume` (null: none set) on `path`, with
// the channel meters.
struct Scaled {
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    std::vector<float> out;
    float peaks[kStrips] = {};
    double energy[kStrips] = {};
};

std::unique_ptr<Scaled> renderScaled(const float* volumes, KernelPath path) {
    auto r = std::make_unique<Scaled>();
    auto player = std::make_unique<ModulePlayer>();
    r->engine->seeds = SeedSource{true, kSeed};
    r->engine->kernelPath = path;
    r->engine->channelPeaks = r->peaks;
    r->engine->channelEnergy = r->energy;
    r->engine->channelVolumes = volumes;
    open(*player, busy().data(), busy().size(), r->engine.get());
    play(*player);
    r->out.resize(2 * kLength);
    for (uint64_t done = 0; done < kLength; done += kChunk)
        renderAudio(player.get(), r->out.data() + 2 * done,
                    static_cast<uint32_t>(std::min<uint64_t>(kChunk, kLength - done)));
    return r;
}

// A volume scales what the strip adds and nothing else: the strip runs as
// at volume 1 (its meters read exactly half the peak and a quarter of the
// energy at 0.5), every render path gives the same bits, volume 1 gives the
// song, and volume 0 the mix of a muted channel (as values: +0 and -0 may
// differ).
TEST(Mute, AVolumeScalesWhatTheStripAdds) {
    const float unity[kStrips] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    float half[kStrips] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    half[2] = 0.5f;
    float zero[kStrips] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    zero[2] = 0.0f;
    const auto plain = renderScaled(nullptr, KernelPath::reference);
    const auto scaled = renderScaled(half, KernelPath::reference);
    EXPECT_EQ(renderScaled(unity, KernelPath::automatic)->out, plain->out);
    EXPECT_NE(scaled->out, plain->out);
    for (KernelPath path : {KernelPath::wide4, KernelPath::wide8}) {
        SCOPED_TRACE(static_cast<int>(path));
        EXPECT_EQ(renderScaled(half, path)->out, scaled->out);
    }
    EXPECT_GT(plain->peaks[2], 0.0f);
    EXPECT_EQ(scaled->peaks[2], plain->peaks[2] * 0.5f);
    EXPECT_EQ(scaled->energy[2], plain->energy[2] * 0.25);
    for (uint32_t ch : {0u, 1u, 3u}) {
        EXPECT_EQ(scaled->peaks[ch], plain->peaks[ch]) << ch;
        EXPECT_EQ(scaled->energy[ch], plain->energy[ch]) << ch;
    }
    EXPECT_TRUE(
        sameBytes(*plain->engine, *scaled->engine, &SynthEngine::patchMap, &SynthEngine::channels));

    const auto silenced = renderScaled(zero, KernelPath::automatic);
    const auto muted = renderSong(busy(), kLength, 1u << 2);
    ASSERT_EQ(silenced->out.size(), muted->out.size());
    for (size_t i = 0; i < muted->out.size(); ++i) ASSERT_EQ(silenced->out[i], muted->out[i]) << i;
}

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

bool equalFrom(const std::vector<float>& ref, uint64_t at, const std::vector<float>& got) {
    return std::memcmp(ref.data() + 2 * at, got.data(), got.size() * sizeof(float)) == 0;
}

std::vector<float> renderPlayback(Playback& pb, uint64_t count) {
    std::vector<float> out(2 * count);
    for (uint64_t done = 0; done < count; done += kChunk)
        render(pb, out.data() + 2 * done,
               static_cast<uint32_t>(std::min<uint64_t>(kChunk, count - done)));
    return out;
}

// Muting for a stretch that spans many snapshot intervals, then unmuting:
// the next samples are the uninterrupted render's, and seeks anywhere stay
// exact (the muted engine took no snapshots).
TEST(Mute, UnmutingGoesOnExactlyAsIfNeverMuted) {
    const std::vector<float> ref = reference(busy(), kLength);
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "with a second engine preparing" : "one engine");
        Playback pb;
        PlaybackConfig c;
        c.seed = kSeed;
        c.snapshotInterval = 3000;
        c.prepareEngine = ahead;
        ASSERT_TRUE(open(pb, busy().data(), busy().size(), c));
        float peaks[kStrips] = {};
        pb.channelPeaks = peaks;
        EXPECT_TRUE(equalFrom(ref, 0, renderPlayback(pb, 10000)));
        pb.mutedChannels.store(0b1010);
        std::fill(std::begin(peaks), std::end(peaks), 0.0f);
        const std::vector<float> muted = renderPlayback(pb, 30000);
        EXPECT_FALSE(equalFrom(ref, 10000, muted));
        EXPECT_EQ(peaks[1], 0.0f);
        EXPECT_GT(peaks[0], 0.0f);
        if (ahead) prepare(pb, kLength);
        pb.mutedChannels.store(0);
        EXPECT_TRUE(equalFrom(ref, 40000, renderPlayback(pb, 20000)));

        std::mt19937_64 rng(8);
        for (int i = 0; i < 8; ++i) {
            const uint64_t at = rng() % (kLength - 4000);
            SCOPED_TRACE(at);
            seek(pb, at);
            EXPECT_TRUE(equalFrom(ref, at, renderPlayback(pb, 4000)));
        }
        // A seek while muted, then unmuting without one.
        pb.mutedChannels.store(1);
        seek(pb, 5000);
        renderPlayback(pb, 8000);
        pb.mutedChannels.store(0);
        EXPECT_TRUE(equalFrom(ref, 13000, renderPlayback(pb, 6000)));
        // A volume, then back to 1.
        pb.channelVolumes[3].store(0.25f);
        EXPECT_FALSE(equalFrom(ref, 19000, renderPlayback(pb, 9000)));
        pb.channelVolumes[3].store(1.0f);
        EXPECT_TRUE(equalFrom(ref, 28000, renderPlayback(pb, 6000)));
    }
}

}  // namespace
