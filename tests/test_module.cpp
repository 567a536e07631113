#include <gtest/gtest.h>
#include <unistd.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "player/module.h"
#include "player/module_file.h"
#include "player/timeline.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;

namespace {

ModuleCheck check(const std::vector<uint8_t>& bytes) {
    return validateModule(bytes.data(), bytes.size());
}

// Indexes without validating first, so a test can also look up offsets in a module that the
// validator refuses. The index is built from a pointer into the vector; keep that vector alive for
// as long as module contents are read through the result.
Module indexOf(const std::vector<uint8_t>& bytes) {
    Module m;
    buildIndex(m, bytes.data(), bytes.size());
    return m;
}

// Overwrites four bytes in little-endian order and leaves the length alone, so later offsets stay
// put. There is no bounds check: at + 4 must not exceed the size of b.
void put32At(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A module that uses every kind of list, with value wraps, long deltas,
// events at one tick and trailing bytes.
ModuleData richData() {
    ModuleData d = makeModuleData({simplePatch(), simplePatch(4, {{8, 100, 60}})});
    d.timeDivision = 480;
    d.headerValue = 0xDEADBEEF;
    d.tempos = {{0, 600000, 3, 4, 24}, {300, 400000}, {300, 450000, 6, 8, 1}};
    // The last note lies 16777215 ticks after the one before it, the largest delta that three
    // bytes hold. Keys are stored as differences modulo 256, so the steps down to 48 wrap.
    d.channels[0].notes = {{0, 60, 100}, {300, 48, 90}, {300, 52, 90}, {16777515, 48, 0}};
    d.channels[0].programs = {{0, 1}, {300, 0x81}};
    d.channels[0].bends = {{10, 0, 64}, {11, 127, 127}};
    d.channels[0].controllers[0] = {{5, 10}};
    // Going from 255 to 0 is a stored difference of 1, the upward counterpart of the wrapping
    // keys.
    d.channels[0].controllers[6] = {{5, 255}, {6, 0}};
    d.channels[9].notes = {{7, 36, 127}};
    d.trailing = {1, 2, 3};
    return d;
}

}  // namespace

// Pins the plane layout with three notes. Ticks 0, 96, 96 become deltas 0, 96, 0, whose low bytes
// are 00 60 00; keys 60, 64, 67 become 3C 04 03; the equal velocities become 64 00 00.
TEST(ModuleWriter, WorkedExampleByteForByte) {
    ModuleData d = makeModuleData();
    d.channels[0].notes = {{0, 60, 100}, {96, 64, 100}, {96, 67, 100}};
    const std::vector<uint8_t> b = makeModule(d);
    // The count, then the planes: delta low, middle, high, key, velocity.
    const std::vector<uint8_t> expected = {3,    0,    0,    0,                 //
                                           0x00, 0x60, 0x00, 0x00, 0x00, 0x00,  //
                                           0x00, 0x00, 0x00, 0x3C, 0x04, 0x03,  //
                                           0x64, 0x00, 0x00};
    // Stops the test before the iterator ranges below could run past the end of a short image.
    ASSERT_GE(b.size(), 12u + expected.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 12 + expected.size()), expected);
    // Nine empty streams follow on channel 0, then fifteen 4-byte channels.
    const size_t tail = 12 + expected.size();
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + tail, b.begin() + tail + 36 + 60),
              std::vector<uint8_t>(96, 0));
    EXPECT_TRUE(check(b).ok);
}

// The smallest layout: a 12-byte header, sixteen zero note counts of 4 bytes, then the
// GlobalParams block and the PatchMap, with a 4-byte size field in front of either one.
TEST(ModuleWriter, EmptyModuleLayout) {
    const ModuleData d = makeModuleData();
    const std::vector<uint8_t> b = makeModule(d);
    EXPECT_EQ(b.size(), 12u + 16 * 4 + 4 + 21 + 4 + d.patchMap.size());
    ASSERT_TRUE(check(b).ok) << check(b).reason;
    const Module m = indexOf(b);
    // Both starts point behind their size fields, at the data itself: 80 for GlobalParams and 105
    // for the PatchMap.
    EXPECT_EQ(m.globalParamsStart, 12u + 64 + 4);
    EXPECT_EQ(m.patchMapStart, 12u + 64 + 4 + 21 + 4);
    EXPECT_EQ(walkTimeline(m).hasEvents, false);
}

TEST(ModuleWriter, RoundTripsThroughTheReader) {
    const ModuleData d = richData();
    const std::vector<uint8_t> b = makeModule(d);
    const ModuleCheck c = check(b);
    ASSERT_TRUE(c.ok) << c.reason;
    const Module m = indexOf(b);
    // Comparing the data shows that reading loses nothing the structure can express; writing it
    // again then shows that the bytes, trailing ones included, are reproduced exactly.
    EXPECT_EQ(readModule(m), d);
    EXPECT_EQ(makeModule(readModule(m)), b);

    // Key 60 -> 48 is stored as 244; the delta 300 as 44, 1, 0.
    const StreamIndex notes = m.streams[0][kStreamNotes];
    // The start lies behind the count. With four notes a plane is 4 bytes long, so p[1], p[5] and
    // p[9] are the three delta bytes of note 1 and p[13] is its key.
    const uint8_t* p = b.data() + notes.start;
    EXPECT_EQ(p[3 * 4 + 1], 244);
    EXPECT_EQ(p[1], 44);
    EXPECT_EQ(p[4 + 1], 1);
    EXPECT_EQ(p[8 + 1], 0);
    // Channels 1..8 are 4 bytes each.
    EXPECT_EQ(m.streams[1][0].start + 4, m.streams[2][0].start);
}

// Events may be given in any order, but those at one tick must keep the order they were given in,
// because that order decides the order of playback. The two notes at tick 10 therefore come back
// as keys 2, 4 and those at tick 50 as keys 1, 3.
TEST(ModuleWriter, SortsStreamsStablyByTick) {
    ModuleData d = makeModuleData();
    d.channels[3].notes = {{50, 1, 1}, {10, 2, 2}, {50, 3, 3}, {10, 4, 4}};
    d.tempos = {{9, 300000}, {0, 400000}};
    const std::vector<uint8_t> b = makeModule(d);
    const ModuleData back = readModule(indexOf(b));
    EXPECT_EQ(back.channels[3].notes,
              (std::vector<NoteEvent>{{10, 2, 2}, {10, 4, 4}, {50, 1, 1}, {50, 3, 3}}));
    EXPECT_EQ(back.tempos[0].tempo, 400000u);
}

// A refused write returns an empty vector and explains itself through the error string. The
// messages count channels and controllers from 1, so channels[2].controllers[3] is reported as
// channel 3, controller 4.
TEST(ModuleWriter, RefusesWhatTheFormatCannotStore) {
    struct Case {
        const char* name;
        std::function<void(ModuleData&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"events on a channel without notes",
         [](ModuleData& d) {
             d.channels[2].controllers[3] = {{0, 1}, {1, 2}};
         },
         "channel 3 has no notes but 2 controller 4 events: a channel without notes stores no "
         "other streams"},
        {"first delta too long",
         [](ModuleData& d) {
             d.channels[1].notes = {{16777216, 1, 1}};
         },
         "channel 2 note: the event at tick 16777216 lies 16777216 ticks after tick 0 (a delta "
         "time holds at most 16777215)"},
        {"gap too long",
         [](ModuleData& d) {
             d.tempos = {{5, 500000}, {16777221, 500000}};
         },
         "tempo track: the event at tick 16777221 lies 16777216 ticks after the previous one"},
    };
    for (const Case& c : cases) {
        ModuleData d = makeModuleData();
        // Gives channel 2 a note before the change is applied, so the case of the channel without
        // notes concerns channels[2] alone.
        d.channels[1].notes = {{0, 60, 1}};
        c.change(d);
        std::string error;
        EXPECT_TRUE(writeModule(d, &error).empty()) << c.name;
        // rfind with position 0 can match only at the front, which makes this a prefix test; the
        // wording after the expected part is left free.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.name << ": " << error;
    }
    // The largest delta is fine.
    ModuleData d = makeModuleData();
    // The limit applies to the gap and not to the tick: the second event lies at tick 33554430 but
    // is still 16777215 after the first.
    d.channels[1].notes = {{16777215, 1, 1}, {2 * 16777215, 1, 0}};
    EXPECT_TRUE(check(makeModule(d)).ok);
}

TEST(ModuleWriter, PatchMapOffsets) {
    // Two patches need two 4-byte entries, so the first patch starts at 8, counted from the start
    // of the map. It takes 79 bytes; the second adds one 3-byte route and takes 82.
    const std::vector<uint8_t> map = buildPatchMap({simplePatch(), simplePatch(2, {{1, 2, 3}})});
    ASSERT_EQ(map.size(), 8u + 79 + 82);
    EXPECT_EQ(readLe32(map.data()), 8u);
    EXPECT_EQ(readLe32(map.data() + 4), 8u + 79);
    EXPECT_EQ(map[8 + 79 + 78], 1);  // routeCount of patch 1
    ModuleData d = makeModuleData({simplePatch(), simplePatch(), simplePatch()});
    EXPECT_EQ(patchMapEntryCount(indexOf(makeModule(d))), 3u);
}

// Cuts the file at every length short of its needed end. Whatever structure the cut falls in, the
// result must be a refusal with a one-line reason.
TEST(ModuleValidator, RefusesEveryTruncation) {
    const std::vector<uint8_t> full = makeModule(richData());
    const size_t needed = full.size() - 3;  // without the trailing bytes
    for (size_t len = 0; len < needed; ++len) {
        // An exact-size copy, so that any read past the end is a sanitizer fault.
        const std::vector<uint8_t> cut(full.begin(), full.begin() + len);
        // A length of zero is passed with a null pointer, so the validator must look at the size
        // before it touches the data.
        const ModuleCheck c = validateModule(cut.empty() ? nullptr : cut.data(), cut.size());
        EXPECT_FALSE(c.ok) << "length " << len;
        EXPECT_FALSE(c.reason.empty());
        EXPECT_EQ(c.reason.find('\n'), std::string::npos);
    }
    // Trailing bytes are optional, so cutting anywhere among them still leaves a valid module.
    for (size_t len = needed; len <= full.size(); ++len)
        EXPECT_TRUE(check({full.begin(), full.begin() + len}).ok) << "length " << len;
}

TEST(ModuleValidator, RefusalReasons) {
    // Offsets in the one-note module (channel 0 has 2 notes, channels 1..15 none).
    const size_t notesCount = 12, programCount = 12 + 4 + 10, channel1 = programCount + 4 * 10 - 4;
    const size_t globalSize = channel1 + 15 * 4, mapSize = globalSize + 4 + 21;
    const size_t map = mapSize + 4;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string reason;
    };
    // The wrapping counts are chosen so that a 32-bit product would look harmless: 0x1999999A x 10
    // and 0x33333334 x 5 are both 4294967300, which would wrap to 4. The entry offset 0xFFFFFFFF
    // would likewise wrap to one byte before the map, where 79 bytes still fit. The reasons must
    // show the full 64-bit values.
    const Case cases[] = {
        {"header cut", [](auto& b) { b.resize(11); },
         "header: 12 bytes at offset 0 run past the end of the file (11 bytes)"},
        {"time division 0", [](auto& b) { put32At(b, 0, 0); }, "time division at offset 0 is 0"},
        {"time division too large", [](auto& b) { put32At(b, 0, 429497); },
         "time division 429497 at offset 0 is too large (at most 429496)"},
        {"global count wraps 32 bits", [](auto& b) { put32At(b, 8, 0x1999999A); },
         "tempo track: 4294967300 bytes of data at offset 12 run past the end of the file"},
        {"note count wraps 32 bits", [&](auto& b) { put32At(b, notesCount, 0x33333334); },
         "channel 1 note stream: 4294967300 bytes of data at offset 16 run past the end"},
        {"program count too large", [&](auto& b) { put32At(b, programCount, 200); },
         "channel 1 program-change stream: 800 bytes of data at offset 30 run past the end"},
        {"last channel's notes past the end", [&](auto& b) { put32At(b, channel1 + 56, 30); },
         "channel 16 note stream: 150 bytes of data at offset " + std::to_string(channel1 + 60)},
        {"short GlobalParams", [&](auto& b) { put32At(b, globalSize, 20); },
         "GlobalParams block at offset " + std::to_string(globalSize + 4) +
             " holds 20 bytes, fewer than 21"},
        {"GlobalParams past the end", [&](auto& b) { put32At(b, globalSize, 1000); },
         "GlobalParams block: 1000 bytes at offset " + std::to_string(globalSize + 4) +
             " run past the end"},
        {"no PatchMap size", [&](auto& b) { b.resize(mapSize + 3); },
         "PatchMap size at offset " + std::to_string(mapSize) + " runs past the end"},
        {"no entry for program 0", [&](auto& b) { b.resize(map + 2); },
         "PatchMap entry for program 0 at offset " + std::to_string(map) + " runs past the end"},
        {"entry points past the end", [&](auto& b) { put32At(b, map, 80); },
         "program 0 patch at offset " + std::to_string(map + 80) + " (PatchMap entry at offset " +
             std::to_string(map) + "): 79 bytes run past the end"},
        {"entry offset wraps 32 bits", [&](auto& b) { put32At(b, map, 0xFFFFFFFF); },
         "program 0 patch at offset " + std::to_string(map + 0xFFFFFFFFull)},
        {"routes past the end", [&](auto& b) { b[map + 4 + 78] = 1; },
         "program 0 patch at offset " + std::to_string(map + 4) +
             ": 79 + 3 x 1 routes = 82 bytes run past the end"},
    };
    const std::vector<uint8_t> good = oneNoteModule();
    ASSERT_TRUE(check(good).ok);
    // Ties the hand-computed offsets to the fixture. If its layout changes, this fails first,
    // before the cases damage the wrong bytes.
    ASSERT_EQ(good.size(), map + 4 + 79);
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.change(b);
        const ModuleCheck r = check(b);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << c.name << ": " << r.reason;
    }
    std::vector<uint8_t> b = good;
    // 429496 is the largest time division accepted, one below the refused case above.
    put32At(b, 0, 429496);
    EXPECT_TRUE(check(b).ok);
}

TEST(ModuleValidator, ProgramsNeedPatches) {
    // Programs are taken & 0x7F; the values are absolute here and stored as
    // deltas (0x81 then 0 is stored as 0x81, 0x7F).
    struct Case {
        std::vector<ValueEvent> programs;
        size_t patches;
        bool ok;
    };
    // Patch entries are 4 bytes each, so with two patches the place for program 2 is map + 8,
    // where the first patch's own bytes already begin. The second case returns to program 0 after
    // 0x81, which needs the stored differences to be summed modulo 256 before the mask is applied.
    const Case cases[] = {
        {{{0, 0x81}}, 2, true},                                        // 0x81 selects program 1
        {{{0, 0x81}, {1, 0}}, 2, true}, {{{0, 1}, {1, 2}}, 2, false},  // no patch for program 2
        {{{0, 2}}, 2, false},                                          // no patch for program 2
        {{{0, 127}}, 1, false},
    };
    for (const Case& c : cases) {
        ModuleData d = makeModuleData(std::vector<std::vector<uint8_t>>(c.patches, simplePatch()));
        addNote(d, 4, 0, 60, 100, 10);
        d.channels[4].programs = c.programs;
        const ModuleCheck r = check(makeModule(d));
        EXPECT_EQ(r.ok, c.ok) << r.reason;
    }
    // Program 127 with a one-patch map: its entry lies past the end of the file.
    ModuleData d = makeModuleData();
    addNote(d, 4, 0, 60, 100, 10);
    d.channels[4].programs = {{0, 127}};
    const std::vector<uint8_t> b = makeModule(d);
    const Module m = indexOf(b);
    // The entry would be at 127 x 4 = 508 bytes into a map of 83 bytes.
    EXPECT_EQ(check(b).reason,
              "PatchMap entry for program 127 at offset " + std::to_string(m.patchMapStart + 508) +
                  " runs past the end of the file (" + std::to_string(b.size()) + " bytes)");
}

// Checks both sides of two limits. The highest tempo, 9739154, times 441 is 4294966914 and fits 32
// bits; one more gives 4294967355 and does not. The player keeps that product as tempoSamples.
TEST(ModuleValidator, TempoAndTickBounds) {
    ModuleData d = makeModuleData();
    addNote(d, 0, 0, 60, 100, 10);
    d.tempos = {{0, kMaxTempo}};
    EXPECT_TRUE(check(makeModule(d)).ok);
    // The first tempo is valid, so the report has to name event 1. Tempo events are 10-byte
    // records starting at offset 12, hence offset 22.
    d.tempos = {{0, 500000}, {0, kMaxTempo + 1}};
    const ModuleCheck r = check(makeModule(d));
    EXPECT_EQ(r.reason,
              "tempo track event 1 at offset 22: tempo 9739155 is too large (at most "
              "9739154 microseconds per quarter note)");

    // 256 gaps of the largest delta and a last step reach tick 0xFFFFFFFE or 0xFFFFFFFF.
    for (const uint32_t last : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        ModuleData t = makeModuleData();
        t.timeDivision = 480;
        // The largest delta is 16777215, so 256 of them reach tick 0xFFFFFF00 without wrapping.
        // The final step is then 254 or 255 ticks, and the event under test has index 257.
        for (uint32_t k = 0; k <= 256; ++k)
            t.channels[5].notes.push_back({k * kMaxDeltaTime, 1, 1});
        t.channels[5].notes.push_back({last, 1, 0});
        const ModuleCheck c = check(makeModule(t));
        if (last == 0xFFFFFFFEu) {
            EXPECT_TRUE(c.ok) << c.reason;
        } else {
            EXPECT_FALSE(c.ok);
            EXPECT_NE(c.reason.find("channel 6 note event 257 at offset "), std::string::npos);
            EXPECT_NE(c.reason.find("lies at tick 4294967295, past the last usable tick "
                                    "4294967294"),
                      std::string::npos)
                << c.reason;
        }
    }
}

TEST(ModuleValidator, GapSamplesMustFit32Bits) {
    // At timeDivision 1 and the starting tempo a tick is 22050 samples: a gap
    // of 194783 ticks fits 32 bits, 194784 does not.
    struct Case {
        uint32_t gap;
        std::vector<TempoEvent> tempos;
        bool ok;
    };
    // Traced at 22050 samples a tick: 194783 ticks give 4294965150, below 2^32, while 194784 give
    // 4294987200, above it. A tempo of 250000 halves the tick to 11025 samples and makes the
    // longer gap fit, provided it is in force when the gap begins.
    const Case cases[] = {
        {194783, {}, true},
        {194784, {}, false},
        {194784, {{0, 250000}}, true},                // half the tempo from the gap's start
        {194784, {{194784, 250000}}, false},          // a tempo at the gap's end comes too late
        {194784, {{0, 250000}, {0, 500000}}, false},  // the last tempo at a tick holds
    };
    for (const Case& c : cases) {
        ModuleData d = makeModuleData();
        d.timeDivision = 1;
        d.tempos = c.tempos;
        d.channels[0].notes = {{0, 60, 100}, {c.gap, 60, 0}};
        const ModuleCheck r = check(makeModule(d));
        EXPECT_EQ(r.ok, c.ok) << c.gap << " " << r.reason;
        // The full text is compared just for the refused case without tempo events, since the
        // message names the starting tempo of 500000.
        if (!c.ok && c.tempos.empty()) {
            // The image is a temporary that is gone after this statement, so nothing but a stored
            // offset may be taken from m below.
            const Module m = indexOf(makeModule(d));
            EXPECT_EQ(r.reason, "channel 1 note event 1 at offset " +
                                    std::to_string(m.streams[0][0].start + 1) +
                                    ": the gap of 194784 ticks from tick 0 at tempo 500000 "
                                    "needs more than 4294967295 samples");
        }
    }
}

TEST(ModuleValidator, IgnoresNoteLessChannelsAndTrailingBytes) {
    // A channel without notes is 4 bytes; what follows belongs to the next channel.
    std::vector<uint8_t> b = oneNoteModule();
    // Five bytes of 0xFF after the PatchMap would be a huge count if they were taken for another
    // stream.
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(check(b).ok);
    const Module m = indexOf(b);
    // From channel 0 to channel 1 the distance is 10 bytes of notes, nine empty counts and channel
    // 1's own note count, 50 in all. Between later channels it is one count.
    for (int ch = 1; ch < kChannels; ++ch)
        EXPECT_EQ(m.streams[ch][0].start,
                  m.streams[ch - 1][0].start + (ch == 1 ? 10u + 9 * 4 + 4 : 4u));
}

TEST(Timeline, ServesGapsAsThePump) {
    struct Case {
        const char* name;
        std::vector<NoteEvent> notes;
        std::vector<TempoEvent> tempos;
        uint32_t lastTick;
        uint64_t lastSample;
    };
    // At 96 ticks a quarter note and the starting tempo, 96 ticks are 22050 samples. Time starts
    // at the first event, so a song whose first event is at tick 500 is no longer than one
    // starting at 0. In the tempo-change case the second gap plays at 250000 and adds 11025.
    const Case cases[] = {
        {"one beat at 96 ticks", {{0, 1, 1}, {96, 1, 0}}, {}, 96, 22050},
        {"ticks before the first event take no time", {{500, 1, 1}, {596, 1, 0}}, {}, 596, 22050},
        {"tempo change at the gap's start",
         {{0, 1, 1}, {96, 1, 0}, {192, 1, 1}},
         {{96, 250000}},
         192,
         22050 + 11025},
        {"tempo only, no notes", {}, {{0, 500000}, {960, 500000}}, 960, 220500},
        // 7000 one-tick gaps of 229.6875 samples: 229 each, plus one carry
        // once the remainders have summed past 2^32.
        {"carry of remainders", {}, {}, 7000, 7000 * 229 + 1},
    };
    for (const Case& c : cases) {
        ModuleData d = makeModuleData();
        d.channels[2].notes = c.notes;
        d.tempos = c.tempos;
        // Its 7001 notes are generated here instead of listed. A gap leaves a remainder of 660000,
        // and the sum first passes 2^32 at the 6508th gap; 7000 gaps total 4620000000, so there is
        // exactly one carry.
        if (std::string(c.name) == "carry of remainders")
            for (uint32_t t = 0; t <= 7000; ++t) d.channels[2].notes.push_back({t, 1, 1});
        const std::vector<uint8_t> b = makeModule(d);
        ASSERT_TRUE(check(b).ok) << c.name;
        const Timeline t = walkTimeline(indexOf(b));
        EXPECT_TRUE(t.hasEvents) << c.name;
        EXPECT_FALSE(t.gapOverflow) << c.name;
        EXPECT_EQ(t.lastTick, c.lastTick) << c.name;
        EXPECT_EQ(t.lastSample, c.lastSample) << c.name;
    }
}

TEST(Timeline, IgnoresStreamsOfChannelsWithoutNotes) {
    // The bytes after a note-less channel's count are the next channel's.
    ModuleData d = makeModuleData();
    addNote(d, 1, 10, 60, 100, 96);
    // The temporary image lives until the end of this full expression, long enough for the walk to
    // read it.
    const Timeline t = walkTimeline(indexOf(makeModule(d)));
    // Channel 0 has no notes, so its other streams must be skipped. The note runs from tick 10 to
    // 106, and those are the two distinct ticks.
    EXPECT_EQ(t.firstTick, 10u);
    EXPECT_EQ(t.lastTick, 106u);
    EXPECT_EQ(t.distinctTicks, 2u);
}

TEST(ModuleFile, DistinguishesEveryFailure) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testing::TempDir()) / "viradaz_module_file";
    fs::create_directories(dir);
    // The stream is a temporary, destroyed at the end of its statement. That flushes and closes
    // the file before the path is handed to a loader.
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    };
    const std::vector<uint8_t> good = oneNoteModule();
    // Starts with a stray byte to show that a successful load replaces the old contents instead of
    // appending to them.
    std::vector<uint8_t> image = {9};
    EXPECT_TRUE(loadModuleFile(write("good.ktz", good), image).ok());
    EXPECT_EQ(image, good);

    const std::string bad = write("bad.ktz", {good.begin(), good.begin() + 50});
    LoadResult r = loadModuleFile(bad, image);
    EXPECT_EQ(r.status, LoadStatus::kInvalid);
    // A refused file leaves no bytes behind, neither its own nor those of the earlier load.
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(describeLoadFailure(bad, r),
              bad + ": " + check({good.begin(), good.begin() + 50}).reason);

    EXPECT_EQ(loadModuleFile(write("empty.ktz", {}), image).status, LoadStatus::kEmpty);
    EXPECT_EQ(loadModuleFile((dir / "missing.ktz").string(), image).status,
              LoadStatus::kCannotOpen);
    // A directory exists but yields no data, so it is reported as a failed read and not as a file
    // that cannot be opened.
    EXPECT_EQ(loadModuleFile(dir.string(), image).status, LoadStatus::kReadFailed);
    fs::remove_all(dir);
}

// The tools' image: a regular file and a pipe are read alike; both keep
// every failure distinct, and a text file is called what it is.
TEST(ModuleFile, FileAndStreamedImages) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testing::TempDir()) / "viradaz_module_image";
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::string& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    };
    const std::vector<uint8_t> good = oneNoteModule();
    const std::string goodPath = write("good.ktz", std::string(good.begin(), good.end()));
    ModuleImage image;
    ASSERT_TRUE(loadModuleFile(goodPath, image).ok());
    EXPECT_EQ(std::vector<uint8_t>(image.data(), image.data() + image.size()), good);
    ModuleImage moved = std::move(image);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(moved.size(), good.size());

    // Through a pipe the bytes are read, in pieces, to the end.
    int fds[2];
#if defined(_WIN32)
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
#else
    ASSERT_EQ(pipe(fds), 0);
#endif
    std::thread writer([&] {
        for (uint8_t b : good) ASSERT_EQ(::write(fds[1], &b, 1), 1);
        close(fds[1]);
    });
    const LoadResult piped = loadModuleInput(fds[0], image);
    writer.join();
    close(fds[0]);
    EXPECT_TRUE(piped.ok()) << piped.reason;
    EXPECT_EQ(std::vector<uint8_t>(image.data(), image.data() + image.size()), good);

    struct Case {
        std::string name, bytes;
        LoadStatus status;
        std::string reason;  // the start of it
    };
    const std::vector<Case> cases = {
        {"empty.ktz", "", LoadStatus::kEmpty, "the file is empty"},
        {"song.json", "{\n  \"tempo\": 120\n}\n", LoadStatus::kInvalid,
         "not a KTZ module (this looks like a text file)"},
        {"cut.ktz", std::string(good.begin(), good.begin() + 50), LoadStatus::kInvalid,
         check({good.begin(), good.begin() + 50}).reason},
    };
    for (const Case& c : cases) {
        const LoadResult r = loadModuleFile(write(c.name.c_str(), c.bytes), image);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_TRUE(image.empty()) << c.name;
        std::vector<uint8_t> copy;
        EXPECT_EQ(loadModuleFile((dir / c.name).string(), copy).reason, c.reason) << c.name;
    }
    EXPECT_EQ(loadModuleFile((dir / "missing.ktz").string(), image).status,
              LoadStatus::kCannotOpen);
    EXPECT_EQ(loadModuleFile(dir.string(), image).status, LoadStatus::kReadFailed);
    fs::remove_all(dir);
}

TEST(ModuleWriter, PatchMapSizeFieldRoundTrips) {
    // The field is not used for playback; whatever it says, the file comes
    // back byte for byte and the patches stay where the offsets put them.
    const std::vector<uint8_t> good = oneNoteModule();
    // The size field is the 4 bytes directly before the map. The one-note module's map has 83
    // bytes and ends the file, which is why 83 is the exact value among those tried.
    const size_t field = indexOf(good).patchMapStart - 4;
    for (const uint32_t value : {83u, 0u, 40u, 84u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> b = good;
        put32At(b, field, value);
        ASSERT_TRUE(check(b).ok) << value;
        const ModuleData d = readModule(indexOf(b));
        // The map is read up to the stated size but never beyond the bytes present: 40 gives 40,
        // while 84 and 0xFFFFFFFF both give 83.
        EXPECT_EQ(d.patchMap.size(), std::min<size_t>(value, 83)) << value;
        // A size larger than the available bytes cannot be recovered from the map's length, so it
        // is kept separately; otherwise the writer could not put the same value back.
        EXPECT_EQ(d.patchMapSizeField.has_value(), value > 83) << value;
        EXPECT_EQ(makeModule(d), b) << value;
    }
}
