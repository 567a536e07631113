#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "authoring/midi/import.h"
#include "authoring/song/song_format.h"
#include "engine/synth_engine.h"
#include "player/module_player.h"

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

// A track written event by event, with delta times in ticks.
struct Track {
    Bytes bytes;
    uint32_t last = 0;
    Track& at(uint32_t tick, std::initializer_list<uint8_t> message) {
        uint32_t delta = tick - last;
        last = tick;
        uint8_t groups[4];
        int n = 0;
        do groups[n++] = delta & 0x7F, delta >>= 7;
        while (delta);
        while (n-- > 0) bytes.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
        bytes.insert(bytes.end(), message);
        return *this;
    }
    Bytes end() {
        at(last, {0xFF, 0x2F, 0x00});
        return bytes;
    }
};

// At 480 ticks per quarter and the starting tempo a second is 960 ticks.
constexpr uint16_t kTpq = 480;
constexpr uint32_t kSecond = 960;
constexpr uint32_t kRate = 44100;

const Bank& bundled() {
    static const Bank bank = [] {
        Diagnostics diag;
        return *builtinBank(diag);
    }();
    return bank;
}

MidiImport importBundled(const Bytes& file) {
    MidiImport r = importMidi(file.data(), file.size(), bundled());
    EXPECT_EQ(r.error, "");
    return r;
}

// The left channel of the first `seconds` of an imported module, with fixed
// noise and LFO seeds.
std::vector<float> render(const ModuleData& m, double seconds) {
    std::vector<uint8_t> bytes = writeModule(m);
    EXPECT_TRUE(validateModule(bytes.data(), bytes.size()).ok);
    auto engine = std::make_unique<SynthEngine>();
    engine->seeds.deterministic = true;
    engine->seeds.seed = 5;
    auto player = std::make_unique<ModulePlayer>();
    open(*player, bytes.data(), bytes.size(), engine.get());
    play(*player);
    const uint32_t n = static_cast<uint32_t>(seconds * kRate);
    std::vector<float> stereo(2 * size_t{n});
    renderAudio(player.get(), stereo.data(), n);
    std::vector<float> left(n);
    for (uint32_t i = 0; i < n; ++i) left[i] = stereo[2 * i];
    return left;
}

double rms(const std::vector<float>& x, double from, double to) {
    size_t a = static_cast<size_t>(from * kRate), b = static_cast<size_t>(to * kRate);
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(b - a));
}

// The period in samples of the sound around `at` seconds, by the peak of the
// autocorrelation within 15 % of `expected`, refined between samples.
double periodAt(const std::vector<float>& x, double at, double expected) {
    const size_t window = 1024, start = static_cast<size_t>(at * kRate);
    auto corr = [&](size_t lag) {
        double s = 0;
        for (size_t i = 0; i < window; ++i) s += double{x[start + i]} * x[start + i + lag];
        return s;
    };
    size_t lo = static_cast<size_t>(expected * 0.85), hi = static_cast<size_t>(expected * 1.15);
    size_t best = lo;
    double bestValue = corr(lo);
    for (size_t lag = lo + 1; lag <= hi; ++lag)
        if (double c = corr(lag); c > bestValue) best = lag, bestValue = c;
    double a = corr(best - 1), b = bestValue, c = corr(best + 1);
    return static_cast<double>(best) + 0.5 * (a - c) / (a - 2 * b + c);
}

// The period of key `key` played by a patch transposed up an octave, as the
// bundled bank's melodic patches are (key 60 sounds at 261.63 Hz).
double periodOfKey(int key) {
    return kRate / (440.0 * std::pow(2.0, (key - 69) / 12.0));
}

// One note of General MIDI program `program` on channel 1 from 0 to 3 s, with
// the given events on the same channel.
Bytes note(uint8_t program, int key,
           const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& events) {
    Track t;
    t.at(0, {0xC0, program}).at(0, {0x90, static_cast<uint8_t>(key), 100});
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sorted = events;
    sorted.push_back({3 * kSecond, {0x80, static_cast<uint8_t>(key), 0}});
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [tick, msg] : sorted) {
        t.at(tick, {});
        t.bytes.insert(t.bytes.end(), msg.begin(), msg.end());
    }
    return smf(0, kTpq, {t.end()});
}

// The organ holds its level (sustain 128); the trumpet's brass patch has no
// chorus or LFO on its pitch, so the only pitch movement is the file's.
constexpr uint8_t kOrgan = 16, kTrumpet = 56;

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
    // Every patch takes its level from controller 7; every pitched patch a
    // General MIDI program plays bends, and the melodic ones swing with the
    // mod wheel.
    ASSERT_TRUE(bank->pitchBend);
    auto routes = [](const PatchDef& p, uint8_t source, uint32_t destination) {
        return std::any_of(p.routes.begin(), p.routes.end(), [&](const auto& r) {
            return r[kRouteSource] == source && r[kRouteDestination] == destination;
        });
    };
    for (const PatchDef& p : bank->patches) {
        EXPECT_EQ(p.bytes[kEnv1 + 5], 0) << p.name;
        EXPECT_TRUE(routes(p, 7, kEnv1 + 5)) << p.name;
    }
    std::set<std::string> melodic;
    for (int gm = 0; gm < 128; ++gm) melodic.insert(bank->gmPrograms[gm]);
    for (const char* unpitched : {"Snare", "Noise Sweep"}) melodic.erase(unpitched);
    for (const std::string& name : melodic) {
        const PatchDef& p = *bank->find(name);
        EXPECT_TRUE(bank->bendsPitch(p)) << name;
        if (name != "Tom") {
            EXPECT_TRUE(routes(p, 1, kLfo2 + 5)) << name;
        }
    }
    // The drum map sends every General MIDI drum key to one of six instruments.
    EXPECT_EQ(bank->drumPatches,
              (std::vector<std::string>{"Kick", "Snare", "Hi-Hat", "Tom", "Cymbal", "Percussion"}));
    for (int key = 35; key <= 81; ++key) EXPECT_TRUE(bank->drumMap[key]) << key;
}

// ---- what a MIDI file says, heard in the render ----------------------------------

TEST(MidiImportSound, PitchBendMovesThePitchTwoSemitonesAtFullThrow) {
    // C4; at 1 s bent fully up, at 2 s half way down (one semitone).
    MidiImport r = importBundled(
        note(kTrumpet, 60, {{kSecond, {0xE0, 0x7F, 0x7F}}, {2 * kSecond, {0xE0, 0x00, 0x20}}}));
    std::vector<float> x = render(r.module, 3);
    const double base = periodOfKey(60);
    EXPECT_NEAR(periodAt(x, 0.5, base) / base, 1.0, 0.002);
    EXPECT_NEAR(periodAt(x, 1.5, base) / periodOfKey(62), 1.0, 0.002);
    EXPECT_NEAR(periodAt(x, 2.5, base) / periodOfKey(59), 1.0, 0.002);
    EXPECT_TRUE(r.module.channels[0].bends.empty());
    EXPECT_TRUE(mentions(
        r,
        "approximated: 2 pitch bends as controllers 2 (up) and 3 (down), 64 steps to 2 semitones"));
}

TEST(MidiImportSound, ModWheelAddsVibrato) {
    MidiImport r = importBundled(note(kTrumpet, 72, {{kSecond, {0xB0, 1, 127}}}));
    std::vector<float> x = render(r.module, 3);
    const double base = periodOfKey(72);
    auto spread = [&](double from, double to) {
        double lo = 1e9, hi = 0;
        for (double t = from; t < to; t += 0.01) {
            double p = periodAt(x, t, base);
            lo = std::min(lo, p), hi = std::max(hi, p);
        }
        return hi / lo - 1;
    };
    // A steady pitch (the estimate itself wanders by a few tenths of a
    // percent), then about ±25 cents at full throw: the period swings by up
    // to 3 %, of which a 23 ms window sees about two thirds.
    EXPECT_LT(spread(0.2, 0.9), 0.006);
    EXPECT_GT(spread(1.2, 2.8), 0.014);
    EXPECT_LT(spread(1.2, 2.8), 0.04);
    // The vibrato swings around the note's own pitch.
    double sum = 0;
    int n = 0;
    for (double t = 1.2; t < 2.8; t += 0.005, ++n) sum += periodAt(x, t, base);
    EXPECT_NEAR(sum / n / base, 1.0, 0.003);
}

TEST(MidiImportSound, VolumeAndExpressionScaleTheLevelAndSurviveProgramChanges) {
    // Full level to 0.5 s; volume 64 to 1 s; volume 127 with expression 64
    // to 1.5 s; then a program change (to the same organ), which in the
    // engine resets the controllers: the level must stay where the file put it.
    MidiImport r = importBundled(note(kOrgan, 60,
                                      {{kSecond / 2, {0xB0, 7, 64}},
                                       {kSecond, {0xB0, 7, 127}},
                                       {kSecond, {0xB0, 11, 64}},
                                       {3 * kSecond / 2, {0xC0, 17}},
                                       {3 * kSecond / 2, {0x90, 64, 100}}}));
    std::vector<float> x = render(r.module, 2.5);
    double full = rms(x, 0.2, 0.5);
    EXPECT_GT(full, 0.02);
    EXPECT_NEAR(rms(x, 0.7, 1.0) / full, 65.0 / 128, 0.05);
    EXPECT_NEAR(rms(x, 1.2, 1.5) / full, 65.0 / 128, 0.05);
    // After the program change only the new note sounds (the old voice is
    // cut), at the level the controllers left.
    double second = rms(x, 1.7, 2.2);
    MidiImport plain = importBundled(note(kOrgan, 64, {}));
    EXPECT_NEAR(second / rms(render(plain.module, 2.2), 1.7, 2.2), 65.0 / 128, 0.05);
    EXPECT_TRUE(mentions(r, "approximated: 1 expression change (controller 11) folded"));
}

TEST(MidiImportSound, SustainPedalHoldsNotesUntilItIsReleased) {
    // The key goes up at 0.2 s; the pedal is down from 0.1 s to 1 s.
    auto file = [](bool pedal) {
        Track t;
        t.at(0, {0xC0, kOrgan}).at(0, {0x90, 60, 100});
        if (pedal) t.at(kSecond / 10, {0xB0, 64, 127});
        t.at(kSecond / 5, {0x80, 60, 0});
        if (pedal) t.at(kSecond, {0xB0, 64, 0});
        return smf(0, kTpq, {t.end()});
    };
    MidiImport held = importBundled(file(true));
    MidiImport dry = importBundled(file(false));
    std::vector<float> a = render(held.module, 1.6), b = render(dry.module, 1.6);
    double playing = rms(a, 0.05, 0.15);
    // Still sounding with the pedal; without it only the reverb's tail is left.
    EXPECT_NEAR(rms(a, 0.5, 0.9) / playing, 1.0, 0.1);
    EXPECT_LT(rms(b, 0.5, 0.9), playing * 0.15);
    EXPECT_LT(rms(a, 1.4, 1.6), playing * 0.15);  // released with the pedal at 1 s
    EXPECT_EQ(held.module.channels[0].notes[1], (NoteEvent{kSecond, 60, 0}));
    EXPECT_TRUE(mentions(held, "the sustain pedal (controller 64) held 1 note"));
}

TEST(MidiImportSound, GeneralMidiDrumsSoundLikeTheirInstruments) {
    // Kick, snare, closed hat, open hat and crash, each alone.
    const uint8_t keys[] = {36, 38, 42, 46, 49};
    struct Sound {
        double brightness;  // share of the energy in the sample-to-sample changes
        double ring;        // level 0.2 to 0.5 s after the hit, against its first 50 ms
        double tail;        // the same 0.8 to 1.2 s after the hit
    };
    std::vector<Sound> sounds;
    for (uint8_t key : keys) {
        Track t;
        t.at(0, {0x99, key, 110}).at(kSecond / 20, {0x89, key, 0});
        MidiImport r = importBundled(smf(0, kTpq, {t.end()}));
        std::vector<float> x = render(r.module, 1.3);
        double diff = 0, energy = 0;
        for (size_t i = 1; i < kRate / 10; ++i) {
            diff += double(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
            energy += double{x[i]} * x[i];
        }
        double hit = rms(x, 0, 0.05);
        sounds.push_back({diff / energy, rms(x, 0.2, 0.5) / hit, rms(x, 0.8, 1.2) / hit});
    }
    // No two alike: brighter or duller by half, or ringing half as much again.
    for (size_t i = 0; i < sounds.size(); ++i)
        for (size_t j = i + 1; j < sounds.size(); ++j) {
            const Sound &a = sounds[i], &b = sounds[j];
            auto apart = [](double u, double v) { return std::max(u, v) / std::min(u, v) > 1.5; };
            EXPECT_TRUE(apart(a.brightness, b.brightness) || apart(a.ring, b.ring) ||
                        apart(a.tail, b.tail))
                << int(keys[i]) << " and " << int(keys[j]) << " sound alike: brightness "
                << a.brightness << " / " << b.brightness << ", ring " << a.ring << " / " << b.ring
                << ", tail " << a.tail << " / " << b.tail;
        }
    // The kick is the dullest, the hats and the crash brighter than the snare.
    EXPECT_LT(sounds[0].brightness, sounds[1].brightness);
    EXPECT_LT(sounds[1].brightness, sounds[2].brightness);
    EXPECT_LT(sounds[1].brightness, sounds[4].brightness);
    // The open hat rings where the closed one has stopped; the crash rings on.
    EXPECT_GT(sounds[3].ring, 3 * sounds[2].ring);
    EXPECT_GT(sounds[4].tail, 3 * sounds[3].tail);
}

TEST(MidiImport, DrumsSplitOntoFreeChannelsOneInstrumentEach) {
    auto hits = [](std::initializer_list<uint8_t> keys, int melodicParts) {
        std::vector<Bytes> tracks;
        Track d;
        uint32_t tick = 0;
        for (uint8_t k : keys) d.at(tick, {0x99, k, 100}).at(tick + 10, {0x89, k, 0}), tick += 100;
        tracks.push_back(d.end());
        for (int ch = 0; ch < melodicParts; ++ch) {
            uint8_t c = static_cast<uint8_t>(ch < 9 ? ch : ch + 1);
            Track m;
            m.at(0, {static_cast<uint8_t>(0x90 | c), 60, 1})
                .at(5, {static_cast<uint8_t>(0x80 | c), 60, 0});
            tracks.push_back(m.end());
        }
        return importBundled(smf(1, kTpq, tracks));
    };
    auto patchOf = [](const MidiImport& r, int ch) {
        const ChannelEvents& c = r.module.channels[ch];
        if (c.notes.empty()) return std::string();
        auto p = readPatch(r.module.patchMap, c.programs.empty() ? 0 : c.programs[0].value & 0x7F);
        for (const PatchDef& b : bundled().patches)
            if (p && b == *p) return b.name;
        return std::string("?");
    };
    // Kick, snare, closed and open hat, low tom, crash, cowbell: six
    // instruments on channel 10 and the five channels after it.
    MidiImport r = hits({36, 38, 42, 46, 41, 49, 56}, 2);
    const char* want[] = {"Kick", "Snare", "Hi-Hat", "Tom", "Cymbal", "Percussion"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(patchOf(r, 9 + i), want[i]) << "channel " << 10 + i;
    EXPECT_EQ(patchOf(r, 0), "Struck Piano");  // General MIDI program 0, a piano
    // The hats choke each other on one channel; the closed hat is short, the
    // open one rings until the next hat.
    const auto& hat = r.module.channels[11].notes;
    ASSERT_EQ(hat.size(), 4u);
    EXPECT_EQ(hat[1].tick - hat[0].tick, 29u);  // 0.03 s, 960 ticks a second
    EXPECT_TRUE(
        mentions(r, "drums split by instrument: channel 10 \"Kick\", channel 11 \"Snare\""));

    // With 14 melodic parts only channels 10 and 16 are left: the kick keeps
    // channel 10, the other instruments share the kit on channel 16.
    MidiImport full = hits({36, 38, 42}, 14);
    EXPECT_EQ(patchOf(full, 9), "Kick");
    EXPECT_EQ(patchOf(full, 15), "Drum Kit");
    EXPECT_EQ(full.module.channels[15].notes[0].key, 38);  // the kit plays the file's keys
    EXPECT_TRUE(mentions(full, "no free channel left for 2 drum instruments (Snare, Hi-Hat)"));
}

// Two hits of one drum key at one tick sound as one note of the louder,
// whichever comes first in the file.
TEST(MidiImport, DrumHitsStruckTogetherMergeIntoTheLouder) {
    const std::pair<uint8_t, uint8_t> cases[] = {{40, 110}, {110, 40}, {90, 90}};
    for (auto [first, second] : cases) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        Track t;
        t.at(0, {0x99, 38, first}).at(0, {0x99, 38, second}).at(10, {0x89, 38, 0});
        MidiImport r = run(smf(0, 96, {t.end()}));
        ASSERT_EQ(r.error, "");
        const uint8_t loud = std::max(first, second);
        EXPECT_EQ(r.module.channels[9].notes, (std::vector<NoteEvent>{{0, 38, loud}, {10, 38, 0}}));
        EXPECT_TRUE(mentions(r, "1 drum hit struck together with another of the same sound"));
    }
}

// A file without notes imports into a silent module, and says so.
TEST(MidiImport, AFileWithoutNotesImportsIntoASilentModuleWithAWarning) {
    const Bytes files[] = {
        smf(0, 96, {track({})}),
        smf(0, 96, {track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xB0, 7, 100})}),
        smf(1, 96,
            {track({0x00, 0xC0, 5}), track({0x00, 0x99, 36, 0})}),  // a drum hit of velocity 0
    };
    for (const Bytes& file : files) {
        MidiImport r = run(file);
        ASSERT_EQ(r.error, "");
        for (const ChannelEvents& c : r.module.channels) EXPECT_TRUE(c.notes.empty());
        EXPECT_EQ(r.warnings,
                  std::vector<std::string>{"the file has no notes: the module is silent"});
        std::vector<uint8_t> bytes = writeModule(r.module);
        EXPECT_TRUE(validateModule(bytes.data(), bytes.size()).ok);
    }
    EXPECT_TRUE(run(smf(0, 96, {track({0x00, 0x90, 60, 1, 0x10, 0x80, 60, 0})})).warnings.empty());
}
