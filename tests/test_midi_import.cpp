#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/midi_import.h"
#include "tools/song_format.h"

using namespace viradaz;
using namespace viradaz::authoring;

namespace {

using Bytes = std::vector<uint8_t>;

void be(Bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes smf(int format, uint16_t division, const std::vector<Bytes>& tracks) {
    Bytes b = {'M', 'T', 'h', 'd'};
    be(b, 6, 4);
    be(b, static_cast<uint32_t>(format), 2);
    be(b, static_cast<uint32_t>(tracks.size()), 2);
    be(b, division, 2);
    for (const Bytes& t : tracks) {
        b.insert(b.end(), {'M', 'T', 'r', 'k'});
        be(b, static_cast<uint32_t>(t.size()), 4);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};

Bytes track(std::initializer_list<uint8_t> events, bool end = true) {
    Bytes t(events);
    if (end) t.insert(t.end(), kEnd.begin(), kEnd.end());
    return t;
}

Bank testBank() {
    Diagnostics diag;
    auto bank = parseBank(R"({"patches": [{"name": "Piano"}, {"name": "Organ", "osc1.mode": "sine"},
        {"name": "Kit", "osc1.mode": "noise"}], "gm": {"0-15": "Piano", "16-23": "Organ"},
        "drums": "Kit"})",
                          "bank", diag);
    EXPECT_TRUE(bank);
    return *bank;
}

MidiImport run(const Bytes& file) {
    Bank bank = testBank();
    return importMidi(file.data(), file.size(), bank);
}

bool mentions(const MidiImport& r, const std::string& text) {
    for (auto& line : r.summary)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(MidiImport, FormatZeroWithRunningStatusAndVelocityZeroOffs) {
    MidiImport r = run(smf(0, 480, {track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 500000 us
                                           0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,  // 3/4
                                           0x00, 0x91, 60,   100,        // channel 2
                                           0x00, 64,   90,               // running status
                                           0x83, 0x60, 60,   0,          // 480 later
                                           0x00, 0x81, 64,   5,          // note off
                                           0x10, 0xB1, 7,    99,         // controller 7
                                           0x00, 10,   64,               // pan: dropped
                                           0x00, 0xE1, 0x00, 0x40})}));  // bend centre
    ASSERT_EQ(r.error, "");
    const ModuleData& m = r.module;
    EXPECT_EQ(m.timeDivision, 480u);
    ASSERT_EQ(m.tempos.size(), 1u);  // tempo and time signature at one tick become one event
    EXPECT_EQ(m.tempos[0].tempo, 500000u);
    EXPECT_EQ(m.tempos[0].timeSigNum, 3);
    EXPECT_EQ(m.tempos[0].timeSigDen, 4);
    const ChannelEvents& c = m.channels[1];
    std::vector<NoteEvent> notes = {{0, 60, 100}, {0, 64, 90}, {480, 60, 0}, {480, 64, 0}};
    EXPECT_EQ(c.notes, notes);
    EXPECT_EQ(c.controllers[6], (std::vector<ValueEvent>{{496, 99}}));
    EXPECT_TRUE(c.bends.empty());  // the test bank's patches do not bend
    EXPECT_TRUE(
        mentions(r, "dropped 1 pitch bend on channel 2: its patch \"Piano\" does not bend"));
    EXPECT_TRUE(mentions(r, "dropped 1 event of controller 10 (pan)")) << r.summary.size();
}

TEST(MidiImport, FormatOneMergesTempoFromEveryTrackAndMapsPrograms) {
    Bytes conductor = track({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,          // 1000000 us at 0
                             0x60, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08});  // 6/8 at 96
    Bytes piano = track({0x00, 0xC0, 17,                                        // GM 17: Organ
                         0x00, 0x90, 60,   100,                                 //
                         0x30, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // a tempo in this track at 48
                         0x30, 0x80, 60,   0,                       // off at 96
                         0x00, 0xC0, 100,                           // GM 100 is not in the bank
                         0x00, 0x90, 62,   100,                     // held to the end
                         0x10, 0xB0, 1,    5});                     // last event at 112
    Bytes drums = track({0x00, 0xC9, 5, 0x00, 0x99, 36, 127, 0x08, 0x99, 36, 0});
    MidiImport r = run(smf(1, 96, {conductor, piano, drums}));
    ASSERT_EQ(r.error, "");
    const ModuleData& m = r.module;
    ASSERT_EQ(m.tempos.size(), 3u);
    EXPECT_EQ(m.tempos[0].tick, 0u);
    EXPECT_EQ(m.tempos[1].tick, 48u);
    EXPECT_EQ(m.tempos[1].tempo, 500000u);
    EXPECT_EQ(m.tempos[2].tick, 96u);
    EXPECT_EQ(m.tempos[2].tempo, 500000u);  // carried on
    EXPECT_EQ(m.tempos[2].timeSigNum, 6);
    EXPECT_EQ(m.tempos[2].timeSigDen, 8);

    // Program 0 is the patch of General MIDI program 0; others follow in order of use.
    auto patchOf = [&](uint8_t program) { return *readPatch(m.patchMap, program & 0x7F); };
    const ChannelEvents& c = m.channels[0];
    ASSERT_EQ(c.programs.size(), 2u);
    EXPECT_TRUE(patchOf(0) == *testBank().find("Piano"));
    EXPECT_TRUE(patchOf(c.programs[0].value) == *testBank().find("Organ"));
    EXPECT_TRUE(patchOf(c.programs[1].value) == *testBank().find("Piano"));
    EXPECT_TRUE(mentions(r, "General MIDI program 100 has no patch"));
    // The held note ends where the last track ends.
    EXPECT_EQ(c.notes.back(), (NoteEvent{112, 62, 0}));
    EXPECT_TRUE(mentions(r, "ended 1 note still held"));
    // Channel 10 plays the drum patch from tick 0, whatever its program changes say.
    const ChannelEvents& d = m.channels[9];
    ASSERT_EQ(d.programs.size(), 1u);
    EXPECT_EQ(d.programs[0].tick, 0u);
    EXPECT_TRUE(patchOf(d.programs[0].value) == *testBank().find("Kit"));
    EXPECT_TRUE(mentions(r, "dropped 1 program change on the drum channel"));
}

TEST(MidiImport, RunningStatusSurvivesMetaAndSystemExclusiveEvents) {
    MidiImport r = run(smf(0, 96,
                           {track({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0xF0,
                                   0x01, 0xF7, 0x10, 60, 0})}));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.module.channels[0].notes, (std::vector<NoteEvent>{{0, 60, 100}, {16, 60, 0}}));
}

TEST(MidiImport, Controller6IsDroppedUnlessAsked) {
    Bytes file = smf(0, 96, {track({0x00, 0x90, 60, 1, 0x00, 0xB0, 6, 2, 0x10, 0x90, 60, 0})});
    MidiImport r = run(file);
    EXPECT_TRUE(r.module.channels[0].controllers[5].empty());
    EXPECT_TRUE(mentions(r, "controller 6 (in a module it moves the master high-cut)"));
    MidiImportOptions keep;
    keep.keepController6 = true;
    Bank bank = testBank();
    MidiImport k = importMidi(file.data(), file.size(), bank, keep);
    EXPECT_EQ(k.module.channels[0].controllers[5], (std::vector<ValueEvent>{{0, 2}}));
}

TEST(MidiImport, RefusesWhatItCannotReadWithTheReason) {
    struct Case {
        Bytes file;
        const char* error;
    };
    Bytes truncated = smf(0, 96, {track({0x00, 0x90, 60, 100})});
    truncated.resize(truncated.size() - 2);
    Bytes lyingLength = smf(0, 96, {track({0x00, 0x90, 60, 100})});
    lyingLength[21] = 0x40;  // track length 64, file much shorter
    Bytes missingTrack = smf(1, 96, {track({})});
    missingTrack[11] = 2;
    std::vector<Bytes> parts;
    for (int port = 0; port < 2; ++port)
        for (int ch = 0; ch < 9; ++ch)
            parts.push_back(track({0x00, 0xFF, 0x21, 0x01, static_cast<uint8_t>(port), 0x00,
                                   static_cast<uint8_t>(0x90 + ch), 60, 1}));
    const Case cases[] = {
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a Standard MIDI File"},
        {smf(0, 0xE728, {track({})}), "SMPTE time division is not supported"},
        {smf(2, 96, {track({})}), "format 2 (independent patterns) is not supported"},
        {smf(0, 0, {track({})}), "time division is 0"},
        {truncated, "track 1 runs past the end of the file"},
        {lyingLength, "track 1 runs past the end of the file"},
        {missingTrack, "the header announces 2 tracks, the file ends after 1 (offset 26)"},
        {smf(0, 96, {track({0x00, 60, 100})}), "a data byte without a status byte (offset 23)"},
        {smf(0, 96, {track({0x00, 0x90, 60}, false)}), "ends inside a channel message"},
        {smf(0, 96, {track({0x00, 0x90, 0x80, 1})}), "a channel message cut short"},
        {smf(0, 96, {track({0x00, 0x90, 60, 1, 0x10}, false)}), "ends inside an event"},
        {smf(0, 96, {track({0xFF, 0xFF, 0xFF, 0xFF, 0x00})}), "a delta time longer than 4 bytes"},
        {smf(0, 96, {track({0x00, 0xF8})}), "a system message that has no place in a file"},
        {smf(0, 96, {track({0x00, 0xFF, 0x51, 0x02, 1, 2})}), "a tempo event that is not 3 bytes"},
        {smf(1, 96, parts), "the file has 18 parts with notes"},
    };
    for (const Case& c : cases) {
        MidiImport r = run(c.file);
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error << "\nwanted: " << c.error;
    }
}

TEST(MidiImport, PartsOnOtherPortsTakeFreeChannels) {
    Bytes a = track({0x00, 0x90, 60, 1, 0x10, 0x90, 60, 0});
    Bytes b = track({0x00, 0xFF, 0x21, 0x01, 0x01, 0x00, 0x90, 62, 1, 0x10, 0x90, 62, 0});
    MidiImport r = run(smf(1, 96, {a, b}));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.module.channels[0].notes[0].key, 60);
    EXPECT_EQ(r.module.channels[1].notes[0].key, 62);
    EXPECT_TRUE(mentions(r, "port 1 channel 1 plays on channel 2"));
}

TEST(MidiImport, BundledBankMapsEveryProgramAndTheDrums) {
    Diagnostics diag;
    auto bank = builtinBank(diag);
    ASSERT_TRUE(bank) << (diag.errors.empty() ? "" : diag.errors[0]);
    EXPECT_GE(bank->patches.size(), 16u);
    for (int p = 0; p < 128; ++p) EXPECT_FALSE(bank->gmPrograms[p].empty()) << p;
    EXPECT_FALSE(bank->drums.empty());
    auto file = loadBank(VIRADAZ_SOURCE_DIR "/examples/bank.json", diag);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->patches.size(), bank->patches.size());
}
