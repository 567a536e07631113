// The live path: MIDI at every offset of a block lands on the sample a
// module with the same events plays it at, whatever the block size; patch
// edits reach sounding notes at the next frame without a click; the
// recording, as a module and as a song, renders to exactly what the session
// produced; and a performance of a MIDI file gives the import's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi/import.h"
#include "authoring/song/song_format.h"
#include "live/live_session.h"
#include "live/recording.h"
#include "player/offline_render.h"

using namespace viradaz;
using namespace viradaz::live;

namespace {

const authoring::Bank& bundled() {
    static const authoring::Bank bank = [] {
        authoring::Diagnostics diag;
        return *authoring::builtinBank(diag);
    }();
    return bank;
}

int patchIndex(const std::string& name) {
    const auto& p = bundled().patches;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i].name == name) return static_cast<int>(i);
    return -1;
}

struct Session {
    std::shared_ptr<PatchVersions> versions = std::make_shared<PatchVersions>();
    LiveSessionPtr live;
    explicit Session(std::array<std::string, kChannels> patches = {},
                     std::vector<uint8_t> master = {}) {
        std::string error;
        auto bank = makeLiveBank(bundled(), authoring::defaultMelodicChannels(bundled()), patches,
                                 *versions, error);
        EXPECT_TRUE(bank) << error;
        LiveSetup setup;
        setup.master = std::move(master);
        live = openLiveSession(std::move(bank), setup, versions);
    }
};

// A MIDI message at an absolute sample.
struct Timed {
    uint64_t sample;
    std::vector<uint8_t> bytes;
};

// Plays `events` (ordered by sample) in blocks of `block` for `total`
// samples; `before(blockStart)` may edit the session before each block.
std::vector<float> perform(LiveSession& s, const std::vector<Timed>& events, uint32_t block,
                           uint64_t total, const std::function<void(uint64_t)>& before = nullptr) {
    std::vector<float> out(2 * total);
    size_t next = 0;
    for (uint64_t at = 0; at < total; at += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, total - at));
        if (before) before(at);
        for (; next < events.size() && events[next].sample < at + n; ++next)
            sendMidi(s, static_cast<uint32_t>(events[next].sample - at), events[next].bytes.data(),
                     events[next].bytes.size());
        renderLive(s, out.data() + 2 * at, n);
    }
    return out;
}

// The first `total` samples of a module as ktz render gives them (seed 0).
std::vector<float> renderModule(const std::vector<uint8_t>& image, uint64_t total) {
    EXPECT_TRUE(validateModule(image.data(), image.size()).ok);
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.lengthSamples = total;
    options.seed = 0;
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* p, uint32_t n) {
        out.insert(out.end(), p, p + 2 * n);
        return true;
    });
    return out;
}

LiveRecording recordingOf(LiveSession& s) {
    LiveRecording r;
    drainRecording(s, r);
    return r;
}

// The first sample where two renders differ, or -1.
int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i / 2);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n / 2);
}

double peakOf(const std::vector<float>& x, uint64_t from, uint64_t to) {
    double p = 0;
    for (uint64_t i = 2 * from; i < 2 * to; ++i) p = std::max(p, std::fabs(double{x[i]}));
    return p;
}

// A performance that uses every kind of event: notes on several channels
// (some at one sample), program changes, the mod wheel, volume, the sustain
// pedal, bends and General MIDI drums, several of them at one sample in an
// order a module would not keep.
std::vector<Timed> busyPerformance() {
    return {
        {0, {0x90, 60, 100}},
        {0, {0x99, 36, 120}},
        {1, {0x91, 48, 90}},
        {777, {0xB0, 1, 90}},
        {1000, {0x99, 42, 80}},
        {1000, {0x99, 38, 100}},
        {1000, {0x99, 42, 127}},
        {
            5000,
            {0x90, 64, 70},
        },
        {5000, {0xB0, 7, 60}},
        {5000, {0xC1, 81}},
        {5000, {0x91, 55, 100}},
        {9000, {0xB0, 64, 127}},
        {9100, {0x80, 60, 0}},
        {12000, {0xE1, 0x00, 0x60}},
        {12001, {0x99, 46, 90}},
        {15000, {0xB0, 64, 0}},
        {15000, {0x90, 67, 110}},
        {15000, {0x80, 67, 0}},
        {20000, {0xE1, 0x00, 0x40}},
        {22050, {0x80, 64, 0}},
        {22050, {0x81, 55, 0}},
        {30000, {0x92, 72, 100}},
    };
}

constexpr uint64_t kLength = 40000;

}  // namespace

// Every block size gives the same samples, and they are those of the
// recording rendered as a module.
TEST(LivePath, BlockSizesAndTheRecordingGiveTheSameSamples) {
    Session reference;
    const std::vector<float> want = perform(*reference.live, busyPerformance(), 8192, kLength);
    EXPECT_GT(peakOf(want, 0, kLength), 0.01);
    std::string error;
    const std::vector<uint8_t> image = recordingBytes(recordingOf(*reference.live), error);
    ASSERT_FALSE(image.empty()) << error;
    EXPECT_EQ(firstDifference(renderModule(image, kLength), want), -1);
    for (uint32_t block : {1u, 2u, 3u, 63u, 64u, 128u, 255u, 256u, 257u, 1000u, 4096u}) {
        Session s;
        EXPECT_EQ(firstDifference(perform(*s.live, busyPerformance(), block, kLength), want), -1)
            << "blocks of " << block;
    }
}

// One note at each offset of a block (all of them for small blocks, the
// edges for large ones) sounds from the sample a module starts it at.
TEST(LivePath, AnEventAtAnyOffsetLandsOnItsSample) {
    struct Case {
        uint32_t block;
        std::vector<uint32_t> offsets;
    };
    std::vector<Case> cases = {{1, {0}},
                               {7, {}},
                               {64, {}},
                               {256, {0, 1, 128, 255}},
                               {8192, {0, 1, 255, 256, 257, 4095, 8191}}};
    for (uint32_t o = 0; o < 7; ++o) cases[1].offsets.push_back(o);
    for (uint32_t o = 0; o < 64; ++o) cases[2].offsets.push_back(o);
    for (const Case& c : cases) {
        for (uint32_t offset : c.offsets) {
            const uint64_t at = c.block + offset;  // in the second block
            const uint64_t total = 2 * c.block + 600;
            Session s;
            const std::vector<float> heard =
                perform(*s.live, {{at, {0x90, 69, 100}}}, c.block, total);
            // The module: channel 1 given its patch at tick 0, the note at
            // tick `at` (one tick per sample).
            ModuleData m;
            m.timeDivision = kLiveTicksPerQuarter;
            m.tempos = {{0, kStartTempo}};
            auto master = authoring::defaultMasterBytes();
            m.globalParams.assign(master.begin(), master.end());
            m.patchMap = buildPatchMap({authoring::patchBytes(
                bundled().patches[static_cast<size_t>(patchIndex(bundled().gmPrograms[0]))])});
            m.channels[0].programs = {{0, 0}};
            m.channels[0].notes = {{static_cast<uint32_t>(at), 69, 100}};
            const std::vector<float> want = renderModule(writeModule(m), total);
            ASSERT_EQ(firstDifference(heard, want), -1)
                << "block " << c.block << " offset " << offset;
            EXPECT_EQ(peakOf(heard, 0, at), 0.0);
            EXPECT_GT(peakOf(heard, at, at + 300), 0.0);
        }
    }
}

// An edit of a sounding channel's patch reaches its notes at the next frame
// (not before, and without restarting them); on a silent channel the
// recording holds it exactly.
TEST(LivePath, PatchEditsReachSoundingNotesAtTheNextFrame) {
    const int organ = patchIndex("Drawbar Organ");
    authoring::PatchDef edited = bundled().patches[static_cast<size_t>(organ)];
    edited.bytes[kOsc1 + 1] = static_cast<uint8_t>(edited.bytes[kOsc1 + 1] + 12);  // an octave up
    const std::vector<uint8_t> bytes = authoring::patchBytes(edited);
    std::array<std::string, kChannels> patches;
    patches[0] = "Drawbar Organ";
    const std::vector<Timed> held = {{0, {0x90, 60, 100}}};
    constexpr uint32_t kBlock = 100;
    constexpr uint64_t kEditAt = 10000;  // a block start inside a frame (10000 = 39 * 256 + 16)

    Session plain(patches), changed(patches);
    const std::vector<float> a = perform(*plain.live, held, kBlock, 20000);
    const std::vector<float> b = perform(*changed.live, held, kBlock, 20000, [&](uint64_t at) {
        if (at == kEditAt) postPatch(*changed.live, 0, bytes);
    });
    const uint64_t nextFrame = (kEditAt / kFrameLength + 1) * kFrameLength;
    // (The first sample of the frame may come out the same.)
    EXPECT_GE(firstDifference(a, b), static_cast<int64_t>(nextFrame));
    EXPECT_LE(firstDifference(a, b), static_cast<int64_t>(nextFrame + 4));
    EXPECT_EQ(meters(*changed.live).voices.load(), 1u);  // the same voice plays on
    // No click: the largest step from one sample to the next around the
    // edit is no larger than the notes' own.
    auto largestStep = [&](const std::vector<float>& x, uint64_t from, uint64_t to) {
        double d = 0;
        for (uint64_t i = from; i < to; ++i)
            d = std::max(d, std::fabs(double{x[2 * i + 2]} - x[2 * i]));
        return d;
    };
    EXPECT_LT(largestStep(b, nextFrame - 8, nextFrame + 8),
              1.5 * std::max(largestStep(a, 5000, 9000), largestStep(b, 12000, 16000)));
    LiveRecording late = recordingOf(*changed.live);
    EXPECT_FALSE(late.exact);

    // Edited while silent (after the note ended and its tail): exact.
    Session quiet(patches);
    const std::vector<Timed> two = {
        {0, {0x90, 60, 100}}, {3000, {0x80, 60, 0}}, {20000, {0x90, 62, 100}}};
    const std::vector<float> c = perform(*quiet.live, two, kBlock, 30000, [&](uint64_t at) {
        if (at == 15000)
            setChannelPatch(*quiet.live, 0, bytes.data(), bytes.size(), quiet.versions->add(bytes));
    });
    LiveRecording exact = recordingOf(*quiet.live);
    EXPECT_TRUE(exact.exact);
    std::string error;
    const std::vector<uint8_t> image = recordingBytes(exact, error);
    ASSERT_FALSE(image.empty()) << error;
    EXPECT_EQ(firstDifference(renderModule(image, 30000), c), -1);
}

// The recording as a song file reads back into the same module sound; a
// channel's patch selected from the bank and bank patches by program change
// are named after the bank.
// The peaks are kept until taken, and taking them starts them again.
TEST(LivePath, PeaksAreTakenAndStartAgain) {
    Session s;
    perform(*s.live, {{0, {0x91, 60, 100}}}, 256, 2048);
    const LivePeaks heard = takePeaks(*s.live);
    EXPECT_GT(heard.channels[1], 0.0f);
    EXPECT_EQ(heard.channels[0], 0.0f);
    EXPECT_GT(heard.master, 0.0f);
    const LivePeaks again = takePeaks(*s.live);
    EXPECT_EQ(again.master, 0.0f);
    EXPECT_EQ(*std::max_element(again.channels.begin(), again.channels.end()), 0.0f);
}

TEST(LivePath, TheRecordingAsASongRendersTheSame) {
    Session s;
    const std::vector<float> heard =
        perform(*s.live, busyPerformance(), 512, kLength, [&](uint64_t at) {
            if (at == 2048) selectPatch(*s.live, 2, patchIndex("Glass Bell"));
        });
    std::string error;
    auto song = recordingSong(recordingOf(*s.live), &bundled(), error);
    ASSERT_TRUE(song) << error;
    EXPECT_NE(song->find("Glass Bell"), std::string::npos) << song->substr(0, 3000);
    authoring::Diagnostics diag;
    auto built = authoring::buildSong(*song, "", diag);
    ASSERT_TRUE(built) << (diag.errors.empty() ? "" : diag.errors[0]);
    EXPECT_EQ(firstDifference(renderModule(writeModule(*built), kLength), heard), -1);
}

// A MIDI file played into a session (at one tick per sample) gives the
// import's events: the same notes, controllers and patches on every channel,
// and so the same sound.
TEST(LivePath, APerformanceGivesTheImportsEvents) {
    std::vector<Timed> events = busyPerformance();
    // The file: one track, the events at their samples as ticks.
    std::vector<uint8_t> track;
    uint64_t last = 0;
    for (const Timed& e : events) {
        uint32_t delta = static_cast<uint32_t>(e.sample - last);
        last = e.sample;
        uint8_t groups[4];
        int n = 0;
        do groups[n++] = delta & 0x7F, delta >>= 7;
        while (delta);
        while (n-- > 0) track.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
        track.insert(track.end(), e.bytes.begin(), e.bytes.end());
    }
    const uint32_t endDelta = static_cast<uint32_t>(kLength - last);
    track.insert(track.end(), {static_cast<uint8_t>(0x80 | endDelta >> 14),
                               static_cast<uint8_t>(0x80 | (endDelta >> 7 & 0x7F)),
                               static_cast<uint8_t>(endDelta & 0x7F), 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M',
                                 'T',
                                 'h',
                                 'd',
                                 0,
                                 0,
                                 0,
                                 6,
                                 0,
                                 0,
                                 0,
                                 1,
                                 static_cast<uint8_t>(kLiveTicksPerQuarter >> 8),
                                 static_cast<uint8_t>(kLiveTicksPerQuarter & 0xFF),
                                 'M',
                                 'T',
                                 'r',
                                 'k'};
    for (int i = 3; i >= 0; --i) file.push_back(static_cast<uint8_t>(track.size() >> (8 * i)));
    file.insert(file.end(), track.begin(), track.end());
    authoring::MidiImport imported = authoring::importMidi(file.data(), file.size(), bundled());
    ASSERT_EQ(imported.error, "");

    Session s({}, imported.module.globalParams);
    perform(*s.live, events, 300, kLength);
    LiveRecording rec = recordingOf(*s.live);
    rec.samples = kLength;
    std::string error;
    auto played = recordingModule(rec, error);
    ASSERT_TRUE(played) << error;
    auto patchOf = [](const ModuleData& m, uint8_t program) {
        return authoring::readPatch(m.patchMap, program);
    };
    for (int ch = 0; ch < kChannels; ++ch) {
        const ChannelEvents& want = imported.module.channels[ch];
        const ChannelEvents& got = played->channels[ch];
        EXPECT_EQ(got.notes, want.notes) << "channel " << ch + 1;
        EXPECT_EQ(got.controllers, want.controllers) << "channel " << ch + 1;
        // A session gives every channel its patch at sample 0; a file's
        // channels start with program 0 without one.
        std::vector<ValueEvent> programs = got.programs;
        if (!programs.empty() && programs[0].tick == 0 &&
            (want.programs.empty() || want.programs[0].tick != 0)) {
            EXPECT_EQ(patchOf(*played, programs[0].value), patchOf(imported.module, 0));
            programs.erase(programs.begin());
        }
        ASSERT_EQ(programs.size(), want.programs.size()) << "channel " << ch + 1;
        for (size_t i = 0; i < programs.size(); ++i) {
            EXPECT_EQ(programs[i].tick, want.programs[i].tick);
            EXPECT_EQ(patchOf(*played, programs[i].value),
                      patchOf(imported.module, want.programs[i].value));
        }
    }
    std::vector<uint8_t> a = writeModule(imported.module), b = writeModule(*played);
    EXPECT_EQ(firstDifference(renderModule(a, kLength), renderModule(b, kLength)), -1);
}

// A bank saved again (a patch changed, another put in front of it) reaches
// the notes that sound at the next frame; the channel still plays its patch
// by name.
TEST(LivePath, ABankSavedAgainReachesTheNotesThatSound) {
    std::array<std::string, kChannels> patches;
    patches[0] = "Drawbar Organ";
    Session plain(patches), watched(patches);
    authoring::Bank saved = bundled();
    for (authoring::PatchDef& p : saved.patches)
        if (p.name == "Drawbar Organ")
            p.bytes[kOsc1 + 1] = static_cast<uint8_t>(p.bytes[kOsc1 + 1] + 12);
    authoring::PatchDef extra = saved.patches[0];
    extra.name = "New Patch";
    saved.patches.insert(saved.patches.begin(), extra);
    std::string error;
    auto bank =
        makeLiveBank(saved, authoring::defaultMelodicChannels(saved), {}, *watched.versions, error);
    ASSERT_TRUE(bank) << error;
    const std::vector<Timed> held = {{0, {0x90, 60, 100}}};
    const std::vector<float> a = perform(*plain.live, held, 128, 12000);
    const std::vector<float> b = perform(*watched.live, held, 128, 12000, [&](uint64_t at) {
        if (at == 5120 + 128) postBank(*watched.live, std::move(bank));
    });
    const int64_t d = firstDifference(a, b);
    EXPECT_GE(d, 5376);
    EXPECT_LE(d, 5376 + 4);
    const int now = channelPatch(*watched.live, 0);
    ASSERT_GE(now, 0);
    EXPECT_EQ(currentBank(*watched.live).bank.patches[static_cast<size_t>(now)].name,
              "Drawbar Organ");
    collectBanks(*watched.live);
}
