#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "authoring/song/notes.h"
#include "authoring/song/song_format.h"
#include "authoring/voice_steals.h"
#include "engine/synth_engine.h"
#include "fixtures.h"
#include "player/module.h"
#include "player/module_player.h"
#include "player/printable.h"

using namespace viradaz;
using namespace viradaz::authoring;

namespace {

// Song text to module data; fails the test on any error.
ModuleData build(const std::string& song) {
    // The empty second argument is the directory in which buildSong looks for bank files; songs
    // passed through this helper name no banks. On an error the caller gets an empty ModuleData,
    // so a test that goes on after the failure should expect empty lists.
    Diagnostics diag;
    auto m = buildSong(song, "", diag);
    for (auto& e : diag.errors) ADD_FAILURE() << e;
    return m ? *m : ModuleData{};
}

// Also holds buildSong to its contract for each text it is given: a module comes back exactly when
// no error was recorded.
std::vector<std::string> errorsOf(const std::string& text) {
    Diagnostics diag;
    auto m = buildSong(text, "", diag);
    EXPECT_EQ(m.has_value(), diag.errors.empty());
    return diag.errors;
}

// buildIndex gets a bare pointer and a length, so the callers pass a vector held in a variable
// that outlives their use of the index, not the temporary result of writeModule.
Module indexOf(const std::vector<uint8_t>& bytes) {
    Module m;
    buildIndex(m, bytes.data(), bytes.size());
    return m;
}

// The module as it is written and read back, as the player sees it.
ModuleData throughFile(const ModuleData& d) {
    // writeModule reports failure as an empty vector with the reason in why. The checks here are
    // EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    std::string why;
    std::vector<uint8_t> bytes = writeModule(d, &why);
    EXPECT_FALSE(bytes.empty()) << why;
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    EXPECT_TRUE(check.ok) << check.reason;
    return readModule(indexOf(bytes));
}

// Puts the trailing bytes straight after the patch map, so that readPatch in expectRoundTrip
// searches both as one run of bytes.
std::vector<uint8_t> region(const ModuleData& d) {
    std::vector<uint8_t> r = d.patchMap;
    r.insert(r.end(), d.trailing.begin(), d.trailing.end());
    return r;
}

// The first `samples` samples of a module as playback renders them, with
// deterministic noise and LFO seeds.
std::vector<float> renderStart(const std::vector<uint8_t>& bytes, uint32_t samples) {
    auto engine = std::make_unique<SynthEngine>();
    // The seeds are fixed before the engine is handed to the player. Two calls then start alike,
    // without which the memcmp in expectRoundTrip could differ for equal modules.
    engine->seeds.deterministic = true;
    engine->seeds.seed = 7;
    auto player = std::make_unique<ModulePlayer>();
    open(*player, bytes.data(), bytes.size(), engine.get());
    play(*player);
    // Two floats for each sample. Widening to size_t before the multiplication keeps large sample
    // counts from wrapping in 32 bits.
    std::vector<float> out(2 * size_t{samples});
    renderAudio(player.get(), out.data(), samples);
    return out;
}

// Export, print, parse and build again: everything the player reads must be
// equal, and the first `renderSamples` samples must render bit for bit alike.
void expectRoundTrip(const ModuleData& original, uint32_t renderSamples = 0) {
    // The original goes through the file form once before anything is compared, so both sides have
    // had the same treatment by writeModule and readModule. A difference found below then comes
    // from the export or the build. An ASSERT that fails in here ends this helper but not the test
    // that called it.
    ModuleData m = throughFile(original);
    std::string why;
    std::vector<uint8_t> image = writeModule(m);
    // On failure exportSong gives no song and puts the reason in why, which must be checked before
    // the text is parsed again.
    auto song = exportSong(indexOf(image), why);
    ASSERT_TRUE(song) << why;
    ModuleData again = throughFile(build(*song));
    EXPECT_EQ(again.timeDivision, m.timeDivision);
    EXPECT_EQ(again.headerValue, m.headerValue);
    EXPECT_EQ(again.tempos, m.tempos);
    EXPECT_EQ(again.globalParams, m.globalParams);
    for (int ch = 0; ch < kChannels; ++ch) EXPECT_EQ(again.channels[ch], m.channels[ch]) << ch;
    std::vector<uint8_t> bytes = writeModule(m);
    // Patches are compared by what a program selects, not by the bytes of the patch map, since the
    // rebuilt map may lay the same patches out differently.
    std::array<bool, 128> used = programsSelected(indexOf(bytes));
    uint32_t entries = patchMapEntryCount(indexOf(bytes));
    for (int p = 0; p < 128; ++p) {
        auto before = readPatch(region(m), p);
        // A program that no event selects is skipped if it lies beyond the original map's entries
        // or has no readable patch there. A selected program is not skipped, so an unreadable
        // patch behind it fails the ASSERT below.
        if (!used[p] && (p >= static_cast<int>(entries) || !before)) continue;
        auto after = readPatch(region(again), p);
        ASSERT_TRUE(before && after) << "program " << p;
        EXPECT_TRUE(*before == *after) << "program " << p;
    }
    if (renderSamples) {
        std::vector<float> a = renderStart(writeModule(m), renderSamples);
        std::vector<float> b = renderStart(writeModule(again), renderSamples);
        // memcmp is stricter than comparing floats: it tells 0.0 from -0.0 and accepts a NaN that
        // has the same bits on both sides. Both buffers have the same size because both renders
        // get the same sample count.
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
}

// Gives `d` the default patch for every program, as a song without patches
// builds it.
void onePatch(ModuleData& d) {
    std::array<int, 128> programs;
    programs.fill(-1);
    programs[0] = 0;
    PatchDef p;
    p.bytes = defaultPatchBytes();
    d.patchMap = makePatchMap({p}, programs);
}

}  // namespace

// Follows one song by hand at 96 ticks per quarter. Times given as "bar:beat:tick" count bars and
// beats from 1 and ticks from 0, while plain numbers are beats from the start of the song.
TEST(SongFormat, HandWrittenSongBuildsTheEventsItDescribes) {
    ModuleData m = build(R"({
      "ticksPerQuarter": 96,
      "tempo": [{"bpm": 100, "timeSignature": "3/4"}, {"time": "3:1", "bpm": 150}],
      "patches": [{"name": "Pad"}, {"name": "Bass", "osc1": {"mode": "pulse", "transpose": -12},
                   "maxPolyphony": 1, "routes": [["env2", "filter1.cutoff", 32]]}],
      "channels": [
        {"channel": 2, "patch": "Bass", "notes": [["1:1", "C3", 1], ["1:3:48", 50, 0.5, 90]],
         "controllers": {"7": [["2:1", 100]]}, "bends": [[0, -8192], [1, 8191]]}
      ]})");
    ASSERT_EQ(m.tempos.size(), 2u);
    // Microseconds per quarter are 60000000 / bpm: 100 bpm gives 600000 and 150 bpm gives 400000.
    EXPECT_EQ(m.tempos[0].tempo, 600000u);
    EXPECT_EQ(m.tempos[0].timeSigNum, 3);
    EXPECT_EQ(m.tempos[1].tick, 2u * 3 * 96);  // bar 3 of 3/4
    EXPECT_EQ(m.tempos[1].tempo, 400000u);
    EXPECT_EQ(m.tempos[1].timeSigNum, 3);  // carried on
    // Channels are numbered from 1 in the text and from 0 in the module, so channel 2 is found at
    // index 1.
    const ChannelEvents& c = m.channels[1];
    // Two notes become four events, an on and an off for each, the off being an event with
    // velocity 0.
    ASSERT_EQ(c.notes.size(), 4u);
    // A note without a velocity gets 100. C3 is key 48.
    EXPECT_EQ(c.notes[0], (NoteEvent{0, 48, 100}));
    EXPECT_EQ(c.notes[1], (NoteEvent{96, 48, 0}));
    // "1:3:48" is two beats and 48 ticks in, 2 * 96 + 48 = 240. Half a beat is 48 ticks, so the
    // off comes at 288.
    EXPECT_EQ(c.notes[2], (NoteEvent{240, 50, 90}));
    EXPECT_EQ(c.notes[3], (NoteEvent{288, 50, 0}));
    ASSERT_EQ(c.programs.size(), 1u);
    EXPECT_EQ(c.programs[0].value, 1);  // the second patch listed
    // Controller "7" sits at index 6. Its time "2:1" is one bar of 3/4 in, 3 * 96 = 288.
    EXPECT_EQ(c.controllers[6], (std::vector<ValueEvent>{{288, 100}}));
    // A bend of -8192..8191 is shifted to 0..16383 and stored as two 7-bit halves: -8192 becomes 0
    // and 0, and 8191 becomes 16383, which is 127 and 127.
    EXPECT_EQ(c.bends, (std::vector<BendEvent>{{0, 0, 0}, {96, 127, 127}}));

    auto bass = readPatch(m.patchMap, 1);
    ASSERT_TRUE(bass);
    EXPECT_EQ(bass->bytes[1], 2);        // osc1.mode pulse
    EXPECT_EQ(bass->bytes[2], 64 - 12);  // osc1.transpose
    EXPECT_EQ(bass->maxPolyphony, 1);
    ASSERT_EQ(bass->routes.size(), 1u);
    // A route is stored as source, amount, target. The amount is offset by 64, so 32 becomes 96,
    // and target 17 is the byte offset of filter1.cutoff in the patch.
    EXPECT_EQ(bass->routes[0], (std::array<uint8_t, 3>{9, 96, 17}));
    // Omitted parameters come from the default patch; unnamed programs play program 0.
    auto pad = readPatch(m.patchMap, 0);
    EXPECT_EQ(pad->bytes, defaultPatchBytes());
    EXPECT_TRUE(*readPatch(m.patchMap, 77) == *pad);
}

TEST(SongFormat, NoteOffsComeBeforeNoteOnsAtOneTick) {
    // The notes are listed out of time order on purpose: the C4 at beat 1 comes first in the text,
    // yet its events must be sorted behind those of beat 0.
    ModuleData m = build(R"({"channels": [{"channel": 1,
        "notes": [[1, "C4", 1], [0, "C4", 1], [0, "E4", 2]]}]})");
    // At tick 96 one C4 ends and the next begins. Were the on placed first, the off behind it
    // would apply to the note that had just started. At tick 192 two offs meet, and their order is
    // fixed as well, 64 before 60.
    std::vector<NoteEvent> want = {{0, 60, 100},  {0, 64, 100}, {96, 60, 0},
                                   {96, 60, 100}, {192, 64, 0}, {192, 60, 0}};
    EXPECT_EQ(m.channels[0].notes, want);
}

TEST(SongFormat, OverlapsAreErrorsOrTruncated) {
    // The first note covers ticks 0 to 192 and the second starts on the same key at 96. The error
    // is reported at the later note and names the earlier one.
    auto errors = errorsOf(R"({"channels": [{"channel": 1, "notes": [[0, 60, 2], [1, 60, 2]]}]})");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("channels[0].notes[1]: overlaps channels[0].notes[0]", 0), 0u)
        << errors[0];
    ModuleData m = build(R"({"channels": [{"channel": 1, "overlap": "truncate",
        "notes": [[0, 60, 2], [1, 60, 2]]}]})");
    // Truncating ends the first note at 96, where the second starts, and leaves the second its
    // full two beats, up to 288.
    std::vector<NoteEvent> want = {{0, 60, 100}, {96, 60, 0}, {96, 60, 100}, {288, 60, 0}};
    EXPECT_EQ(m.channels[0].notes, want);
}

TEST(SongFormat, ErrorsNameTheLocationAndWhatIsWrong) {
    struct Case {
        const char* song;
        const char* error;
    };
    const Case cases[] = {
        {R"({"patches": [{"name": "A", "osc1": {"mood": 1}}]})",
         "patches[0].osc1.mood: unknown parameter \"osc1.mood\""},
        {R"({"patches": [{"name": "A", "filter1.cutoff": 129}]})",
         "patches[0].filter1.cutoff: value 129 is out of range 0..128"},
        {R"({"patches": [{"name": "A", "osc2.transpose": -65}]})",
         "patches[0].osc2.transpose: value -65 is out of range -64..64"},
        {R"({"patches": [{"name": "A", "osc1.mode": "square"}]})",
         "patches[0].osc1.mode: unknown value \"square\""},
        {R"({"patches": [{"name": "A", "env1.attack": {"raw": 256}}]})",
         "patches[0].env1.attack: raw value must be an integer 0..255"},
        {R"({"patches": [{"name": "A", "routes": [["env3", "voice.pan", 1]]}]})",
         "patches[0].routes[0].from: unknown modulation source \"env3\""},
        {R"({"patches": [{"name": "A", "routes": [["env1", "osc9.volume", 1]]}]})",
         "patches[0].routes[0].to: unknown parameter \"osc9.volume\""},
        {R"({"patches": [{"name": "A", "base": "B"}]})", "patches[0].base: unknown patch \"B\""},
        {R"({"patches": [{"name": "A", "base": "A"}]})",
         "patches[0].base: patch \"A\" is its own base"},
        {R"({"channels": [{"channel": 1, "patch": "Nope", "notes": [[0, 60, 1]]}]})",
         "channels[0].patch: unknown patch \"Nope\""},
        {R"({"channels": [{"channel": 17}]})",
         "channels[0].channel: value 17 is out of range 1..16"},
        {R"({"channels": [{"channel": 1, "notes": [[0, "H4", 1]]}]})",
         "channels[0].notes[0].key: unknown key name \"H4\""},
        {R"({"channels": [{"channel": 1, "notes": [[0, "Cb-1", 1]]}]})",
         "channels[0].notes[0].key: key \"Cb-1\" is out of range: it would be key -1, and keys go "
         "from C-1 (0) to G9 (127)"},
        {R"({"channels": [{"channel": 1, "notes": [[0, "G#9", 1]]}]})",
         "channels[0].notes[0].key: key \"G#9\" is out of range: it would be key 128"},
        {R"({"channels": [{"channel": 1, "notes": [["2:1:96", 60, 1]]}]})",
         "channels[0].notes[0].time: time \"2:1:96\": tick 96 is out of range 0..95 (a beat of 4/4 "
         "has 96 ticks)"},
        {R"({"patches": [{"name": "Soft Bass"}],
            "channels": [{"channel": 1, "patch": "soft bas", "notes": [[0, 60, 1]]}]})",
         "channels[0].patch: unknown patch \"soft bas\" (did you mean \"Soft Bass\"?)"},
        {R"({"patches": [{"name": "Lead"}, {"name": "B", "base": "Leed"}]})",
         "patches[1].base: unknown patch \"Leed\" (did you mean \"Lead\"?)"},
        // Notes of one channel in two objects; "truncate" cuts within one only.
        {R"({"overlap": "truncate", "channels": [{"channel": 2, "notes": [[0, 60, 2]]},
                                                 {"channel": 2, "notes": [[1, 60, 2]]}]})",
         "channels[1].notes[0]: overlaps channels[0].notes[0] on the same key C4 (a channel's "
         "notes must not overlap, in whichever of its objects they are)"},
        {R"({"patterns": {"p": {"length": 1, "notes": [[0, 60, 0.5]]}},
             "channels": [{"channel": 2, "play": [{"pattern": "p", "at": 0, "repeat": 4}]},
                          {"channel": 2, "notes": [[2.25, 60, 0.5], [8, 60, 1]]}]})",
         "channels[1].notes[0]: overlaps patterns.p.notes[0] (channels[0].play[0], repeat 3)"},
        {R"({"channels": [{"channel": 1, "notes": [["1:5", 60, 1]]}]})",
         "channels[0].notes[0].time: time \"1:5\": beat 5 is beyond the bar's 4 beats"},
        {R"({"channels": [{"channel": 1, "notes": [[0.001, 60, 1]]}]})",
         "channels[0].notes[0].time: time 0.001 beats is not a whole number of ticks"},
        {R"({"channels": [{"channel": 1, "notes": [[0, 60, 0]]}]})",
         "channels[0].notes[0].length: length must be a number of beats above 0"},
        {R"({"channels": [{"channel": 1, "notes": [[0, 60, 1, 128]]}]})",
         "channels[0].notes[0].velocity: value 128 is out of range 1..127"},
        {R"({"channels": [{"channel": 3, "controllers": {"1": [[0, 5]]}}]})",
         "channels: channel 3 has program, controller or bend events but no notes"},
        {R"({"channels": [{"channel": 1, "notes": [[0, 60, 1]], "controllers": {"8": []}}]})",
         "channels[0].controllers.8: unknown controller \"8\""},
        {R"({"tempo": [{"time": 4, "bpm": 90}, {"time": 0, "bpm": 80}]})",
         "tempo[1].time: tempo changes must be in time order"},
        {R"({"tempo": [{"microsecondsPerQuarter": 9739155}]})",
         "tempo[0].microsecondsPerQuarter: value 9739155 is out of range 0..9739154"},
        {R"({"master": {"reverb": {"length": 3}}})",
         "master.reverb.length: unknown master setting \"reverb.length\""},
        {R"({"tempi": 120})", "tempi: unknown song field"},
    };
    for (const Case& c : cases) {
        auto errors = errorsOf(c.song);
        ASSERT_EQ(errors.size(), 1u) << c.song;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0] << "\nwanted: " << c.error;
        EXPECT_EQ(errors[0].find('\n'), std::string::npos);
    }
    auto syntax = errorsOf("{\n\"tempo\": 120,\n}");
    ASSERT_EQ(syntax.size(), 1u);
    EXPECT_EQ(syntax[0].rfind("line 3: invalid JSON", 0), 0u) << syntax[0];
}

TEST(SongFormat, PatternsRepeatAndTranspose) {
    // At 4 ticks per quarter a bar of 3/4 has 12 ticks. The pattern is placed at "2:1", tick 12,
    // and its length of 3 beats puts the second repeat at tick 24.
    ModuleData m = build(R"({"ticksPerQuarter": 4, "tempo": [{"timeSignature": "3/4"}],
      "patterns": {"riff": {"length": 3, "notes": [["1:1", "C4", 1], ["1:3", "E4", 0.5, 90]]}},
      "channels": [{"channel": 1, "notes": [[0, "G4", 1]],
                    "play": [{"pattern": "riff", "at": "2:1", "repeat": 2, "transpose": 2}]}]})");
    // For the E4 in the first repeat: "1:3" is 8 ticks into the pattern, so it starts at 12 + 8 =
    // 20, lasts half a beat to 22 and is transposed from 64 to 66. The G4 comes from the channel's
    // own notes and is not transposed.
    std::vector<NoteEvent> want = {{0, 67, 100}, {4, 67, 0},  {12, 62, 100}, {16, 62, 0},
                                   {20, 66, 90}, {22, 66, 0}, {24, 62, 100}, {28, 62, 0},
                                   {32, 66, 90}, {34, 66, 0}};
    EXPECT_EQ(m.channels[0].notes, want);

    // Faults that appear only when a pattern is played. Where the placement matters, the message
    // gives both the place in the pattern and the placement. In the last case a note of 2 beats in
    // a pattern of length 1 runs into its own next repeat; repeats are counted from 1.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"channels": [{"channel": 1, "play": [{"pattern": "x", "at": 0}]}]})",
         "channels[0].play[0].pattern: unknown pattern \"x\""},
        {R"({"patterns": {"p": {"notes": [[0, 60, 1]]}},
             "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "repeat": 2}]}]})",
         "patterns.p.length: a repeated pattern needs a length in beats above 0"},
        {R"({"patterns": {"p": {"notes": [[0, "G9", 1]]}},
             "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "transpose": 1}]}]})",
         "patterns.p.notes[0].key (channels[0].play[0]): transposed to 128, outside 0..127"},
        {R"({"patterns": {"p": {"length": 1, "notes": [[0, 60, 2]]}},
             "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "repeat": 2}]}]})",
         "patterns.p.notes[0] (channels[0].play[0], repeat 2): overlaps patterns.p.notes[0] "
         "(channels[0].play[0], repeat 1)"},
    };
    for (auto& [song, error] : bad) {
        auto errors = errorsOf(song);
        ASSERT_EQ(errors.size(), 1u) << song;
        EXPECT_EQ(errors[0].rfind(error, 0), 0u) << errors[0] << "\nwanted: " << error;
    }
}

TEST(SongFormat, KeyNames) {
    // A key is 12 * (octave + 1) plus the step within the octave: C4 is 12 * 5 = 60 and G9 is 120
    // + 7 = 127. An accidental is applied after the octave, so B#3 is 59 + 1 = 60 and Cb4 is 60 -
    // 1 = 59.
    const std::pair<const char*, int> named[] = {{"C4", 60},  {"A4", 69},  {"F#3", 54}, {"Bb2", 46},
                                                 {"C-1", 0},  {"G9", 127}, {"c4", 60},  {"B#3", 60},
                                                 {"Cb4", 59}, {"E#4", 65}};
    for (auto& [name, key] : named) EXPECT_EQ(parseKeyName(name), key) << name;
    // G#9 would be 128 and C-2 would be -12, both outside 0..127. The others lack a valid letter
    // or an octave, or have something left over after it. An empty result has to differ from key
    // 0, which C-1 gives.
    for (const char* bad : {"H4", "C", "C10", "G#9", "C-2", "4", "C#", "C4x", ""})
        EXPECT_FALSE(parseKeyName(bad)) << bad;
    // Whichever spelling keyName picks for the black keys, parseKeyName must lead back to the same
    // key.
    for (int k = 0; k < 128; ++k) EXPECT_EQ(parseKeyName(keyName(k)), k);
}

TEST(SongFormat, BarsFollowTimeSignatureChanges) {
    // The beat is the denominator's note value: at 4 ticks per quarter it is 4 ticks in 3/4 and 2
    // ticks in 6/8. A bar has 12 ticks in both, so the beats are what tells the two apart.
    ModuleData m = build(R"({"ticksPerQuarter": 4,
      "tempo": [{"timeSignature": "3/4"}, {"time": "3:1", "timeSignature": "6/8"}],
      "channels": [{"channel": 1, "notes": [["2:3:1", 60, 0.25], ["4:6:1", 62, 0.25]]}]})");
    EXPECT_EQ(m.tempos[1].tick, 24u);                           // two bars of 3/4
    EXPECT_EQ(m.channels[0].notes[0].tick, 12u + 8 + 1);        // bar 2, beat 3, tick 1
    // Index 2 is the second note's on, as the first note takes up indices 0 and 1. Bar 3 begins at
    // 24 and bar 4 at 36; beat 6 adds 5 * 2 ticks and the last number one more, which makes 47.
    EXPECT_EQ(m.channels[0].notes[2].tick, 24u + 12 + 10 + 1);  // bar 4 is the second 6/8 bar
}

TEST(SongFormat, BankPatchesGetProgramsWhenUsed) {
    Diagnostics diag;
    auto bank = parseBank(R"({"patches": [{"name": "Base", "osc1.volume": 10},
        {"name": "Child", "base": "Base", "osc2.mode": "sine"}], "gm": {"0-3": "Child"}})",
                          "bank", diag);
    ASSERT_TRUE(bank) << (diag.errors.empty() ? "" : diag.errors[0]);
    // The range "0-3" includes both ends, so program 3 is filled and program 4 stays empty.
    EXPECT_EQ(bank->gmPrograms[3], "Child");
    EXPECT_TRUE(bank->gmPrograms[4].empty());
    const PatchDef* child = bank->find("Child");
    ASSERT_TRUE(child);
    // The child sets nothing in osc1, so 10 can only have come through its base.
    EXPECT_EQ(child->bytes[5], 10);  // osc1.volume from its base
    EXPECT_EQ(child->bytes[6], 3);   // osc2.mode sine
}

TEST(SongFormat, ExportRoundTripsFixtures) {
    expectRoundTrip(ModuleData{fixtures::makeModuleData()}, 4410);
    // Three patches, the second with two modulation routes. The routes are given in their stored
    // form of source, amount and target.
    ModuleData d = fixtures::makeModuleData({fixtures::simplePatch(),
                                             fixtures::simplePatch(2, {{9, 100, 17}, {3, 0, 60}}),
                                             fixtures::simplePatch(1)});
    fixtures::addNote(d, 0, 0, 60, 100, 96);
    fixtures::addNote(d, 0, 0, 64, 90, 96);
    // Key 60 starts again at tick 96, where its first note of 96 ticks ends, so an off and an on
    // of one key share a tick.
    fixtures::addNote(d, 0, 96, 60, 100, 48);
    fixtures::addNote(d, 9, 10, 36, 127, 5);
    // Two program events share tick 0. The later one decides which program is in force, so the
    // export must keep their order.
    d.channels[9].programs = {{0, 2}, {0, 1}, {50, 130}};  // 130 selects program 2
    // Two tempo events share tick 0 here, and the last event carries a time signature of 0/3,
    // which a song can state only in its raw form.
    d.tempos = {{0, 500000}, {0, 123457, 7, 8, 24}, {200, 1, 0, 3, 0}};
    expectRoundTrip(d, 44100);
    // Here the module starts from text. Patch B asks for two program numbers, and the channel
    // selects programs both by patch name and by number.
    ModuleData text = build(R"({"tempo": 133, "master": {"lowCut": 12},
        "patches": [{"name": "A"}, {"name": "B", "program": [5, 9], "voice.pan": -20}],
        "channels": [{"channel": 4, "notes": [[0, "C2", 4]], "programs": [[1, "B"], [2, 9]]}]})");
    expectRoundTrip(text, 22050);
}

// Random modules, including everything a song can only carry raw: bytes above
// 127, notes that do not pair up, odd tempos and time signatures.
TEST(SongFormat, ExportRoundTripsRandomModules) {
    // The seed is fixed, so a failing round can be run again. The mapping done by
    // uniform_int_distribution is left to the standard library, so another library may produce
    // other modules from the same seed.
    std::mt19937 rng(12345);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Half of the draws are limited to 0..127 and the rest cover the whole byte, so about three
    // bytes in four stay below 128 and both sorts turn up in one module.
    auto byte = [&] { return static_cast<uint8_t>(uni(0, 1) ? uni(0, 127) : uni(0, 255)); };
    for (int round = 0; round < 30; ++round) {
        ModuleData d;
        d.timeDivision = static_cast<uint32_t>(uni(24, 960));
        d.headerValue = uni(0, 3) ? 0u : static_cast<uint32_t>(rng());
        std::vector<std::vector<uint8_t>> patches;
        int patchCount = uni(1, 6);
        for (int p = 0; p < patchCount; ++p) {
            std::vector<uint8_t> bytes;
            // Two parameters in three are random and the rest take their default, so the export
            // meets both changed and unchanged ones.
            for (uint32_t i = 0; i < kPatchParams; ++i)
                bytes.push_back(uni(0, 2) ? byte() : defaultPatchBytes()[i]);
            bytes.push_back(byte());  // maxPolyphony
            int routes = uni(0, 4);
            // The route count must match the bytes that follow, three for each route. A patch with
            // 2 routes therefore takes kPatchParams + 2 + 6 bytes.
            bytes.push_back(static_cast<uint8_t>(routes));
            for (int r = 0; r < routes * 3; ++r) bytes.push_back(byte());
            patches.push_back(bytes);
        }
        d.patchMap = buildPatchMap(patches);
        if (uni(0, 3) == 0) d.trailing = {1, 2, 3};
        // One module in four gets up to 5 bytes more than the 21 master parameters.
        d.globalParams.resize(21 + (uni(0, 3) == 0 ? uni(1, 5) : 0));
        // The test of i >= 21 keeps the default table from being read past its first 21 entries;
        // the extra bytes are random.
        for (size_t i = 0; i < d.globalParams.size(); ++i)
            d.globalParams[i] = uni(0, 1) || i >= 21 ? byte() : defaultMasterBytes()[i];
        int tempos = uni(0, 4);
        uint32_t t = 0;
        for (int i = 0; i < tempos; ++i) {
            // Half of the steps are 0, which puts several tempo events on one tick. The tick never
            // goes back, so the list stays in time order.
            t += uni(0, 1) ? 0 : static_cast<uint32_t>(uni(0, 2000));
            d.tempos.push_back(
                {t, static_cast<uint32_t>(uni(0, 1) ? uni(200000, 900000) : uni(1, 9739154)),
                 byte(), byte(), byte()});
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            if (uni(0, 2) == 0) continue;
            ChannelEvents& c = d.channels[ch];
            // A tidy channel gets paired notes from addNote. Otherwise single events are pushed,
            // half of them with velocity 0, so an on may lack its off and an off its on.
            bool tidy = uni(0, 1);
            uint32_t tick = 0;
            for (int n = uni(1, 12); n > 0; --n) {
                tick += static_cast<uint32_t>(uni(0, 3) ? uni(0, 200) : 0);
                uint8_t key = static_cast<uint8_t>(tidy ? uni(40, 80) : byte());
                if (tidy) {
                    fixtures::addNote(d, ch, tick, key, static_cast<uint8_t>(uni(1, 127)),
                                      static_cast<uint32_t>(uni(1, 300)));
                } else {
                    c.notes.push_back({tick, key, static_cast<uint8_t>(uni(0, 1) ? 0 : byte())});
                }
            }
            // Notes from addNote may overlap, so the events need sorting by tick. The sort must be
            // stable: events on one tick keep the order in which they were added, and that order
            // matters when a key ends and starts again there.
            std::stable_sort(c.notes.begin(), c.notes.end(),
                             [](auto& a, auto& b) { return a.tick < b.tick; });
            for (int n = uni(0, 3); n > 0; --n) {
                // The program stays among the patches that exist. One event in four adds 128,
                // which selects the same patch, as 129 does for program 1.
                uint8_t prog = static_cast<uint8_t>(uni(0, patchCount - 1) + (uni(0, 3) ? 0 : 128));
                c.programs.push_back({static_cast<uint32_t>(uni(0, 500)), prog});
            }
            // These ticks are drawn independently, so the lists can be out of time order. That is
            // harmless to the comparison, since expectRoundTrip measures against what throughFile
            // returns and not against d itself.
            for (int n = uni(0, 3); n > 0; --n)
                c.bends.push_back({static_cast<uint32_t>(uni(0, 500)), byte(), byte()});
            for (auto& k : c.controllers)
                for (int n = uni(0, 2); n > 0; --n)
                    k.push_back({static_cast<uint32_t>(uni(0, 500)), byte()});
        }
        SCOPED_TRACE("round " + std::to_string(round));
        // Ten rounds also compare audio; the other twenty compare data alone, which keeps the test
        // quick.
        expectRoundTrip(d, round < 10 ? 8820 : 0);
    }
}

// Export then build gives the same module image, byte for byte, whatever
// time signatures the tempo events carry and at whatever ticks they fall:
// mid-bar, mid-beat, several at one tick, with beats of no whole number of
// ticks, or bytes no time signature has.
TEST(SongFormat, ExportIsExactWhateverTheTimeSignatures) {
    std::mt19937 rng(2485);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto roundTrip = [](const ModuleData& d) {
        std::vector<uint8_t> bytes = writeModule(d);
        if (!validateModule(bytes.data(), bytes.size()).ok) return true;  // not a module
        std::string why;
        auto song = exportSong(indexOf(bytes), why);
        EXPECT_TRUE(song) << why;
        if (!song) return false;
        std::vector<uint8_t> again = writeModule(build(*song));
        EXPECT_TRUE(again == bytes) << *song;
        return again == bytes;
    };

    // The case that moved: 3/16 from tick 2485 at 96 ticks per quarter.
    ModuleData first = fixtures::makeModuleData();
    first.tempos = {{0, 500000, 4, 4, 8}, {2485, 500000, 3, 16, 8}};
    fixtures::addNote(first, 0, 2485, 60, 100, 30);
    fixtures::addNote(first, 0, 2600, 62, 100, 7);
    onePatch(first);
    EXPECT_TRUE(roundTrip(first));

    const uint32_t divisions[] = {1, 3, 7, 24, 96, 120, 480, 960};
    for (int round = 0; round < 300; ++round) {
        ModuleData d = fixtures::makeModuleData();
        d.timeDivision = uni(0, 3) ? divisions[uni(0, 7)] : static_cast<uint32_t>(uni(1, 3000));
        uint32_t tick = 0;
        for (int i = uni(1, 6); i > 0; --i) {
            tick += uni(0, 2) ? static_cast<uint32_t>(uni(0, 4000)) : 0;
            uint8_t num = static_cast<uint8_t>(uni(1, 16)),
                    den = static_cast<uint8_t>(1 << uni(0, 7));
            if (uni(0, 4) == 0)
                num = static_cast<uint8_t>(uni(0, 255)), den = static_cast<uint8_t>(uni(0, 255));
            uint32_t tempo = uni(0, 9) ? static_cast<uint32_t>(uni(100000, 1000000))
                                       : static_cast<uint32_t>(uni(0, 2));
            d.tempos.push_back({tick, tempo, num, den, static_cast<uint8_t>(uni(0, 255))});
        }
        for (int ch = 0; ch < 3; ++ch) {
            uint32_t t = 0;
            for (int n = uni(1, 8); n > 0; --n) {
                t += static_cast<uint32_t>(uni(0, 3000));
                fixtures::addNote(d, ch, t, static_cast<uint8_t>(uni(30, 90)),
                                  static_cast<uint8_t>(uni(1, 127)),
                                  static_cast<uint32_t>(uni(1, 900)));
            }
            std::stable_sort(d.channels[ch].notes.begin(), d.channels[ch].notes.end(),
                             [](auto& a, auto& b) { return a.tick < b.tick; });
            d.channels[ch].controllers[0].push_back({static_cast<uint32_t>(uni(0, 9000)), 5});
        }
        onePatch(d);
        SCOPED_TRACE("round " + std::to_string(round));
        if (!roundTrip(d)) break;
    }
}

// A song that repeats its bars is exported as a person writes it: the
// phrase once as a pattern, placed with its repeats, and the bar that
// differs as notes of its own.
TEST(SongFormat, ExportWritesRepeatedBarsAsPatterns) {
    const char* text = R"({"ticksPerQuarter": 96, "tempo": [{"bpm": 120, "timeSignature": "4/4"}],
      "patterns": {"riff": {"length": 8, "notes": [["1:1", "C4", 1], ["1:1", "E4", 1], ["1:3", "G4", 3],
                                                   ["2:2", "C5", 0.5, 90]]}},
      "channels": [{"channel": 1, "notes": [["9:1", "D4", 4]],
                    "play": [{"pattern": "riff", "at": "1:1", "repeat": 4},
                             {"pattern": "riff", "at": "10:1", "repeat": 2}]}]})";
    const std::vector<uint8_t> bytes = writeModule(build(text));
    std::string why;
    auto song = exportSong(indexOf(bytes), why);
    ASSERT_TRUE(song) << why;
    for (const char* part : {R"("ch1-a": {
      "length": 8,)",
                             R"(["1:1", "E4", 1, 100],
        ["1:3", "G4", 3, 100],)",
                             R"({"pattern": "ch1-a", "at": "1:1", "repeat": 4})",
                             R"({"pattern": "ch1-a", "at": "10:1", "repeat": 2})",
                             R"("notes": [["9:1", "D4", 4, 100]])"})
        EXPECT_NE(song->find(part), std::string::npos) << part << "\n" << *song;
    EXPECT_TRUE(writeModule(build(*song)) == bytes);
    // Without patterns every note is written where it plays.
    ExportOptions plain;
    plain.patterns = false;
    auto flat = exportSong(indexOf(bytes), why, plain);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->find("\"play\""), std::string::npos);
    EXPECT_TRUE(writeModule(build(*flat)) == bytes);
}

// Random songs made of phrases that repeat: chords whose notes start
// together in any order, notes held across bar lines and into the next
// repeat, bars that differ a little, rests, and tempo and time signature
// changes at bar lines, inside bars and in signatures without bar times. The
// song builds the very module exported, and where the bars stay regular the
// repeats are found.
TEST(SongFormat, ExportWithPatternsIsExact) {
    std::mt19937 rng(2626);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint32_t divisions[] = {2, 7, 24, 96, 480};
    const std::pair<uint8_t, uint8_t> signatures[] = {{4, 4},  {3, 4}, {6, 8}, {5, 4},
                                                      {7, 16}, {4, 3}, {1, 1}};
    int regular = 0, found = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ModuleData d = fixtures::makeModuleData();
        d.timeDivision = divisions[uni(0, 4)];
        auto [num, den] = signatures[uni(0, 4)];
        const uint32_t bar = d.timeDivision * 4 * num / den;
        const bool steady = uni(0, 2) > 0;
        d.tempos.push_back({0, 500000, num, den, 8});
        if (!steady)
            for (int i = uni(1, 3); i > 0; --i) {
                uint32_t at =
                    uni(0, 1) ? bar * uni(1, 12) : static_cast<uint32_t>(uni(1, 12 * bar));
                auto [n, m] = signatures[uni(0, 6)];
                d.tempos.push_back({at, static_cast<uint32_t>(uni(300000, 700000)), n, m, 8});
            }
        std::stable_sort(d.tempos.begin(), d.tempos.end(),
                         [](auto& a, auto& b) { return a.tick < b.tick; });
        for (int ch = 0; ch < 3; ++ch) {
            // Two or three phrases of one to three bars, played in a random order.
            std::vector<std::vector<NoteSpan>> phrases;
            std::vector<uint32_t> lengths;
            for (int p = uni(2, 3); p > 0; --p) {
                lengths.push_back(bar * static_cast<uint32_t>(uni(1, 3)));
                std::vector<NoteSpan> notes;
                for (int n = uni(1, 6); n > 0; --n) {
                    uint32_t start = static_cast<uint32_t>(uni(0, lengths.back() - 1));
                    for (int chord = uni(0, 3) ? 1 : uni(2, 3); chord > 0; --chord)
                        notes.push_back({start, start + static_cast<uint32_t>(uni(1, 2 * bar)),
                                         static_cast<uint8_t>(uni(40, 52)),
                                         static_cast<uint8_t>(uni(0, 3) ? 100 : uni(1, 127))});
                }
                phrases.push_back(notes);
            }
            std::vector<NoteSpan> spans;
            uint32_t at = bar * static_cast<uint32_t>(uni(0, 2));
            for (int played = uni(4, 14); played > 0; --played) {
                size_t p = static_cast<size_t>(uni(0, 2)) % phrases.size();
                for (NoteSpan n : phrases[p]) {
                    if (uni(0, 40) == 0) n.velocity = static_cast<uint8_t>(uni(1, 127));
                    n.start += at, n.end += at;
                    spans.push_back(n);
                }
                at += lengths[p] + (uni(0, 5) ? 0 : bar);
            }
            // Notes of one key must not overlap: a later one that would is left out.
            std::stable_sort(spans.begin(), spans.end(),
                             [](auto& a, auto& b) { return a.start < b.start; });
            std::array<uint32_t, 128> busy{};
            std::vector<NoteSpan> kept;
            for (const NoteSpan& n : spans)
                if (n.start >= busy[n.key]) kept.push_back(n), busy[n.key] = n.end;
            mergeNotes(kept, {}, d.channels[ch].notes);
            if (uni(0, 1)) d.channels[ch].controllers[0].push_back({bar, 7});
        }
        onePatch(d);
        std::vector<uint8_t> bytes = writeModule(d);
        std::string why;
        auto song = exportSong(indexOf(bytes), why);
        ASSERT_TRUE(song) << why;
        std::vector<uint8_t> again = writeModule(build(*song));
        ASSERT_TRUE(again == bytes) << *song;
        if (steady && den <= 8) {
            ++regular;
            found += song->find("\"repeat\"") != std::string::npos;
        }
    }
    EXPECT_GT(found, regular * 3 / 4) << found << " of " << regular;
}

TEST(SongFormat, TimesInTicksAndRawTimeSignatures) {
    // Checks that times and lengths in ticks bypass the beat arithmetic: "7 ticks" with a length
    // of "1 tick" gives events at 7 and 8, whatever the signature in force.
    ModuleData m = build(R"({"ticksPerQuarter": 10,
      "tempo": [{"timeSignature": {"raw": [4, 3]}}, {"time": "50 ticks", "timeSignature": [6, 8]}],
      "channels": [{"channel": 1, "notes": [["7 ticks", 60, "1 tick"], ["2:1", 62, 1]]}]})");
    EXPECT_EQ(m.tempos[0].timeSigDen, 3);
    EXPECT_EQ(m.tempos[1].tick, 50u);
    EXPECT_EQ(m.channels[0].notes[0], (NoteEvent{7, 60, 100}));
    EXPECT_EQ(m.channels[0].notes[1], (NoteEvent{8, 60, 0}));
    // At 10 ticks per quarter an eighth is 5 ticks and a bar of 6/8 is 30, so "2:1" falls at tick
    // 80.
    EXPECT_EQ(m.channels[0].notes[2].tick, 50u + 30);  // bar 2 of 6/8 after a bar of 3 quarters
    // 4/3 has no whole ticks per beat: its bars cannot be named.
    auto errors = errorsOf(R"({"ticksPerQuarter": 10, "tempo": [{"timeSignature": {"raw": [4, 3]}}],
      "channels": [{"channel": 1, "notes": [["1:2", 60, 1]]}]})");
    ASSERT_EQ(errors.size(), 1u);
    // A beat of 4/3 would be 40 / 3 ticks, which is not whole, so "1:2" has no exact tick and the
    // message points to beats or ticks instead.
    EXPECT_NE(errors[0].find("has no whole number of ticks per beat; use beats or ticks"),
              std::string::npos);
}

TEST(SongFormat, TimeSignatureDenominatorsArePowersOfTwo) {
    // The limits are tried from several sides: 3 and 12 are no powers of two, 256 is one but
    // exceeds 128, and a numerator of 0 is refused separately. The first song sets the signature
    // at the top level, so its location has no tempo index.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"timeSignature": "4/3"})",
         "timeSignature: time signature \"4/3\": the denominator must be a note value, a power of "
         "two from 1 to 128"},
        {R"({"tempo": [{"timeSignature": [7, 12]}]})",
         "tempo[0].timeSignature: time signature \"7/12\": the denominator must be"},
        {R"({"tempo": [{"timeSignature": "0/4"}]})",
         "tempo[0].timeSignature: time signature \"0/4\": the numerator must be 1..255"},
        {R"({"tempo": [{"timeSignature": "4/256"}]})",
         "tempo[0].timeSignature: time signature \"4/256\": the denominator must be"},
    };
    for (auto& [song, error] : cases) {
        auto errors = errorsOf(song);
        ASSERT_EQ(errors.size(), 1u) << song;
        EXPECT_EQ(errors[0].rfind(error, 0), 0u) << errors[0] << "\nwanted: " << error;
    }
    // At the default 96 ticks per quarter even a 128th is a whole number of ticks, 96 * 4 / 128 =
    // 3.
    for (const char* ok : {"1/1", "3/2", "6/8", "7/16", "13/128"})
        EXPECT_TRUE(errorsOf(std::string(R"({"timeSignature": ")") + ok + "\"}").empty()) << ok;
}

// One fault, one message: nothing that follows from it is reported again.
TEST(SongFormat, OneRootCauseGivesOneError) {
    // Each song would yield a series of messages if the parser carried on with a value it had
    // refused. In the third, beat 7 would not fit a 4/4 bar, so falling back to 4/4 after refusing
    // 7/12 would add an error for the note.
    const std::pair<const char*, const char*> cases[] = {
        // A patch with an error, used by two channels and as a base.
        {R"({"patches": [{"name": "A", "filter1.cutoff": 300}, {"name": "B", "base": "A"}],
            "channels": [{"channel": 1, "patch": "A", "notes": [[0, 60, 1]]},
                         {"channel": 2, "patch": "B", "notes": [[0, 60, 1]]}]})",
         "patches[0].filter1.cutoff: value 300 is out of range 0..128"},
        // A pattern with a bad key, played in three places.
        {R"({"patterns": {"p": {"length": 1, "notes": [[0, "H4", 1]]}},
            "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "repeat": 4},
                                                  {"pattern": "p", "at": 8}, {"pattern": "p", "at": 16}]}]})",
         "patterns.p.notes[0].key: unknown key name \"H4\""},
        // A refused time signature, then bar times that would not fit the one left in force.
        {R"({"tempo": [{"timeSignature": "7/12"}],
            "channels": [{"channel": 1, "notes": [["1:7", 60, 1], ["3:6:10", 62, 1]]}]})",
         "tempo[0].timeSignature: time signature \"7/12\""},
        // No ticks per quarter, so no time can be read.
        {R"({"ticksPerQuarter": 0, "tempo": [{"time": 0.3, "bpm": 90}],
            "channels": [{"channel": 1, "notes": [[0.001, 60, 1]]}]})",
         "ticksPerQuarter: value 0 is out of range 1..429496"},
    };
    for (auto& [song, error] : cases) {
        auto errors = errorsOf(song);
        // The second message is printed on failure, because it shows which consequence was
        // reported on its own.
        ASSERT_EQ(errors.size(), 1u) << song << "\nfirst: " << (errors.empty() ? "" : errors[0])
                                     << "\nsecond: " << (errors.size() > 1 ? errors[1] : "");
        EXPECT_EQ(errors[0].rfind(error, 0), 0u) << errors[0] << "\nwanted: " << error;
    }
}

// Every message about an unknown field lists every field that is allowed there.
TEST(SongFormat, UnknownFieldMessagesListEveryField) {
    struct Case {
        const char* song;  // with one unknown field "zz"
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {R"({"zz": 1})",
         {"ticksPerQuarter", "tempo", "timeSignature", "master", "bank", "banks", "patches",
          "patterns", "channels", "overlap", "headerValue", "title", "comment", "description"}},
        {R"({"tempo": [{"zz": 1}]})",
         {"time", "bpm", "microsecondsPerQuarter", "timeSignature", "timeSigExtra"}},
        {R"({"channels": [{"channel": 1, "zz": 1}]})",
         {"channel", "name", "patch", "programs", "notes", "play", "noteEvents", "controllers",
          "bends", "overlap", "comment"}},
        {R"({"channels": [{"channel": 1, "notes": [{"time": 0, "key": 60, "length": 1, "zz": 1}]}]})",
         {"time", "key", "length", "velocity"}},
        {R"({"patterns": {"p": {"zz": 1}}})", {"length", "notes", "comment"}},
        {R"({"patterns": {"p": {"notes": []}}, "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "zz": 1}]}]})",
         {"pattern", "at", "repeat", "transpose"}},
        {R"({"patches": [{"name": "A", "routes": [{"from": "env1", "to": "voice.pan", "amount": 1, "zz": 1}]}]})",
         {"from", "to", "amount"}},
        {R"({"channels": [{"channel": 1, "programs": [{"time": 0, "patch": "x", "zz": 1}]}]})",
         {"time", "patch", "program"}},
    };
    for (const Case& c : cases) {
        auto errors = errorsOf(c.song);
        std::string message;
        for (auto& e : errors)
            if (e.find("zz: unknown") != std::string::npos) message = e;
        ASSERT_FALSE(message.empty()) << c.song;
        std::string list = message.substr(message.find('(') + 1);
        list = list.substr(0, list.find(')'));
        std::vector<std::string> listed;
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(", ", at);
            listed.push_back(list.substr(at, comma - at));
            at = comma == std::string::npos ? list.size() : comma + 2;
        }
        EXPECT_EQ(listed, c.fields) << message;
    }
    Diagnostics diag;
    EXPECT_FALSE(parseBank(R"({"patches": [], "zz": 1})", "bank", diag));
    ASSERT_FALSE(diag.errors.empty());
    EXPECT_EQ(diag.errors[0],
              "bank: zz: unknown bank field (patches, categories, gm, drums, drumMap, "
              "pitchBend, comment, description)");
}

TEST(SongFormat, SongPatchesAndBankPatchesOfOneName) {
    Diagnostics diag;
    auto bank = loadBank(VIRADAZ_SOURCE_DIR "/examples/bank.json", diag);
    ASSERT_TRUE(bank);
    // This refers into the loaded bank, which has to stay alive until the comparison further down.
    const PatchDef& bass = *bank->find("Deep Bass");
    // A song patch of a bank patch's name replaces it, and the build says so.
    Diagnostics shadow;
    // buildSong loads the bank itself, looking for "bank.json" in the directory given as its
    // second argument.
    auto m = buildSong(R"({"banks": ["bank.json"], "patches": [{"name": "Deep Bass"}],
        "channels": [{"channel": 1, "patch": "Deep Bass", "notes": [[0, 40, 1]]}]})",
                       VIRADAZ_SOURCE_DIR "/examples", shadow);
    ASSERT_TRUE(m);
    ASSERT_EQ(shadow.warnings.size(), 1u);
    EXPECT_EQ(shadow.warnings[0].rfind("patches[0].name: patch \"Deep Bass\" replaces the bank "
                                       "patch of that name",
                                       0),
              0u)
        << shadow.warnings[0];
    // The song's patch gives a name and nothing else, so it must hold the plain defaults, with
    // nothing taken over from the bank patch it replaces.
    EXPECT_EQ(readPatch(m->patchMap, 0)->bytes, defaultPatchBytes());
    // Taking the bank patch as its base says what is meant: no warning.
    Diagnostics variant;
    m = buildSong(R"({"banks": ["bank.json"],
        "patches": [{"name": "Deep Bass", "base": "Deep Bass", "filter1.cutoff": 40}],
        "channels": [{"channel": 1, "patch": "Deep Bass", "notes": [[0, 40, 1]]}]})",
                  VIRADAZ_SOURCE_DIR "/examples", variant);
    ASSERT_TRUE(m);
    EXPECT_TRUE(variant.warnings.empty());
    // A copy of the bank patch with the one changed byte. Routes and polyphony are compared too,
    // so they must have come along from the base.
    PatchDef want = bass;
    want.bytes[kFilter1 + 1] = 40;
    EXPECT_TRUE(*readPatch(m->patchMap, 0) == want);
    // A patch that would be silent is pointed out.
    Diagnostics silent;
    // Only the warning matters here, so the result is dropped. The one route given aims at
    // filter1.cutoff and does nothing to raise env1.amplitude from 0.
    buildSong(R"({"banks": ["bank.json"], "patches": [{"name": "Quiet", "base": "Deep Bass",
        "routes": [["env2", "filter1.cutoff", 24]]}]})",
              VIRADAZ_SOURCE_DIR "/examples", silent);
    ASSERT_EQ(silent.warnings.size(), 1u);
    EXPECT_NE(silent.warnings[0].find("\"Quiet\" is silent: env1.amplitude is 0"),
              std::string::npos);
}

// The song form of one patch, as the page's editor saves it, builds back
// into that patch: against the default patch, and against a bank patch as
// its base with the same routes, none, or more.
TEST(SongFormat, PatchTextBuildsBackIntoThePatch) {
    Diagnostics diag;
    auto bank = loadBank(VIRADAZ_SOURCE_DIR "/examples/bank.json", diag);
    ASSERT_TRUE(bank);
    const PatchDef& bass = *bank->find("Deep Bass");
    PatchDef brighter = bass;
    brighter.bytes[kFilter1 + 1] = 52;
    PatchDef bare = brighter;
    bare.routes.clear();
    PatchDef more = brighter;
    more.routes.push_back({0, 80, static_cast<uint8_t>(kFilter1 + 2)});
    more.maxPolyphony = 4;
    struct Case {
        const PatchDef* patch;
        const PatchDef* base;
    } cases[] = {{&brighter, nullptr}, {&brighter, &bass}, {&bare, &bass}, {&more, &bass}};
    for (const Case& c : cases) {
        const std::string text = patchText(*c.patch, c.base);
        SCOPED_TRACE(text);
        Diagnostics built;
        auto m = buildSong(R"({"banks": ["bank.json"], "patches": [)" + text +
                               R"(], "channels": [{"channel": 1, "patch": "Deep Bass",
                               "notes": [[0, 40, 1]]}]})",
                           VIRADAZ_SOURCE_DIR "/examples", built);
        ASSERT_TRUE(m) << (built.errors.empty() ? "" : built.errors[0]);
        // Against its base and with a volume route it is what is meant: no
        // warning (a patch of a bank patch's name without one replaces it).
        if (c.base && !c.patch->routes.empty()) {
            EXPECT_TRUE(built.warnings.empty());
        }
        EXPECT_TRUE(*readPatch(m->patchMap, 0) == *c.patch);
    }
    // Against its base, only what differs is written.
    EXPECT_EQ(patchText(brighter, &bass),
              R"({"name": "Deep Bass", "base": "Deep Bass", "filter1": {"cutoff": 52}})");
    EXPECT_EQ(layoutJsonText(R"({"a":[1,2],"b":{"c":true}})"),
              R"({"a": [1, 2], "b": {"c": true}})");
    EXPECT_FALSE(layoutJsonText("{\"a\": ]"));
}

TEST(SongFormat, ExportWithABankRefersToItsPatchesByName) {
    const std::string dir = VIRADAZ_SOURCE_DIR "/examples";
    ModuleData m = [&] {
        Diagnostics diag;
        auto built = buildSong(R"({"banks": ["bank.json"],
            "patches": [{"name": "Mine", "base": "Warm Pad", "channel.gain": 20}],
            "channels": [{"channel": 1, "patch": "Deep Bass", "notes": [[0, 40, 1]]},
                         {"channel": 2, "patch": "Mine", "notes": [[0, 60, 1]]},
                         {"channel": 3, "patch": "Kick", "notes": [[0, 36, 1]]}]})",
                               dir, diag);
        return *built;
    }();
    std::vector<uint8_t> bytes = writeModule(m);
    Diagnostics diag;
    auto bank = loadBank(dir + "/bank.json", diag);
    ExportOptions how;
    // The options hold a pointer to the bank, so the bank must outlive the calls to exportSong.
    how.bank = &*bank;
    how.bankPath = "bank.json";
    std::string why;
    auto song = exportSong(indexOf(bytes), why, how);
    ASSERT_TRUE(song) << why;
    EXPECT_NE(song->find(R"("banks": ["bank.json"])"), std::string::npos) << *song;
    // The song's own patch takes program 0. The bank patches follow in the order in which the
    // channels use them, Deep Bass as 1 and Kick as 2.
    EXPECT_NE(song->find(R"({"name": "Deep Bass", "base": "Deep Bass", "program": 1})"),
              std::string::npos)
        << *song;
    EXPECT_NE(song->find(R"({"name": "Kick", "base": "Kick", "program": 2})"), std::string::npos);
    // "Mine" differs from Warm Pad in its gain. The module stores bytes and not the base they came
    // from, so the export finds no equal bank patch to refer to.
    EXPECT_EQ(song->find(R"("base": "Warm Pad")"), std::string::npos);  // written out in full
    Diagnostics again;
    auto rebuilt = buildSong(*song, dir, again);
    ASSERT_TRUE(rebuilt) << again.errors[0];
    // The shortened references must expand to the very same bytes when the bank is read again.
    EXPECT_TRUE(writeModule(*rebuilt) == bytes);
    // Without a path the patches are named after the bank's but written out.
    how.bankPath.clear();
    song = exportSong(indexOf(bytes), why, how);
    EXPECT_EQ(song->find("\"banks\""), std::string::npos);
    EXPECT_NE(song->find(R"("name": "Deep Bass")"), std::string::npos);
    EXPECT_EQ(song->find(R"("base": "Deep Bass")"), std::string::npos) << *song;
}

// What the readers refuse before it can cost a crash, a hang or the memory:
// numbers no double holds, nesting beyond the documented depth, pattern
// repeats beyond what a module holds, and songs beyond what a song file holds.
TEST(SongFormat, BoundedInputs) {
    // The largest double is about 1.8e308, so both numbers overflow while being parsed, before any
    // check of the tempo's range.
    for (const char* text : {R"({"tempo": 1e400})", R"({"tempo": [{"bpm": -1e999}]})"}) {
        auto errors = errorsOf(text);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("line 1: invalid JSON: number overflow parsing", 0), 0u)
            << errors[0];
    }
    Diagnostics bankDiag;
    EXPECT_FALSE(
        parseBank("{\"patches\": [{\"name\": \"A\",\n \"osc1.volume\": 1e999}]}", "b", bankDiag));
    // at(0) throws if no error was recorded, where plain indexing would read past the end of an
    // empty vector.
    EXPECT_EQ(bankDiag.errors.at(0).rfind("b: line 2: invalid JSON: number overflow", 0), 0u)
        << bankDiag.errors[0];

    // The outer object counts as one level, so depth - 1 brackets inside it make up the given
    // depth.
    auto nested = [](int depth) {
        return std::string(R"({"comment": )") + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(errorsOf(nested(kMaxJsonDepth)).empty());
    // One level too many tests the limit itself; 100000 levels would strain a parser that recursed
    // through them before refusing.
    for (int depth : {kMaxJsonDepth + 1, 100000}) {
        auto errors = errorsOf(nested(depth));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "line 1: invalid JSON: nested deeper than 32 levels");
    }

    // 16 channels x 10 placements x 10000 repeats of 300 notes: 480 million.
    std::string pattern = R"({"patterns": {"p": {"length": 300, "notes": [)";
    // Notes of one beat on beats 0 to 299 fill the length of 300 exactly, so a repeat does not
    // overlap the one before it.
    for (int i = 0; i < 300; ++i) pattern += (i ? ", [" : "[") + std::to_string(i) + ", 60, 1]";
    pattern += R"(]}}, "channels": [)";
    for (int ch = 1; ch <= 16; ++ch) {
        pattern += (ch > 1 ? ", " : "") + std::string(R"({"channel": )") + std::to_string(ch) +
                   R"(, "play": [)";
        for (int p = 0; p < 10; ++p)
            pattern +=
                (p ? ", " : "") + std::string(R"({"pattern": "p", "at": 0, "repeat": 10000})");
        pattern += "]}";
    }
    pattern += "]}";
    auto errors = errorsOf(pattern);
    // The ten placements of a channel all start at 0 and overlap one another, yet the note count
    // is the sole error, so the limit takes precedence over the overlap check.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "channels: the song places 480000000 notes, its patterns' repeats "
              "counted; a module holds at most 429496729");

    // A pattern placed twice on itself: 500 overlaps, the first 100 reported.
    std::string twice = R"({"patterns": {"p": {"length": 50, "notes": [)";
    for (int i = 0; i < 50; ++i) twice += (i ? ", [" : "[") + std::to_string(i) + ", 60, 1]";
    twice += R"(]}}, "channels": [{"channel": 1, "play": [{"pattern": "p", "at": 0, "repeat": 10},
        {"pattern": "p", "at": 0, "repeat": 10}]}]})";
    errors = errorsOf(twice);
    // Each placement holds 50 * 10 = 500 notes on one key, and those of the second fall on those
    // of the first. One hundred are reported singly, and one closing message counts the other 400.
    ASSERT_EQ(errors.size(), 101u);
    EXPECT_EQ(errors[100],
              "patterns.p.notes[0] (channels[0].play[1], repeat 1): and 400 more notes "
              "of this channel overlap one of their key");

    ModuleData m = build(R"({"channels": [{"channel": 1, "notes": [[0, 60, 1], [1, 62, 1]]}]})");
    std::vector<uint8_t> bytes = writeModule(m);
    ExportOptions small;
    std::string why;
    small.maxBytes = 60;  // below what two notes take, though above the least they could
    // The song must be refused with a reason that names the limit and the module's size, and not
    // be cut off at the limit.
    EXPECT_FALSE(exportSong(indexOf(bytes), why, small));
    EXPECT_EQ(why,
              "the song would take more than 60 bytes, the most a song file may hold (the "
              "module has about 2 notes)");
    small.maxBytes = 30;  // refused before anything is written
    EXPECT_FALSE(exportSong(indexOf(bytes), why, small));
    small.maxBytes = kMaxTextFileBytes;
    EXPECT_TRUE(exportSong(indexOf(bytes), why, small));
}

// Every parameter name the song format knows sits at the offset the engine's
// layout header gives its unit, in the unit's order, and every offset has a name.
TEST(SongFormat, ParameterNamesSitAtTheirLayoutOffsets) {
    // A run of parameters that lie next to each other: field i of a unit belongs at offset first +
    // i. "voice." appears in three units because its parameters are not adjacent in the patch.
    struct Unit {
        std::string prefix;
        uint32_t first;
        std::vector<const char*> fields;
    };
    const std::vector<const char*> osc = {"mode", "transpose", "detune", "color", "volume"};
    const std::vector<const char*> filter = {"mode", "cutoff", "resonance"};
    const std::vector<const char*> dist = {"mode", "inputGain", "modeParam1", "modeParam2"};
    const std::vector<const char*> env = {"attack",       "decay",   "sustain",
                                          "sustainSlope", "release", "amplitude"};
    const std::vector<const char*> lfo = {"mode", "keySync",    "envMode",
                                          "rate", "startPhase", "amplitude"};
    const std::vector<const char*> delay = {"mix",  "feedback", "lengthLeft", "lengthRight",
                                            "rate", "depth",    "stereoPhase"};
    const std::vector<const char*> comp = {"mode",  "stereo", "autoGain", "lookahead", "threshold",
                                           "ratio", "attack", "release",  "outputGain"};
    // The layout constants of the channel's units are relative to the channel's part of the patch,
    // so this offset is added to each of them.
    const uint32_t c = kChannelBytesOffset;
    const Unit patch[] = {
        {"voice.", kPan, {"pan"}},
        {"osc1.", kOsc1, osc},
        {"osc2.", kOsc2, osc},
        {"osc3.", kOsc3, osc},
        {"filter1.", kFilter1, filter},
        {"filter2.", kFilter2, filter},
        {"voice.", kFilterRouting, {"filterRouting"}},
        {"distortion.", kVoiceDistortion, dist},
        {"env1.", kEnv1, env},
        {"env2.", kEnv2, env},
        {"lfo1.", kLfo1, lfo},
        {"lfo2.", kLfo2, lfo},
        {"voice.", kVoiceKeySync, {"keySync"}},
        {"channel.", c + kGain, {"gain", "reverbSend", "delaySend", "fxOrder", "boost"}},
        {"channel.distortion.", c + kChannelDistortion, dist},
        {"channel.delay.", c + kModDelay, delay},
        {"channel.compressor.", c + kCompressor, comp},
    };
    const Unit master[] = {
        {"reverb.", kMasterReverb, {"time", "brightness", "inputGain"}},
        {"delay.", kMasterDelay, delay},
        {"", kMasterLowCut, {"lowCut", "highCut"}},
        {"compressor.", kMasterCompressor, comp},
    };
    // Works for both tables: find is the lookup to test, and count is the size of the block it
    // covers. The ASSERTs return from this lambda alone, so a fault in the patch table does not
    // prevent the check of the master table.
    auto check = [](const auto& units, uint32_t count, auto find, const char* what) {
        std::vector<int> named(count, 0);
        for (const Unit& u : units)
            for (size_t i = 0; i < u.fields.size(); ++i) {
                std::string name = u.prefix + u.fields[i];
                auto index = find(name);
                ASSERT_TRUE(index) << what << " " << name;
                EXPECT_EQ(static_cast<uint32_t>(*index), u.first + i) << what << " " << name;
                // This must come before the increment below, which would otherwise write past the
                // end of named for an offset outside the block.
                ASSERT_LT(u.first + i, count);
                ++named[u.first + i];
            }
        // A count of 0 shows an offset without a name, and 2 shows two units that overlap.
        for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(named[i], 1) << what << " offset " << i;
    };
    check(patch, kPatchParams, findPatchParam, "patch");
    check(master, kGlobalParamsBytes, findMasterParam, "master");
    EXPECT_EQ(kMasterHighCut, kMasterLowCut + 1);
}

// The messages of the readers show the text they quote from the file as
// text: control characters and bytes that are no UTF-8 are spelt out.
TEST(SongFormat, MessagesShowControlCharactersAsText) {
    const std::pair<std::string, std::string> shown[] = {
        {"Deep Bass", "Deep Bass"},
        {"\xC3\xA9-\xC3\xBC \xE6\x9B\xB2", "\xC3\xA9-\xC3\xBC \xE6\x9B\xB2"},  // é-ü 曲
        {"\x1B]0;PWNED\x07\x1B[2J", "<U+001B>]0;PWNED<U+0007><U+001B>[2J"},
        {"tab\there\r\n", "tab<U+0009>here<U+000D><U+000A>"},
        {"\x7F", "<U+007F>"},
        {"\xC2\x9B"
         "2J",
         "<U+009B>2J"},                                    // the C1 control sequence introducer
        {"\xC2\xA0", "\xC2\xA0"},                          // no-break space: not a control
        {"\xFF", "<0xFF>"},                                // never in UTF-8
        {"\xE2\x82", "<0xE2><0x82>"},                      // cut short
        {"\xC0\xAF", "<0xC0><0xAF>"},                      // overlong
        {"\xED\xA0\x80", "<0xED><0xA0><0x80>"},            // a surrogate
        {"\xF4\x90\x80\x80", "<0xF4><0x90><0x80><0x80>"},  // beyond U+10FFFF
        {"\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9"},          // a four-byte letter stays
        {"\xF8\x88\x80\x80", "<0xF8><0x88><0x80><0x80>"},  // no lead byte of UTF-8
    };
    for (auto& [text, want] : shown) EXPECT_EQ(printable(text), want) << want;
    const std::pair<const char*, const char*> cases[] = {
        {"{\"channels\": [{\"channel\": 1, \"notes\": [[0, \"\\u001b]0;PWNED\\u0007\\u001b[2J\", "
         "1]]}]}",
         "channels[0].notes[0].key: unknown key name \"<U+001B>]0;PWNED<U+0007><U+001B>[2J\""},
        {"{\"\\u009bzz\\u001b\": 1}", "<U+009B>zz<U+001B>: unknown song field"},
        {"{\"channels\": [{\"channel\": 1, \"patch\": \"\\u001b[31m\", \"notes\": [[0, 60, 1]]}]}",
         "channels[0].patch: unknown patch \"<U+001B>[31m\""},
    };
    for (auto& [song, error] : cases) {
        auto errors = errorsOf(song);
        ASSERT_EQ(errors.size(), 1u) << song;
        EXPECT_EQ(errors[0].rfind(error, 0), 0u) << errors[0] << "\nwanted: " << error;
    }
}

// A song names the bundled bank as "builtin"; a bank that cannot be read is
// one error with its reason, in place of an error for every patch it would
// have given.
TEST(SongFormat, BanksByPathOrBuiltin) {
    Diagnostics bundledDiag;
    const Bank bundled = *builtinBank(bundledDiag);
    const std::string notes =
        R"("channels": [{"channel": 1, "patch": "Deep Bass", "notes": [[0, 40, 1]]},
        {"channel": 2, "patch": "Mine", "notes": [[0, 60, 1]]}])";
    const std::string mine =
        R"("patches": [{"name": "Mine", "base": "Warm Pad", "channel.gain": 20}])";
    for (const char* banks : {R"("bank": "builtin")", R"("banks": ["builtin"])"}) {
        Diagnostics diag;
        auto m = buildSong("{" + std::string(banks) + ", " + mine + ", " + notes + "}", "/nowhere",
                           diag);
        ASSERT_TRUE(m) << diag.errors.at(0);
        EXPECT_TRUE(*readPatch(m->patchMap, m->channels[0].programs.at(0).value) ==
                    *bundled.find("Deep Bass"))
            << banks;
    }
    struct Case {
        std::string banks;
        std::string error;
    };
    const Case cases[] = {
        {R"("banks": ["nb/bank.json"])",
         "banks[0]: cannot read the bank \"/nowhere/nb/bank.json\": cannot open the file: No such "
         "file or directory (a bank's path is taken from the song's folder; \"builtin\" names the "
         "bundled bank)"},
        {R"("bank": "/nowhere/bank.json")", "bank: cannot read the bank \"/nowhere/bank.json\""},
        {R"("bank": 3)", "bank: expected a bank file path or \"builtin\""},
        {R"("bank": "builtin", "banks": ["builtin"])",
         "bank: give either \"bank\" or \"banks\", not both"},
    };
    for (const Case& c : cases) {
        Diagnostics diag;
        buildSong("{" + c.banks + ", " + mine + ", " + notes + "}", "/nowhere", diag);
        ASSERT_EQ(diag.errors.size(), 1u) << c.banks << "\n"
                                          << diag.errors.at(0) << "\n"
                                          << diag.errors.at(1);
        EXPECT_EQ(diag.errors[0].rfind(c.error, 0), 0u)
            << diag.errors[0] << "\nwanted: " << c.error;
    }
}

// The overlaps of a channel's notes and its pattern placements, found
// without laying out the repeats, are those found among the notes laid out,
// in the same order and with the same messages; cut with "truncate", they
// leave the same notes.
TEST(SongFormat, OverlapsFoundWithoutLayingOutEveryRepeat) {
    std::mt19937 rng(160);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NoteList list;
        auto note = [&](uint32_t origin, uint32_t index) {
            uint32_t start = static_cast<uint32_t>(uni(0, 60));
            return NoteSpan{start,
                            start + static_cast<uint32_t>(uni(1, 30)),
                            static_cast<uint8_t>(uni(60, 62)),
                            100,
                            false,
                            origin,
                            index,
                            0};
        };
        uint32_t own = list.addOrigin("channels[0].notes", "", false);
        for (int i = uni(0, 4); i > 0; --i)
            list.notes.push_back(note(own, static_cast<uint32_t>(list.notes.size())));
        std::vector<PlacedNotes> placed;
        for (int p = uni(0, 4); p > 0; --p) {
            PlacedNotes pl;
            pl.repeat = static_cast<uint32_t>(uni(1, 40));
            pl.step = static_cast<uint32_t>(uni(1, 50));
            pl.at = static_cast<uint32_t>(uni(0, 100));
            uint32_t origin = list.addOrigin(
                "patterns.p.notes", "channels[0].play[" + std::to_string(p) + "]", pl.repeat > 1);
            for (int i = uni(1, 5); i > 0; --i)
                pl.notes.push_back(note(origin, static_cast<uint32_t>(pl.notes.size())));
            placed.push_back(pl);
        }
        Diagnostics found, laidOut;
        uint64_t budget = 1u << 20;
        bool any = findOverlaps(list, placed, budget, found);
        NoteList all = list;
        layOut(placed, all);
        checkOverlaps(all, "error", laidOut);
        EXPECT_EQ(found.errors, laidOut.errors);
        EXPECT_EQ(any, !laidOut.errors.empty());
        // With "truncate", the same notes kept and cut, the same warnings.
        Diagnostics cut, cutLaidOut;
        std::vector<NoteEvent> kept, keptLaidOut;
        mergeNotes(truncateOverlaps(list, placed, cut), {}, kept);
        NoteList again = list;
        layOut(placed, again);
        checkOverlaps(again, "truncate", cutLaidOut);
        mergeNotes(again.notes, {}, keptLaidOut);
        EXPECT_EQ(kept, keptLaidOut);
        EXPECT_EQ(cut.warnings, cutLaidOut.warnings);
    }
}

// A song of 9 KB whose patterns, laid out, would be 160 million notes that
// overlap everywhere is refused with the first overlaps of each channel
// (bench/ times it: well within a second).
TEST(SongFormat, OverlappingRepeatsAreRefusedWithoutLayingThemOut) {
    std::string text, why;
    ASSERT_TRUE(
        readFileText(VIRADAZ_SOURCE_DIR "/tests/data/fuzz/song/repeat_160M.json", text, why));
    auto errors = errorsOf(text);
    ASSERT_EQ(errors.size(), 16u * 101);
    EXPECT_EQ(errors[0],
              "patterns.p.notes[0] (channels[0].play[1], repeat 1): overlaps patterns.p.notes[0] "
              "(channels[0].play[0], repeat 1) on the same key C4 (set \"overlap\": \"truncate\" "
              "to cut the earlier note)");
    EXPECT_EQ(
        errors[100].rfind("patterns.p.notes[0] (channels[0].play[1], repeat 1): and at least ", 0),
        0u)
        << errors[100];
    EXPECT_NE(errors[100].find(" more notes of this channel overlap one of their key (counted no "
                               "further)"),
              std::string::npos);
    // The million notes looked at past the first overlaps are the whole
    // song's: each channel's count stops.
    for (size_t ch = 0; ch < 16; ++ch)
        EXPECT_NE(errors[ch * 101 + 100].find("(counted no further)"), std::string::npos) << ch;
}

// The notes that start while all sixteen voices hold notes, as the player
// serves the events: at one tick channel by channel, a program change
// before the notes of its tick.
TEST(VoiceSteals, NotesThatStartWhileSixteenAreHeld) {
    // `held` notes of four beats (two for key `shortKey`) on channels 1 and 2
    // (keys 40, 42 ... and 41, 43 ...) from beat 0, then the song's own events.
    auto song = [](int held, const std::string& more, const std::string& patches = "[]",
                   int shortKey = -1) {
        std::string one, two;
        for (int i = 0; i < held; ++i)
            (i % 2 ? two : one) += (i < 2 ? "" : ", ") + std::string("[0, ") +
                                   std::to_string(40 + i) + (40 + i == shortKey ? ", 2]" : ", 4]");
        return R"({"patches": )" + patches + R"(, "channels": [{"channel": 1, "notes": [)" + one +
               R"(]}, {"channel": 2, "notes": [)" + two + "]}" + more + "]}";
    };
    struct Case {
        const char* what;
        std::string text;
        uint64_t steals;
        std::array<uint64_t, 3> byChannel;  // channels 1 to 3
        uint32_t mostHeld;
    };
    const Case cases[] = {
        {"sixteen held, none more", song(16, ""), 0, {0, 0, 0}, 16},
        {"a seventeenth", song(16, R"(, {"channel": 3, "notes": [[1, 80, 1]]})"), 1, {0, 0, 1}, 17},
        {"a chord of twenty: channel 1 first", song(20, ""), 4, {0, 4, 0}, 20},
        {"sixteen end where sixteen start",
         song(16, R"(, {"channel": 3, "notes": [[4, 80, 1], [4, 81, 1], [4, 82, 1], [4, 83, 1]]})"),
         0,
         {0, 0, 0},
         16},
        // At beat 2 channel 2's note ends: channel 3's note-on comes after it,
        // channel 1's before.
        {"a note-off of a lower channel first",
         song(15, R"(, {"channel": 3, "notes": [[0, 80, 4], [2, 81, 1]]})", "[]", 43),
         0,
         {0, 0, 0},
         16},
        {"a note-on of a lower channel first",
         song(15,
              R"(, {"channel": 3, "notes": [[0, 80, 4]]}, {"channel": 1, "notes": [[2, 90, 1]]})",
              "[]", 43),
         1,
         {1, 0, 0},
         17},
        {"a program change frees its channel's voices first",
         song(16, R"(, {"channel": 1, "programs": [[1, 0]], "notes": [[1, 90, 1]]})"),
         0,
         {0, 0, 0},
         16},
        {"a one-voice patch takes its own voice",
         song(15, R"(, {"channel": 3, "patch": "Mono", "notes": [[0, 80, 4], [1, 81, 1]]})",
              R"([{"name": "P"}, {"name": "Mono", "maxPolyphony": 1}])"),
         0,
         {0, 0, 0},
         17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceSteals s = findVoiceSteals(build(c.text));
        EXPECT_EQ(s.steals, c.steals);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(s.byChannel[ch], c.byChannel[ch]) << ch + 1;
        EXPECT_EQ(s.mostHeld, c.mostHeld);
    }
    VoiceSteals chord = findVoiceSteals(build(song(20, "")));
    EXPECT_EQ(voiceStealText(chord),
              "4 of 20 note-ons start while 16 notes are held and steal a voice (channel 2); "
              "at most 20 notes held at once, first at 0:00.000");
    EXPECT_EQ(voiceStealText(findVoiceSteals(build(song(16, "")))), "");
}
