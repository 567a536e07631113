// The sequencer's batches and the render pump's timing, recorded without an
// engine: batches go to a recorder together with the sample position at
// which they were sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/audio_stream.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/timeline.h"
#include "shell/heard_clock.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;

namespace {

using Bytes = std::vector<uint8_t>;

struct Batch {
    uint32_t tick;
    uint32_t sample;  // samplesRendered when the batch was sent
    Bytes bytes;      // including the closing 0xFD
};

struct Recorder {
    ModulePlayer* player = nullptr;
    std::vector<Batch> batches;
};

// Length of a batch up to and including its 0xFD, scanned the way the engine
// reads it: only the byte at the start of a message can be a status byte.
size_t batchLength(const uint8_t* batch) {
    size_t i = 0;
    uint8_t running = 0;
    while (true) {
        if (batch[i] >= 0x80) {
            if (batch[i] == kEndOfBatch) return i + 1;
            running = batch[i++];
        }
        i += (running & 0xF0) == 0xC0 ? 1 : 2;
        if (i >= kMidiBufferBytes) return kMidiBufferBytes + 1;
    }
}

void record(void* user, const uint8_t* batch) {
    auto& r = *static_cast<Recorder*>(user);
    size_t length = batchLength(batch);
    ASSERT_LE(length, kMidiBufferBytes) << "batch without its end marker";
    r.batches.push_back(
        {r.player->curTime, r.player->samplesRendered.load(), Bytes(batch, batch + length)});
}

// A player over `image` without engine or output, its batches recorded.
struct Rig {
    Bytes image;
    std::unique_ptr<ModulePlayer> player = std::make_unique<ModulePlayer>();
    Recorder rec;

    explicit Rig(Bytes bytes) : image(std::move(bytes)) {
        rec.player = player.get();
        player->sink = record;
        player->sinkUser = &rec;
        open(*player, image.data(), image.size(), nullptr);
    }
    // Plays and calls serviceEvents until the song ends.
    std::vector<Batch>& sequence() {
        play(*player);
        for (int guard = 0; player->playing.load() != 0 && guard < 100000; ++guard)
            serviceEvents(*player);
        return rec.batches;
    }
    // One request; without an engine every sample must come back 0.
    void pull(uint32_t count, bool check = true) {
        buffer.assign(2 * static_cast<size_t>(count), NAN);
        renderAudio(player.get(), buffer.data(), count);
        if (!check) return;
        for (float x : buffer) ASSERT_EQ(x, 0.0f);
    }
    std::vector<float> buffer;
};

ModuleData noPatchData() {
    return makeModuleData();
}

// The batches of a module as byte strings, in order.
std::vector<Bytes> batchesOf(const ModuleData& d) {
    Rig rig(makeModule(d));
    std::vector<Bytes> out;
    for (const Batch& b : rig.sequence()) out.push_back(b.bytes);
    return out;
}

struct Message {
    uint8_t status, d0, d1;
    bool operator==(const Message&) const = default;
};

// Parses a batch the way the engine does: a byte of 0x80 or more at the start
// of a message is a status byte, the rest follow running status.
std::vector<Message> parse(const Bytes& b, uint8_t& running) {
    std::vector<Message> out;
    size_t i = 0;
    while (i < b.size()) {
        if (b[i] >= 0x80) {
            if (b[i] == kEndOfBatch) break;
            running = b[i++];
        }
        Message m{running, b[i++], 0};
        if ((running & 0xF0) != 0xC0) m.d1 = b[i++];
        out.push_back(m);
    }
    return out;
}

TEST(Sequencer, BatchesOfOneTick) {
    struct Case {
        const char* name;
        ModuleData data;
        std::vector<Bytes> expected;
    };
    std::vector<Case> cases;
    {
        ModuleData d = noPatchData();
        d.channels[2].notes = {{10, 60, 100}, {10, 64, 101}, {10, 67, 102}};
        cases.push_back({"three notes of one channel share one status byte",
                         d,
                         {{0x92, 60, 100, 64, 101, 67, 102, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[0].notes = {{0, 60, 100}};
        d.channels[1].notes = {{0, 62, 90}};
        cases.push_back({"notes of two channels", d, {{0x90, 60, 100, 0x91, 62, 90, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[4].notes = {{50, 60, 100}};
        d.channels[4].controllers[0] = {{0, 11}};
        d.channels[4].controllers[6] = {{0, 99}};
        cases.push_back(
            {"controllers 1 and 7", d, {{0xB4, 1, 11, 7, 99, 0xFD}, {0x94, 60, 100, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[3].notes = {{0, 60, 100}};
        d.channels[3].programs = {{0, 5}, {0, 6}};
        cases.push_back({"two program changes at one tick: the first goes with the notes",
                         d,
                         {{0xC3, 5, 0x93, 60, 100, 0xFD}, {0xC3, 6, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[0].notes = {{0, 60, 100}, {1, 48, 0}};
        cases.push_back({"a key going down by wrapping; velocity 0 sent as a note on",
                         d,
                         {{0x90, 60, 100, 0xFD}, {0x90, 48, 0, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[0].notes = {{0, 60, 100}, {0, 200, 100}, {0, 61, 0x90}};
        cases.push_back({"a key of 0x80 or more gets its status byte again",
                         d,
                         {{0x90, 60, 100, 0x90, 200, 100, 61, 0x90, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[7].notes = {{0, 60, 100}};
        d.channels[7].programs = {{0, 0x85}};
        d.channels[7].bends = {{0, 0x80, 0x40}};
        d.channels[7].controllers[1] = {{0, 3}};
        cases.push_back({"order in a channel: program, controllers, bend, notes",
                         d,
                         {{0xC7, 0x85, 0xB7, 2, 3, 0xE7, 0x80, 0x40, 0x97, 60, 100, 0xFD}}});
    }
    {
        ModuleData d = noPatchData();
        d.channels[0].notes = {{500, 60, 100}};
        cases.push_back({"earliest event at tick 500", d, {{0x90, 60, 100, 0xFD}}});
    }
    cases.push_back({"no events at all: one empty batch", noPatchData(), {{0xFD}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batchesOf(c.data), c.expected);
    }
}

TEST(Sequencer, TicksAndStateAcrossCalls) {
    ModuleData d = noPatchData();
    d.tempos = {{0, 400000}, {0, 300000, 3, 8, 24}, {200, 600000}};
    d.channels[1].notes = {{500, 60, 100}, {700, 60, 0}};
    Rig rig(makeModule(d));
    std::vector<Batch>& b = rig.sequence();
    // Tempo events at one tick are applied by successive calls, each with an (empty) batch.
    ASSERT_EQ(b.size(), 5u);
    std::vector<uint32_t> ticks;
    for (const Batch& x : b) ticks.push_back(x.tick);
    EXPECT_EQ(ticks, (std::vector<uint32_t>{0, 0, 200, 500, 700}));
    EXPECT_EQ(b[3].bytes, (Bytes{0x91, 60, 100, 0xFD}));
    EXPECT_EQ(rig.player->tempoSamples, 600000u * 441u);
    EXPECT_EQ(rig.player->timeSigNum, 4);
    EXPECT_EQ(rig.player->playing.load(), 0u);
    EXPECT_EQ(rig.player->nextTime, kNoPendingEvent);

    // After the end nothing more is sent.
    serviceEvents(*rig.player);
    EXPECT_EQ(rig.rec.batches.size(), 5u);

    // play starts again from the first event.
    rig.rec.batches.clear();
    EXPECT_EQ(rig.sequence().size(), 5u);
}

TEST(Sequencer, OversizedBatchGoesOutInPiecesAtOneTime) {
    // 2100 notes at one tick, every seventh key 0x80 or more: well over 4096 bytes.
    ModuleData d = noPatchData();
    std::vector<Message> expected;
    for (int i = 0; i < 2100; ++i) {
        uint8_t key = static_cast<uint8_t>(i % 7 == 0 ? 0x80 + i % 100 : i % 128);
        uint8_t velocity = static_cast<uint8_t>(i % 256);
        d.channels[9].notes.push_back({3, key, velocity});
        expected.push_back({0x99, key, velocity});
    }
    d.channels[9].notes.push_back({4, 1, 0});
    Rig rig(makeModule(d));
    std::vector<Batch>& b = rig.sequence();
    ASSERT_GE(b.size(), 3u);
    std::vector<Message> got;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        EXPECT_EQ(b[i].tick, 3u);
        EXPECT_EQ(b[i].sample, 0u);
        EXPECT_LE(b[i].bytes.size(), kMidiBufferBytes);
        EXPECT_EQ(b[i].bytes.front(), 0x99) << "every piece starts with its status byte";
        uint8_t running = 0;
        for (const Message& m : parse(b[i].bytes, running)) got.push_back(m);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(b.back().bytes, (Bytes{0x99, 1, 0, 0xFD}));
}

TEST(Pump, EventsLandOnTheirSamples) {
    // Division 96, tempo 500000: one tick is 229.6875 samples, 96 ticks 22050.
    ModuleData d = noPatchData();
    d.channels[0].notes = {{10, 60, 100}, {11, 61, 100}, {107, 62, 100}, {107, 63, 0}};
    d.channels[0].programs = {{107, 1}, {107, 2}};
    Rig rig(makeModule(d));
    rig.pull(16);  // loaded: zeros, nothing served
    EXPECT_TRUE(rig.rec.batches.empty());
    EXPECT_EQ(rig.player->samplesRendered.load(), 16u);

    play(*rig.player);
    EXPECT_EQ(rig.player->playStartSample.load(), 16u);
    // The first request serves the first event before rendering anything, and
    // the tick-10 start takes no time.
    rig.pull(200);
    ASSERT_EQ(rig.rec.batches.size(), 1u);
    EXPECT_EQ(rig.rec.batches[0].sample, 16u);
    // 229 samples to tick 11: the next request of 1000 serves it 29 samples in,
    // then 22050 samples to tick 107.
    rig.pull(1000);
    ASSERT_EQ(rig.rec.batches.size(), 2u);
    EXPECT_EQ(rig.rec.batches[1].sample, 16u + 229u);
    EXPECT_EQ(rig.player->samplesToEvent, 22050u - (1000u - 29u));
    rig.pull(22050);
    // Two program changes at one tick: the second batch follows with no samples between,
    // and the song ends inside this request.
    ASSERT_EQ(rig.rec.batches.size(), 4u);
    EXPECT_EQ(rig.rec.batches[2].sample, 16u + 229u + 22050u);
    EXPECT_EQ(rig.rec.batches[3].sample, rig.rec.batches[2].sample);
    EXPECT_EQ(rig.rec.batches[3].bytes, (Bytes{0xC0, 2, 0xFD}));
    EXPECT_EQ(rig.player->playing.load(), 0u);
    EXPECT_EQ(rig.player->silent.load(), 0u);
    EXPECT_EQ(rig.player->samplesRendered.load(), 16u + 200u + 1000u + 22050u);

    // Ended, then stopped: requests still count.
    rig.pull(8);
    stop(*rig.player);
    rig.pull(8);
    EXPECT_EQ(rig.player->samplesRendered.load(), 16u + 200u + 1000u + 22050u + 16u);
    EXPECT_EQ(rig.rec.batches.size(), 4u);

    // A zero-sample request changes nothing.
    play(*rig.player);
    rig.pull(0);
    EXPECT_EQ(rig.rec.batches.size(), 4u);
    rig.pull(8);
    EXPECT_EQ(rig.rec.batches.size(), 5u);
}

TEST(Pump, RemaindersCarryPast32Bits) {
    // One-tick gaps at division 96 leave 660000 each; the sum passes 2^32 at the
    // 6508th gap, which then lasts 230 samples instead of 229.
    ModuleData d = noPatchData();
    for (uint32_t t = 0; t <= 6510; ++t) d.channels[0].notes.push_back({t, 60, 0});
    Rig rig(makeModule(d));
    play(*rig.player);
    rig.pull(1600000);
    const std::vector<Batch>& b = rig.rec.batches;
    ASSERT_EQ(b.size(), 6511u);
    EXPECT_EQ(b[6507].sample, 6507u * 229u);
    EXPECT_EQ(b[6508].sample, 6508u * 229u + 1u);
    EXPECT_EQ(b[6510].sample, 6510u * 229u + 1u);
}

TEST(Pump, LastEventSampleMatchesTimelineWalk) {
    std::vector<ModuleData> songs;
    songs.push_back(noPatchData());
    {
        ModuleData d = noPatchData();
        addNote(d, 0, 0, 60, 100, 96);
        songs.push_back(d);
    }
    {
        ModuleData d = noPatchData();
        d.timeDivision = 480;
        d.tempos = {{0, 612345}, {777, 250000}, {777, 1500000}, {5000, 431111}};
        addNote(d, 2, 13, 60, 100, 9000);
        addNote(d, 5, 4001, 64, 100, 77);
        d.channels[5].controllers[3] = {{4001, 5}, {12000, 6}, {12000, 7}};
        d.channels[5].bends = {{20000, 1, 2}};
        songs.push_back(d);
    }
    {
        ModuleData d = noPatchData();
        d.timeDivision = 7;
        d.tempos = {{3, 123457}};
        for (uint32_t t = 100; t < 3000; t += 37)
            addNote(d, static_cast<int>(t % 16), t, 60, 100, t % 5);
        songs.push_back(d);
    }
    for (size_t i = 0; i < songs.size(); ++i) {
        SCOPED_TRACE(i);
        Rig rig(makeModule(songs[i]));
        play(*rig.player);
        while (rig.player->playing.load() != 0) rig.pull(16376, false);
        Module m;
        buildIndex(m, rig.image.data(), rig.image.size());
        EXPECT_EQ(walkTimeline(m).lastSample, rig.rec.batches.back().sample);
        if (i > 0) {
            EXPECT_GT(rig.rec.batches.back().sample, 20000u);
        }
    }
}

TEST(Pump, LastEventSampleMatchesTimelineWalkOnTheExampleSongs) {
    const std::filesystem::path dir = VIRADAZ_BINARY_DIR "/examples";
    int songs = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".ktz") continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<uint8_t> image;
        ASSERT_TRUE(loadModuleFile(entry.path().string(), image).ok());
        Rig rig(image);
        play(*rig.player);
        while (rig.player->playing.load() != 0) renderAudio(rig.player.get(), nullptr, 1u << 24);
        Module m;
        buildIndex(m, rig.image.data(), rig.image.size());
        EXPECT_EQ(walkTimeline(m).lastSample, rig.rec.batches.back().sample);
        ++songs;
    }
    // make test, which builds them first, wants the test run, not skipped.
    if (songs == 0 && std::getenv("VIRADAZ_NO_SKIP")) FAIL() << "no example songs built in " << dir;
    if (songs == 0) GTEST_SKIP() << "no example songs built in " << dir;
}

TEST(Pump, PlayTimeFromPosition) {
    struct Case {
        uint32_t heard, start;
        int32_t ms;
    };
    const Case cases[] = {
        {1000 - 45, 1000, -1},
        {1000 - 44, 1000, 0},
        {1000 + 44, 1000, 0},
        {1000 + 45, 1000, 1},
        {44100, 0, 1000},
        {static_cast<uint32_t>(-16384), 0, -371},
        {44100 * 7 + 5, 5, 7000},
        {0x80000000u + 44000, 0x7FFFFFFFu - 99, 1000},  // across the sign
        {44100 - 10, 0xFFFFFFF6u, 1000},                // across 2^32
    };
    for (const Case& c : cases)
        EXPECT_EQ(playTimeFromPosition(c.heard, c.start), c.ms) << c.heard << " " << c.start;
}

TEST(Pump, HeardClockFollowsTheStreamAcrossItsWrap) {
    // Byte positions as the stream reports them, with the sample each one is.
    HeardClock clock;
    EXPECT_EQ(heardSample(clock, kInitialPosition), static_cast<uint32_t>(-16384));
    EXPECT_EQ(heardSample(clock, 0), 0u);
    EXPECT_EQ(heardSample(clock, INT32_MAX - 3), 0x1FFFFFFFu);
    EXPECT_EQ(heardSample(clock, INT32_MIN), 0x20000000u);  // the stream wrapped; samples go on
    EXPECT_EQ(heardSample(clock, -4), 0x3FFFFFFFu);
    EXPECT_EQ(heardSample(clock, 4096), 0x40000400u);
}

TEST(Pump, PlayTimeThroughAScriptedOutput) {
    // The output asks for 1024 samples per 4096-byte step of its play position;
    // play comes after the first fill, so the song begins at output sample 1024.
    // The stream and the player are connected as viradaz connects them.
    ModuleData d = noPatchData();
    d.channels[0].notes = {{0, 60, 100}};
    Bytes image = makeModule(d);
    auto stream = std::make_unique<AudioStream>();
    stream->deviceChoice = AudioDeviceChoice::scripted;
    stream->runFillThread = false;
    auto player = std::make_unique<ModulePlayer>();
    Recorder rec;
    rec.player = player.get();
    player->sink = record;
    player->sinkUser = &rec;
    open(*player, image.data(), image.size(), nullptr);
    ASSERT_TRUE(start(*stream, renderAudio, player.get()));
    HeardClock clock;
    auto heardMs = [&] { return playTimeMs(*player, heardSample(clock, getPosition(*stream))); };
    auto fillAt = [&](uint32_t position) {
        stream->device.scriptPosition = position & kRingMask;
        fillOnce(*stream);
    };
    fillAt(4096);
    play(*player);
    EXPECT_EQ(player->playStartSample.load(), 1024u);
    EXPECT_EQ(heardMs(), (-65536 + 4096 - 4096) * 1000 / 176400);
    for (uint32_t k = 2; k <= 16; ++k) fillAt(4096 * k);
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].sample, 1024u);
    // Everything up to the song's first byte has been produced; it is heard
    // once the position has moved on by another 4096 bytes.
    stream->device.scriptPosition = 4096 - 177;
    EXPECT_EQ(heardMs(), -1);
    stream->device.scriptPosition = 4096 - 176;
    EXPECT_EQ(heardMs(), 0);
    close(*stream);
}

}  // namespace
