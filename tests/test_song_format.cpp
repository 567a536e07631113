#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "fixtures.h"
#include "player/module.h"
#include "player/module_player.h"
#include "tools/song_format.h"

using namespace viradaz;
using namespace viradaz::authoring;

namespace {

// Song text to module data; fails the test on any error.
ModuleData build(const std::string& song) {
    Diagnostics diag;
    auto m = buildSong(song, "", diag);
    for (auto& e : diag.errors) ADD_FAILURE() << e;
    return m ? *m : ModuleData{};
}

std::vector<std::string> errorsOf(const std::string& text) {
    Diagnostics diag;
    auto m = buildSong(text, "", diag);
    EXPECT_EQ(m.has_value(), diag.errors.empty());
    return diag.errors;
}

Module indexOf(const std::vector<uint8_t>& bytes) {
    Module m;
    buildIndex(m, bytes.data(), bytes.size());
    return m;
}

// The module as it is written and read back, as the player sees it.
ModuleData throughFile(const ModuleData& d) {
    std::string why;
    std::vector<uint8_t> bytes = writeModule(d, &why);
    EXPECT_FALSE(bytes.empty()) << why;
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    EXPECT_TRUE(check.ok) << check.reason;
    return readModule(indexOf(bytes));
}

std::vector<uint8_t> region(const ModuleData& d) {
    std::vector<uint8_t> r = d.patchMap;
    r.insert(r.end(), d.trailing.begin(), d.trailing.end());
    return r;
}

// The first `samples` samples of a module as playback renders them, with
// deterministic noise and LFO seeds.
std::vector<float> renderStart(const std::vector<uint8_t>& bytes, uint32_t samples) {
    auto engine = std::make_unique<SynthEngine>();
    engine->seeds.deterministic = true;
    engine->seeds.seed = 7;
    auto player = std::make_unique<ModulePlayer>();
    open(*player, bytes.data(), bytes.size(), engine.get(), nullptr);
    play(*player);
    std::vector<float> out(2 * size_t{samples});
    renderAudio(player.get(), out.data(), samples);
    return out;
}

// Export, print, parse and build again: everything the player reads must be
// equal, and the first `renderSamples` samples must render bit for bit alike.
void expectRoundTrip(const ModuleData& original, uint32_t renderSamples = 0) {
    ModuleData m = throughFile(original);
    std::string why;
    std::vector<uint8_t> image = writeModule(m);
    auto song = exportSong(indexOf(image), why);
    ASSERT_TRUE(song) << why;
    ModuleData again = throughFile(build(*song));
    EXPECT_EQ(again.timeDivision, m.timeDivision);
    EXPECT_EQ(again.headerValue, m.headerValue);
    EXPECT_EQ(again.tempos, m.tempos);
    EXPECT_EQ(again.globalParams, m.globalParams);
    for (int ch = 0; ch < kChannels; ++ch) EXPECT_EQ(again.channels[ch], m.channels[ch]) << ch;
    std::vector<uint8_t> bytes = writeModule(m);
    std::array<bool, 128> used = programsSelected(indexOf(bytes));
    uint32_t entries = patchMapEntryCount(indexOf(bytes));
    for (int p = 0; p < 128; ++p) {
        auto before = readPatch(region(m), p);
        if (!used[p] && (p >= static_cast<int>(entries) || !before)) continue;
        auto after = readPatch(region(again), p);
        ASSERT_TRUE(before && after) << "program " << p;
        EXPECT_TRUE(*before == *after) << "program " << p;
    }
    if (renderSamples) {
        std::vector<float> a = renderStart(writeModule(m), renderSamples);
        std::vector<float> b = renderStart(writeModule(again), renderSamples);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
}

}  // namespace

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
    EXPECT_EQ(m.tempos[0].tempo, 600000u);
    EXPECT_EQ(m.tempos[0].timeSigNum, 3);
    EXPECT_EQ(m.tempos[1].tick, 2u * 3 * 96);  // bar 3 of 3/4
    EXPECT_EQ(m.tempos[1].tempo, 400000u);
    EXPECT_EQ(m.tempos[1].timeSigNum, 3);  // carried on
    const ChannelEvents& c = m.channels[1];
    ASSERT_EQ(c.notes.size(), 4u);
    EXPECT_EQ(c.notes[0], (NoteEvent{0, 48, 100}));
    EXPECT_EQ(c.notes[1], (NoteEvent{96, 48, 0}));
    EXPECT_EQ(c.notes[2], (NoteEvent{240, 50, 90}));
    EXPECT_EQ(c.notes[3], (NoteEvent{288, 50, 0}));
    ASSERT_EQ(c.programs.size(), 1u);
    EXPECT_EQ(c.programs[0].value, 1);  // the second patch listed
    EXPECT_EQ(c.controllers[6], (std::vector<ValueEvent>{{288, 100}}));
    EXPECT_EQ(c.bends, (std::vector<BendEvent>{{0, 0, 0}, {96, 127, 127}}));

    auto bass = readPatch(m.patchMap, 1);
    ASSERT_TRUE(bass);
    EXPECT_EQ(bass->bytes[1], 2);        // osc1.mode pulse
    EXPECT_EQ(bass->bytes[2], 64 - 12);  // osc1.transpose
    EXPECT_EQ(bass->maxPolyphony, 1);
    ASSERT_EQ(bass->routes.size(), 1u);
    EXPECT_EQ(bass->routes[0], (std::array<uint8_t, 3>{9, 96, 17}));
    // Omitted parameters come from the default patch; unnamed programs play program 0.
    auto pad = readPatch(m.patchMap, 0);
    EXPECT_EQ(pad->bytes, defaultPatchBytes());
    EXPECT_TRUE(*readPatch(m.patchMap, 77) == *pad);
}

TEST(SongFormat, NoteOffsComeBeforeNoteOnsAtOneTick) {
    ModuleData m = build(R"({"channels": [{"channel": 1,
        "notes": [[1, "C4", 1], [0, "C4", 1], [0, "E4", 2]]}]})");
    std::vector<NoteEvent> want = {{0, 60, 100},  {0, 64, 100}, {96, 60, 0},
                                   {96, 60, 100}, {192, 64, 0}, {192, 60, 0}};
    EXPECT_EQ(m.channels[0].notes, want);
}

TEST(SongFormat, OverlapsAreErrorsOrTruncated) {
    auto errors = errorsOf(R"({"channels": [{"channel": 1, "notes": [[0, 60, 2], [1, 60, 2]]}]})");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("channels[0].notes[1]: overlaps channels[0].notes[0]", 0), 0u)
        << errors[0];
    ModuleData m = build(R"({"channels": [{"channel": 1, "overlap": "truncate",
        "notes": [[0, 60, 2], [1, 60, 2]]}]})");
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
    ModuleData m = build(R"({"ticksPerQuarter": 4, "tempo": [{"timeSignature": "3/4"}],
      "patterns": {"riff": {"length": 3, "notes": [["1:1", "C4", 1], ["1:3", "E4", 0.5, 90]]}},
      "channels": [{"channel": 1, "notes": [[0, "G4", 1]],
                    "play": [{"pattern": "riff", "at": "2:1", "repeat": 2, "transpose": 2}]}]})");
    std::vector<NoteEvent> want = {{0, 67, 100}, {4, 67, 0},  {12, 62, 100}, {16, 62, 0},
                                   {20, 66, 90}, {22, 66, 0}, {24, 62, 100}, {28, 62, 0},
                                   {32, 66, 90}, {34, 66, 0}};
    EXPECT_EQ(m.channels[0].notes, want);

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
    const std::pair<const char*, int> named[] = {{"C4", 60},  {"A4", 69},  {"F#3", 54}, {"Bb2", 46},
                                                 {"C-1", 0},  {"G9", 127}, {"c4", 60},  {"B#3", 60},
                                                 {"Cb4", 59}, {"E#4", 65}};
    for (auto& [name, key] : named) EXPECT_EQ(parseKeyName(name), key) << name;
    for (const char* bad : {"H4", "C", "C10", "G#9", "C-2", "4", "C#", "C4x", ""})
        EXPECT_FALSE(parseKeyName(bad)) << bad;
    for (int k = 0; k < 128; ++k) EXPECT_EQ(parseKeyName(keyName(k)), k);
}

TEST(SongFormat, BarsFollowTimeSignatureChanges) {
    ModuleData m = build(R"({"ticksPerQuarter": 4,
      "tempo": [{"timeSignature": "3/4"}, {"time": "3:1", "timeSignature": "6/8"}],
      "channels": [{"channel": 1, "notes": [["2:3:1", 60, 0.25], ["4:6:1", 62, 0.25]]}]})");
    EXPECT_EQ(m.tempos[1].tick, 24u);                           // two bars of 3/4
    EXPECT_EQ(m.channels[0].notes[0].tick, 12u + 8 + 1);        // bar 2, beat 3, tick 1
    EXPECT_EQ(m.channels[0].notes[2].tick, 24u + 12 + 10 + 1);  // bar 4 is the second 6/8 bar
}

TEST(SongFormat, BankPatchesGetProgramsWhenUsed) {
    Diagnostics diag;
    auto bank = parseBank(R"({"patches": [{"name": "Base", "osc1.volume": 10},
        {"name": "Child", "base": "Base", "osc2.mode": "sine"}], "gm": {"0-3": "Child"}})",
                          "bank", diag);
    ASSERT_TRUE(bank) << (diag.errors.empty() ? "" : diag.errors[0]);
    EXPECT_EQ(bank->gmPrograms[3], "Child");
    EXPECT_TRUE(bank->gmPrograms[4].empty());
    const PatchDef* child = bank->find("Child");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->bytes[5], 10);  // osc1.volume from its base
    EXPECT_EQ(child->bytes[6], 3);   // osc2.mode sine
}

TEST(SongFormat, ExportRoundTripsFixtures) {
    expectRoundTrip(ModuleData{fixtures::makeModuleData()}, 4410);
    ModuleData d = fixtures::makeModuleData({fixtures::simplePatch(),
                                             fixtures::simplePatch(2, {{9, 100, 17}, {3, 0, 60}}),
                                             fixtures::simplePatch(1)});
    fixtures::addNote(d, 0, 0, 60, 100, 96);
    fixtures::addNote(d, 0, 0, 64, 90, 96);
    fixtures::addNote(d, 0, 96, 60, 100, 48);
    fixtures::addNote(d, 9, 10, 36, 127, 5);
    d.channels[9].programs = {{0, 2}, {0, 1}, {50, 130}};  // 130 selects program 2
    d.tempos = {{0, 500000}, {0, 123457, 7, 8, 24}, {200, 1, 0, 3, 0}};
    expectRoundTrip(d, 44100);
    ModuleData text = build(R"({"tempo": 133, "master": {"lowCut": 12},
        "patches": [{"name": "A"}, {"name": "B", "program": [5, 9], "voice.pan": -20}],
        "channels": [{"channel": 4, "notes": [[0, "C2", 4]], "programs": [[1, "B"], [2, 9]]}]})");
    expectRoundTrip(text, 22050);
}

// Random modules, including everything a song can only carry raw: bytes above
// 127, notes that do not pair up, odd tempos and time signatures.
TEST(SongFormat, ExportRoundTripsRandomModules) {
    std::mt19937 rng(12345);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto byte = [&] { return static_cast<uint8_t>(uni(0, 1) ? uni(0, 127) : uni(0, 255)); };
    for (int round = 0; round < 30; ++round) {
        ModuleData d;
        d.timeDivision = static_cast<uint32_t>(uni(24, 960));
        d.headerValue = uni(0, 3) ? 0u : static_cast<uint32_t>(rng());
        std::vector<std::vector<uint8_t>> patches;
        int patchCount = uni(1, 6);
        for (int p = 0; p < patchCount; ++p) {
            std::vector<uint8_t> bytes;
            for (uint32_t i = 0; i < kPatchParams; ++i)
                bytes.push_back(uni(0, 2) ? byte() : defaultPatchBytes()[i]);
            bytes.push_back(byte());  // maxPolyphony
            int routes = uni(0, 4);
            bytes.push_back(static_cast<uint8_t>(routes));
            for (int r = 0; r < routes * 3; ++r) bytes.push_back(byte());
            patches.push_back(bytes);
        }
        d.patchMap = buildPatchMap(patches);
        if (uni(0, 3) == 0) d.trailing = {1, 2, 3};
        d.globalParams.resize(21 + (uni(0, 3) == 0 ? uni(1, 5) : 0));
        for (size_t i = 0; i < d.globalParams.size(); ++i)
            d.globalParams[i] = uni(0, 1) || i >= 21 ? byte() : defaultMasterBytes()[i];
        int tempos = uni(0, 4);
        uint32_t t = 0;
        for (int i = 0; i < tempos; ++i) {
            t += uni(0, 1) ? 0 : static_cast<uint32_t>(uni(0, 2000));
            d.tempos.push_back(
                {t, static_cast<uint32_t>(uni(0, 1) ? uni(200000, 900000) : uni(1, 9739154)),
                 byte(), byte(), byte()});
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            if (uni(0, 2) == 0) continue;
            ChannelEvents& c = d.channels[ch];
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
            std::stable_sort(c.notes.begin(), c.notes.end(),
                             [](auto& a, auto& b) { return a.tick < b.tick; });
            for (int n = uni(0, 3); n > 0; --n) {
                uint8_t prog = static_cast<uint8_t>(uni(0, patchCount - 1) + (uni(0, 3) ? 0 : 128));
                c.programs.push_back({static_cast<uint32_t>(uni(0, 500)), prog});
            }
            for (int n = uni(0, 3); n > 0; --n)
                c.bends.push_back({static_cast<uint32_t>(uni(0, 500)), byte(), byte()});
            for (auto& k : c.controllers)
                for (int n = uni(0, 2); n > 0; --n)
                    k.push_back({static_cast<uint32_t>(uni(0, 500)), byte()});
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expectRoundTrip(d, round < 10 ? 8820 : 0);
    }
}
