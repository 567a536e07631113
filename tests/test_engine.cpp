// SynthEngine: MIDI handling and voice allocation, modulation evaluation, the
// voice and channel strip containers, the master filters and the render loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "tests/fixtures.h"
#include "units/numeric_mode.h"

namespace viradaz {
namespace {

using fixtures::makePatch;
using fixtures::Route;
using fixtures::simpleChannel;
using fixtures::simplePatch;
using fixtures::simpleVoice;

// An engine with a patch map built from `patches` (program p = patches[p]),
// deterministic seeds, after init and setGlobals.
struct Rig {
    // The map and globals stay members next to the engine, so the pointers given to init and
    // setGlobals remain valid for as long as the engine is used.
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    std::vector<uint8_t> map;
    std::vector<uint8_t> globals;

    explicit Rig(const std::vector<std::vector<uint8_t>>& patches = {simplePatch()},
                 std::vector<uint8_t> globalBytes = fixtures::defaultGlobalParams())
        : map(buildPatchMap(patches)), globals(std::move(globalBytes)) {
        // Set ahead of init, so any seeds drawn while the voices are set up already follow the
        // fixed rule and two rigs can be compared sample by sample.
        engine->seeds.deterministic = true;
        engine->seeds.seed = 12345;
        init(*engine, map.data());
        setGlobals(*engine, globals.data());
    }
    SynthEngine& e() { return *engine; }

    // Sends the bytes as one batch, appending the end marker.
    void midi(std::initializer_list<uint8_t> bytes) {
        // processMidi gets a bare pointer without a length, so the marker is what ends its scan.
        // The copy makes room for it.
        std::vector<uint8_t> batch(bytes);
        batch.push_back(0xFD);
        processMidi(*engine, batch.data());
    }
    // Renders into a buffer prefilled with NaN, so stale contents would show.
    std::vector<float> render(uint32_t count) {
        std::vector<float> out(2 * count, std::numeric_limits<float>::quiet_NaN());
        // The namespace has to be spelled out, since this member would otherwise hide the free
        // render function.
        viradaz::render(*engine, out.data(), count);
        return out;
    }
    // Gives -1 for a free voice.
    int32_t channelOf(int v) { return engine->voiceChannel[v]; }
    // Counts voices that are still releasing as well, not just held ones.
    int activeVoices() {
        int n = 0;
        for (int32_t c : engine->voiceChannel) n += c >= 0 ? 1 : 0;
        return n;
    }
};

// ---- MIDI input and voice allocation -------------------------------------------

TEST(EngineMidi, RunningStatusAndDataBytesAfterExplicitStatus) {
    Rig rig;
    // A fresh engine hands out voices in index order, so the tests can name the voice each note
    // lands on. The second note has no status byte of its own and reuses 0x90.
    rig.midi({0x90, 0x3C, 0x64, 0x3E, 0x64});
    EXPECT_EQ(rig.activeVoices(), 2);
    EXPECT_EQ(rig.e().voices[0].note, 0x3C);
    EXPECT_EQ(rig.e().voices[1].note, 0x3E);
    EXPECT_EQ(rig.e().runningStatus, 0x90u);
    // Running status survives into the next batch.
    rig.midi({0x40, 0x64});
    EXPECT_EQ(rig.e().voices[2].note, 0x40);
    // The first data byte after an explicit status is taken whatever its top bit.
    rig.midi({0x93, 0xC8, 0x64});
    EXPECT_EQ(rig.channelOf(3), 3);
    EXPECT_EQ(rig.e().voices[3].note, 200);
    // A voice is stamped with the counter's value before the increment: the fourth note gets 3 and
    // leaves the counter at 4.
    EXPECT_EQ(rig.e().voiceStamp[3], 3u);
    EXPECT_EQ(rig.e().allocCounter, 4u);
}

// With no running status yet, a leading data byte ends the whole batch: even the valid note-on
// behind it is not played. This differs from data after a system status, which is skipped up to
// the next status byte.
TEST(EngineMidi, DataByteFirstAfterInitDoesNothing) {
    Rig rig;
    rig.midi({0x3C, 0x64, 0x90, 0x3C, 0x64});
    EXPECT_EQ(rig.activeVoices(), 0);
    EXPECT_EQ(rig.e().runningStatus, 0u);
}

TEST(EngineMidi, NoteOffReleasesLowestNumberedHeldVoiceOnce) {
    // Velocity 0 and 0x8n behave the same.
    for (bool useVelocityZero : {true, false}) {
        SCOPED_TRACE(useVelocityZero ? "note on, velocity 0" : "note off");
        Rig rig;
        // Voices 0 and 1 both hold 0x3C and voice 2 holds 0x3D, all on channel 1. Each release
        // message must find just one voice, and a voice whose gate is already 0 no longer counts
        // as a match.
        rig.midi({0x91, 0x3C, 0x64, 0x3C, 0x64, 0x3D, 0x64});
        auto release = [&](uint8_t note) {
            if (useVelocityZero) {
                rig.midi({0x91, note, 0x00});
            } else {
                rig.midi({0x81, note, 0x40});
            }
        };
        release(0x3C);
        EXPECT_EQ(rig.e().voices[0].gate, 0);
        EXPECT_EQ(rig.e().voices[1].gate, 1);
        release(0x3C);
        EXPECT_EQ(rig.e().voices[1].gate, 0);
        release(0x3C);  // nothing left to release
        release(0x50);  // never held
        EXPECT_EQ(rig.e().voices[2].gate, 1);
        EXPECT_EQ(rig.activeVoices(), 3);  // released voices stay until their envelope ends
    }
}

// Note and channel must both match: the note-off arrives on channel 1 while the voice belongs to
// channel 0.
TEST(EngineMidi, NoteOffOnOtherChannelLeavesVoice) {
    Rig rig;
    rig.midi({0x90, 0x3C, 0x64, 0x81, 0x3C, 0x00});
    EXPECT_EQ(rig.e().voices[0].gate, 1);
}

// When a channel with one voice gets a second note, that voice is restarted in place. Its envelope
// goes back to attack but keeps its level, which avoids a jump to zero, and the voice gets a new
// stamp, so it counts as young again.
TEST(EngineMidi, PolyphonyOneTakesOverTheChannelsVoice) {
    Rig rig({simplePatch(1)});
    rig.midi({0x90, 0x3C, 0x64});
    rig.render(512);  // the envelope rises
    const float levelBefore = rig.e().voices[0].env1.level;
    ASSERT_GT(levelBefore, 0.0f);
    rig.midi({0x90, 0x40, 0x50});
    EXPECT_EQ(rig.activeVoices(), 1);
    const Voice& v = rig.e().voices[0];
    EXPECT_EQ(v.note, 0x40);
    EXPECT_EQ(v.velocity, 80.0f);
    EXPECT_EQ(v.env1.state, kEnvAttack);
    EXPECT_EQ(v.env1.level, levelBefore);  // attack from the current level
    EXPECT_EQ(rig.e().voiceStamp[0], 1u);
}

TEST(EngineMidi, TakenOverVoiceKeepsItsRampAndOnlyKeySyncRestartsPhases) {
    for (uint8_t keySync : {0, 1}) {
        fixtures::VoiceBytes bytes = simpleVoice();
        bytes[fixtures::kVoiceKeySync] = keySync;
        Rig rig({makePatch(bytes, simpleChannel(), 1)});
        rig.midi({0x90, 0x3C, 0x64});
        rig.render(300);
        rig.midi({0x80, 0x3C, 0x00});
        // 600 samples are two full frames of 256 plus 88, so the release ramp is part-way through
        // and its step is not zero. At a boundary the test could not tell a kept ramp from a reset
        // one.
        rig.render(300);  // releasing, between two frame boundaries
        const Voice& v = rig.e().voices[0];
        const float amp = v.amp, step = v.ampStep;
        const uint32_t phase = v.osc1.phase;
        ASSERT_NE(step, 0.0f);
        ASSERT_NE(phase, 0u);
        rig.midi({0x90, 0x40, 0x64});
        EXPECT_EQ(v.note, 0x40);
        // The reference v now shows the restarted voice, while amp, step and phase are copies from
        // before the note. Resetting the ramp would click; the phase is cleared only if the patch
        // asks for key sync.
        EXPECT_EQ(v.amp, amp) << int(keySync);
        EXPECT_EQ(v.ampStep, step) << int(keySync);
        EXPECT_EQ(v.osc1.phase, keySync ? 0u : phase) << int(keySync);
    }
}

TEST(EngineMidi, AllVoicesHeldTakesSmallestStampThenOldestReleasing) {
    Rig rig;
    // One batch per note, so voice k plays note 40 + k and carries stamp k. The later steps depend
    // on that match.
    for (uint8_t k = 0; k < 16; ++k) rig.midi({0x90, static_cast<uint8_t>(40 + k), 0x64});
    ASSERT_EQ(rig.activeVoices(), 16);
    // Held everywhere: the oldest stamp, not the lowest index, goes first.
    rig.midi({0x91, 0x60, 0x64});
    EXPECT_EQ(rig.channelOf(0), 1);
    rig.midi({0x91, 0x61, 0x64});
    EXPECT_EQ(rig.channelOf(1), 1);
    // Releasing voices are preferred whatever their channel; the oldest of them.
    rig.midi({0x80, 40 + 9, 0x00, 40 + 5, 0x00});
    // Voice 5 goes before voice 9 although note 49 was released first: among releasing voices the
    // order comes from the note-on stamp, not from the time of release.
    rig.midi({0x92, 0x62, 0x64});
    EXPECT_EQ(rig.channelOf(5), 2);
    rig.midi({0x92, 0x63, 0x64});
    EXPECT_EQ(rig.channelOf(9), 2);
    rig.midi({0x92, 0x64, 0x64});  // none releasing again: the oldest stamp (voice 2)
    EXPECT_EQ(rig.channelOf(2), 2);
}

// The patch limit is checked before free voices are considered. Channel 0 has to reuse its own
// voices 1 and 2 although 13 others are free, and voice 0 of channel 1 is never touched.
TEST(EngineMidi, ChannelAtItsLimitOnlyTakesItsOwnVoices) {
    // Channel 0 plays program 1, limited to two voices; channel 1 is free.
    Rig rig({simplePatch(), simplePatch(2)});
    rig.midi({0xC0, 0x01, 0x91, 0x30, 0x64, 0x90, 0x3C, 0x64, 0x3D, 0x64});
    ASSERT_EQ(rig.channelOf(1), 0);
    ASSERT_EQ(rig.channelOf(2), 0);
    rig.midi({0x90, 0x3E, 0x64});  // at the limit: the oldest own voice
    EXPECT_EQ(rig.e().voices[1].note, 0x3E);
    EXPECT_EQ(rig.e().voices[0].note, 0x30);
    EXPECT_EQ(rig.activeVoices(), 3);
    // Voice 1 has the newer stamp, 3 against 2 for voice 2, yet it is taken because it is
    // releasing. Release state outranks age.
    rig.midi({0x80, 0x3E, 0x00, 0x90, 0x3F, 0x64});  // a releasing own voice first
    EXPECT_EQ(rig.e().voices[1].note, 0x3F);
    EXPECT_EQ(rig.e().voices[2].note, 0x3D);
    EXPECT_EQ(rig.activeVoices(), 3);
}

TEST(EngineMidi, ProgramChangeMasksProgramCutsVoicesAndResetsControllers) {
    // Six patches make program 5 the last one in the map. The program byte 0x85 has its top bit
    // set and must be masked to 5 before it is used as an index.
    std::vector<std::vector<uint8_t>> patches(6, simplePatch());
    Rig rig(patches);
    // Controllers 1, 6 and 7 are moved off their defaults first, so the reset can be seen. Channel
    // 1 gets a voice to show that the cut stays within the channel.
    rig.midi({0xB0, 0x01, 0x11, 0x06, 0x22, 0x07, 0x33, 0x90, 0x3C, 0x64, 0x91, 0x3C, 0x64});
    rig.midi({0xC0, 0x85});
    // Slot 0 of a channel's row holds its program and slots 1 to 7 its controllers. After a
    // program change controller 7 starts at 127 and the rest at 0.
    const uint8_t expected[8] = {5, 0, 0, 0, 0, 0, 0, 127};
    EXPECT_EQ(std::memcmp(rig.e().channelControls[0], expected, 8), 0);
    EXPECT_EQ(rig.channelOf(0), -1);
    EXPECT_EQ(rig.channelOf(1), 1);
}

TEST(EngineMidi, ControlChange) {
    Rig rig;
    rig.midi({0xB3, 0x01, 0xC8, 0x07, 0x00});
    EXPECT_EQ(rig.e().channelControls[3][1], 0xC8);  // stored as received
    EXPECT_EQ(rig.e().channelControls[3][7], 0);
    // Controllers 0 and 8 and above change nothing.
    uint8_t before[16][8];
    std::memcpy(before, rig.e().channelControls, sizeof before);
    // Each row has eight slots. Controller 0 would overwrite the stored program, and 8 or more
    // would write past the row into the next channel or beyond the table.
    for (uint8_t c : {0, 8, 9, 100, 127}) rig.midi({0xB3, c, 0x55});
    EXPECT_EQ(std::memcmp(before, rig.e().channelControls, sizeof before), 0);
    // Controller 6 on any channel sets the master high-cut.
    struct Case {
        uint8_t value;
        float coef;
    };
    for (const Case& c :
         {Case{127, 1.0f}, Case{63, 0.25f}, Case{0, 1.0f / 16384.0f}, Case{255, 1.0f}}) {
        // The coefficient is ((value + 1) / 128)^2, limited to 1: 63 gives 0.5 * 0.5 = 0.25, and
        // 255 would give 4 without the limit. The raw byte is still stored for the channel.
        rig.midi({0xBE, 0x06, c.value});
        EXPECT_EQ(rig.e().highCut.coef, c.coef) << int(c.value);
    }
    EXPECT_EQ(rig.e().channelControls[14][6], 255);
}

TEST(EngineMidi, MendedInputs) {
    // Data bytes after a system status byte are skipped up to the next status.
    Rig rig;
    rig.midi({0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64});
    EXPECT_EQ(rig.activeVoices(), 1);
    // Sent as its own batch, so the system byte is left as the running status when the next batch
    // opens with data.
    rig.midi({0xF8});
    rig.midi({0x01, 0x02});  // running status is the system byte: skipped, no hang
    EXPECT_EQ(rig.activeVoices(), 1);
    // A patch allowing no voices: the note-on is ignored.
    Rig silent({makePatch(simpleVoice(), simpleChannel(), 0)});
    silent.midi({0x90, 0x3C, 0x64});
    EXPECT_EQ(silent.activeVoices(), 0);
    // The note-on is dropped before a stamp is drawn, so the counter does not move.
    EXPECT_EQ(silent.e().allocCounter, 0u);
    EXPECT_EQ(silent.render(300).size(), 600u);
}

// Ages are measured as counter minus stamp in unsigned arithmetic, which stays correct over the
// wrap. Voice 7 has stamp 0xFFFFFFF8 and age 8 - 0xFFFFFFF8 = 16, the largest. Comparing the
// stamps directly would pick voice 15, whose stamp is 0.
TEST(EngineMidi, AgesStayOrderedAcrossCounterWrap) {
    Rig rig;
    for (uint8_t k = 0; k < 16; ++k) rig.midi({0x90, static_cast<uint8_t>(40 + k), 0x64});
    // Stamps just below and just past the wrap: voice 7 is the oldest.
    for (uint32_t v = 0; v < 16; ++v) rig.e().voiceStamp[v] = 0xFFFFFFF8u + ((v + 9) % 16);
    rig.e().allocCounter = 0xFFFFFFF8u + 16;  // wrapped to 8
    rig.midi({0x91, 0x30, 0x64});
    EXPECT_EQ(rig.channelOf(7), 1);
}

// ---- modulation -----------------------------------------------------------------

// A patch whose voice and channel bytes are all `fill`, with the given routes.
std::vector<uint8_t> filledPatch(uint8_t fill, const std::vector<Route>& routes) {
    // A uniform fill gives every parameter the same known start value, so the effect of a route
    // can be worked out from the fill alone.
    fixtures::VoiceBytes v;
    v.fill(fill);
    fixtures::ChannelBytes c;
    c.fill(fill);
    return makePatch(v, c, 16, routes);
}

// Evaluates voice 0 (started on channel 0) and channel 0 with set sources.
struct Evaluated {
    std::vector<float> voice, channel;
};
Evaluated evaluate(const std::vector<uint8_t>& patch) {
    Rig rig({patch});
    // Controller 3 becomes 33 and the velocity 50. The note must start first, because voice 0 has
    // to belong to channel 0 before its parameters are evaluated.
    rig.midi({0xB0, 0x03, 0x21, 0x90, 0x3C, 0x32});
    Voice& v = rig.e().voices[0];
    // These outputs are overwritten after the note-on and no frame runs before the evaluation, so
    // each source keeps its own easily recognised number.
    v.env1.out = 10.0f;
    v.env2.out = 20.0f;
    v.lfo1.out = 30.0f;
    v.lfo2.out = 40.0f;
    rig.e().channels[0].reverbSend = 0.25f;
    evaluateVoice(rig.e(), 0);
    evaluateChannel(rig.e(), 0);
    Evaluated r;
    // Copied out because the engine, and the parameter arrays in it, are gone when the rig leaves
    // scope.
    r.voice.assign(rig.e().voiceParams[0], rig.e().voiceParams[0] + kVoiceParams);
    r.channel.assign(rig.e().channelParams[0], rig.e().channelParams[0] + kChannelParams);
    return r;
}

TEST(EngineModulation, NoRoutesGivesThePatchBytes) {
    fixtures::VoiceBytes v;
    fixtures::ChannelBytes c;
    // Different bytes at each index reveal a shifted or swapped parameter. Some exceed 128 on
    // purpose: without a route nothing is limited.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(3 * i + 1);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(200 + i);
    const Evaluated r = evaluate(makePatch(v, c));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(r.voice[i], float(v[i])) << i;
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(r.channel[i], float(c[i])) << i;
}

// Source 0 is the velocity, low numbers such as 3 read a controller, and from 8 on the two low
// bits choose env1, env2, lfo1 or lfo2. So 12 and 252 repeat source 8, and 255 repeats 11. Amount
// 128 means a depth of 1, and the fill of 0 leaves just the source value.
TEST(EngineModulation, SourcesByNumber) {
    struct Case {
        uint8_t source;
        float value;
    };
    const Case cases[] = {{0, 50.0f},  {3, 33.0f},  {8, 10.0f},   {9, 20.0f},  {10, 30.0f},
                          {11, 40.0f}, {12, 10.0f}, {252, 10.0f}, {255, 40.0f}};
    for (const Case& c : cases) {
        const Evaluated r = evaluate(filledPatch(0, {{c.source, 128, 5}}));
        EXPECT_EQ(r.voice[5], c.value) << int(c.source);
    }
}

// A route's depth is (amount - 64) / 64, so 0 subtracts the source, 64 adds nothing and 128 adds
// it once. The limit belongs to the route, not the parameter: being addressed is enough to bring
// 200 down to 128.
TEST(EngineModulation, LimitsOfARoute) {
    // Below 0 gives +0, above 128 gives 128; amount 64 adds 0 but still limits;
    // an unaddressed parameter keeps its byte.
    const Evaluated lim = evaluate(filledPatch(200, {{8, 0, 7}, {3, 64, 8}, {3, 0, 53}}));
    EXPECT_EQ(lim.voice[7], 128.0f);  // 200 - 10 = 190
    EXPECT_EQ(lim.voice[8], 128.0f);
    EXPECT_EQ(lim.voice[9], 200.0f);
    EXPECT_EQ(lim.channel[1], 128.0f);  // 200 - 33 = 167
    EXPECT_EQ(lim.channel[2], 200.0f);
    const Evaluated neg = evaluate(filledPatch(5, {{3, 0, 5}, {3, 64, 6}}));
    EXPECT_EQ(neg.voice[5], 0.0f);
    // 5 - 33 = -28 is limited to zero, and EXPECT_EQ alone would accept -0, so the sign bit is
    // checked as well.
    EXPECT_FALSE(std::signbit(neg.voice[5]));
    EXPECT_EQ(neg.voice[6], 5.0f);
}

// The order of the routes matters because each one starts from an already limited value. A single
// limit at the end would give 100 and 116.5 instead of 78 and 95.
TEST(EngineModulation, TwoRoutesAddInOrderWithTheLimitAfterEach) {
    // Velocity 50: +50 takes 100 to 150, limited to 128; -50 then gives 78.
    const Evaluated r = evaluate(filledPatch(100, {{0, 128, 5}, {0, 0, 5}}));
    EXPECT_EQ(r.voice[5], 78.0f);
    // Depth 1.5 from controller 3 (33): 100 + 49.5 = 149.5 -> 128, -33 -> 95.
    const Evaluated d = evaluate(filledPatch(100, {{3, 160, 6}, {3, 0, 6}}));
    EXPECT_EQ(d.voice[6], 95.0f);
}

TEST(EngineModulation, DestinationsAndChannelSources) {
    const Evaluated base = evaluate(filledPatch(40, {}));
    struct Case {
        const char* what;
        Route route;
        int voiceIndex;    // parameter expected to change, -1 none
        int channelIndex;  // parameter expected to change, -1 none
        float value;
    };
    // Destinations 0 to 51 are voice parameters and channel parameters start at 52, so 60 is
    // channel parameter 8: 40 + 33 = 73. Envelopes and LFOs belong to single voices and are
    // ignored for a channel. Source 0 has no velocity there and reads the send gain of 0.25 set in
    // evaluate. Controller 1 is 0, so destination 51 stays at 40.
    const Case cases[] = {
        {"destination 60 moves channel parameter 8", {3, 128, 60}, -1, 8, 73.0f},
        {"destination 77 moves nothing", {3, 128, 77}, -1, -1, 0.0f},
        {"destination 255 moves nothing", {3, 128, 255}, -1, -1, 0.0f},
        {"envelope source on a channel parameter", {9, 128, 60}, -1, -1, 0.0f},
        {"lfo source on a channel parameter", {255, 128, 60}, -1, -1, 0.0f},
        {"velocity on a channel parameter reads the reverb send", {0, 128, 53}, -1, 1, 40.25f},
        {"voice destination 51", {1, 0, 51}, 51, -1, 40.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Evaluated r = evaluate(filledPatch(40, {c.route}));
        // Every parameter is compared with the unrouted result, so a write to a wrong index is
        // caught too.
        for (size_t i = 0; i < kVoiceParams; ++i) {
            EXPECT_EQ(r.voice[i], int(i) == c.voiceIndex ? c.value : base.voice[i]) << i;
        }
        for (size_t i = 0; i < kChannelParams; ++i) {
            EXPECT_EQ(r.channel[i], int(i) == c.channelIndex ? c.value : base.channel[i]) << i;
        }
    }
}

TEST(EngineModulation, NoteOnEvaluationSeesThePreviousVelocity) {
    // Velocity routed to osc1 volume: the note-on evaluation sees the voice's
    // previous velocity (0 on a fresh voice), the next frame the new one.
    fixtures::VoiceBytes v = simpleVoice();
    v[fixtures::kOsc1 + 4] = 0;
    Rig rig({makePatch(v, simpleChannel(), 1, {{0, 128, fixtures::kOsc1 + 4}})});
    // Ten samples put the engine inside a frame. The following 246 then end exactly on the
    // boundary at 256, where the update runs and picks up the new velocity.
    rig.render(10);
    rig.midi({0x90, 0x3C, 0x64});
    EXPECT_EQ(rig.e().voiceParams[0][fixtures::kOsc1 + 4], 0.0f);
    rig.render(246);
    EXPECT_EQ(rig.e().voiceParams[0][fixtures::kOsc1 + 4], 100.0f);
    // With a polyphony of 1 this note has to reuse voice 0, whose stored velocity is still 100
    // when the parameters are evaluated. The new value, 32, arrives with the next frame.
    rig.midi({0x90, 0x3E, 0x20});  // takes the voice over: still sees 100
    EXPECT_EQ(rig.e().voiceParams[0][fixtures::kOsc1 + 4], 100.0f);
    rig.render(256);
    EXPECT_EQ(rig.e().voiceParams[0][fixtures::kOsc1 + 4], 32.0f);
}

// ---- voice ----------------------------------------------------------------------

std::vector<float> voiceParams(const fixtures::VoiceBytes& bytes) {
    // Parameters are floats on the same scale as the patch bytes, so a plain conversion gives what
    // an evaluation without routes would.
    return std::vector<float>(bytes.begin(), bytes.end());
}

TEST(EngineVoice, PanGains) {
    struct Case {
        float pan, left, right;
    };
    // The squares of the two gains add up to 1, so the loudness stays level across the range; the
    // centre gives the square root of 0.5 on both sides.
    const Case cases[] = {{0.0f, 1.0f, 0.0f},
                          {64.0f, 0.70710677f, 0.70710677f},
                          {128.0f, 0.0f, 1.0f},
                          {200.0f, 0.0f, 1.0f}};  // beyond the range: hard right
    for (const Case& c : cases) {
        Voice voice{};
        init(voice, SeedSource{true, 1}, 0);
        std::vector<float> p = voiceParams(simpleVoice());
        p[0] = c.pan;
        NumericModeGuard mode;
        setParams(voice, p.data());
        EXPECT_EQ(voice.panLeft, c.left) << c.pan;
        EXPECT_EQ(voice.panRight, c.right) << c.pan;
    }
}

// One block of a voice with a triangle through a low-pass and a high-pass
// filter, at full amplitude, for filter routing `routing`.
std::vector<float> renderRouting(float routing) {
    fixtures::VoiceBytes bytes = simpleVoice();
    bytes[fixtures::kOsc1] = 1;
    bytes[fixtures::kFilter1 + 0] = 1;
    bytes[fixtures::kFilter1 + 1] = 40;
    bytes[fixtures::kFilter2 + 0] = 3;
    bytes[fixtures::kFilter2 + 1] = 70;
    // The routing is set on the float parameters and not in the bytes, so that fractions such as
    // 0.5 can be tried.
    std::vector<float> p = voiceParams(bytes);
    p[22] = routing;
    NumericModeGuard mode;
    Voice voice{};
    init(voice, SeedSource{true, 1}, 0);
    setParams(voice, p.data());
    noteOn(voice, 60, 100);
    // A fresh voice has amplitude 0 until its first tick. Setting it by hand gives a full-level
    // block at once, without running a frame.
    voice.amp = 1.0f;
    float work[256], aux[256];
    std::vector<float> channel(512, 0.0f);
    render(voice, work, aux, channel.data(), 256);
    return channel;
}

// The two filters differ in type and cutoff, so each way of connecting them gives its own output.
// Routing 0, 1 and 2 are distinct, and values above 2 act like 1. 0.5 rounds to the even 0, not to
// 1.
TEST(EngineVoice, FilterRouting) {
    const std::vector<float> serial = renderRouting(1.0f);
    EXPECT_EQ(renderRouting(3.0f), serial);
    EXPECT_EQ(renderRouting(128.0f), serial);
    EXPECT_EQ(renderRouting(0.5f), renderRouting(0.0f));  // rounds to single
    EXPECT_NE(renderRouting(0.0f), serial);
    EXPECT_NE(renderRouting(2.0f), serial);
    EXPECT_NE(renderRouting(2.0f), renderRouting(0.0f));
}

TEST(EngineVoice, FreshVoiceSilentUntilTickThenLinearFade) {
    // A constant pulse (colour 0) hard left, instant attack to full level.
    fixtures::VoiceBytes bytes = simpleVoice();
    bytes[fixtures::kPan] = 0;
    bytes[fixtures::kOsc1 + 0] = 2;
    bytes[fixtures::kOsc1 + 3] = 0;
    std::vector<float> p = voiceParams(bytes);
    NumericModeGuard mode;
    Voice voice{};
    init(voice, SeedSource{true, 1}, 0);
    setParams(voice, p.data());
    noteOn(voice, 60, 100);
    float work[256], aux[256];
    std::vector<float> channel(512, 0.0f);
    // noteOn only starts the envelope. The amplitude and its step are still 0 until tick sets a
    // target, so this block has to be silent.
    render(voice, work, aux, channel.data(), 100);
    for (float s : channel) ASSERT_EQ(s, 0.0f);
    tick(voice);
    // Split into blocks of 100 and 156 within the frame: same ramp as one block.
    render(voice, work, aux, channel.data(), 100);
    render(voice, work, aux, channel.data() + 200, 156);
    for (int i = 0; i < 256; ++i) {
        // A step of 1/256 is a power of two, so adding it repeatedly is exact and the ramp can be
        // compared without a tolerance. The level reaches 1 just after the last sample of the
        // frame.
        ASSERT_EQ(channel[2 * i], float(i) / 256.0f) << i;
        ASSERT_EQ(channel[2 * i + 1], 0.0f) << i;
    }
    EXPECT_EQ(voice.amp, 1.0f);
}

// ---- channel strip and master filters --------------------------------------------

TEST(EngineStrip, LevelsAndEffectOrder) {
    NumericModeGuard mode;
    ChannelStrip strip{};
    const fixtures::ChannelBytes bytes = simpleChannel();
    std::vector<float> p(bytes.begin(), bytes.end());
    p[0] = 128.0f;
    p[1] = 64.0f;
    p[2] = 64.0f;
    setParams(strip, p.data());
    EXPECT_FLOAT_EQ(strip.gain, 0.6f);
    EXPECT_FLOAT_EQ(strip.reverbSend, 0.18f);
    EXPECT_FLOAT_EQ(strip.delaySend, 0.18f);
    struct Case {
        float value;
        int32_t order;
    };
    // The effect order is rounded half to even, so 0.5 gives 0 and 1.5 gives 2. Large values are
    // kept and not folded into a smaller range.
    for (const Case& c :
         {Case{0.0f, 0}, Case{0.5f, 0}, Case{1.0f, 1}, Case{1.5f, 2}, Case{127.0f, 127}}) {
        p[3] = c.value;
        setParams(strip, p.data());
        EXPECT_EQ(strip.fxOrder, c.order) << c.value;
    }
}

TEST(EngineStrip, SendsAndGain) {
    // Only the output gain: effects off, a send of 0 leaves its bus alone.
    NumericModeGuard mode;
    ChannelStrip strip{};
    const fixtures::ChannelBytes bytes = simpleChannel();
    std::vector<float> p(bytes.begin(), bytes.end());
    p[0] = 64.0f;
    p[1] = 128.0f;
    p[2] = 0.0f;
    setParams(strip, p.data());
    // Four interleaved stereo samples. The send buses are mono with one value per sample, while
    // the mix is stereo like the input.
    float channel[8] = {1.0f, 0.5f, -1.0f, 0.25f, 0.0f, 0.0f, 2.0f, 2.0f};
    float reverbBus[4] = {0, 0, 0, 0};
    float delayBus[4] = {9, 9, 9, 9};
    float mix[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    render(strip, channel, reverbBus, delayBus, mix, 4);
    EXPECT_FLOAT_EQ(strip.gain, 0.3f);
    EXPECT_FLOAT_EQ(reverbBus[0], 1.5f * strip.reverbSend);  // left + right, not their mean
    EXPECT_FLOAT_EQ(reverbBus[3], 4.0f * strip.reverbSend);
    // The 9s would change if a closed send still wrote to its bus, even if it wrote zeros.
    for (float b : delayBus) EXPECT_EQ(b, 9.0f);
    // The mix starts at 1, which tells adding from overwriting: other channels have already put
    // their sound there.
    EXPECT_FLOAT_EQ(mix[0], 1.0f + 0.3f);
    EXPECT_FLOAT_EQ(mix[2], 1.0f - 0.3f);
}

// The last two settings lie past the point where the squared curve would exceed 1. Setting 128
// would give (129/128)^2 = 1.0157 without the limit, and the filter state would overshoot its
// input.
TEST(EngineMaster, FilterCoefficients) {
    struct Case {
        float setting, coef;
    };
    for (const Case& c : {Case{0, 1.0f / 16384.0f}, Case{63, 0.25f}, Case{127, 1.0f},
                          Case{128, 1.0f}, Case{255, 1.0f}}) {
        EXPECT_EQ(masterFilterCoef(c.setting), c.coef) << c.setting;
    }
}

TEST(EngineMaster, HighCutOpenIsTransparentAndKeepsItsStates) {
    MasterFilter low{1.0f / 16384.0f, 0.1f, -0.2f};
    MasterFilter high{1.0f, 0.3f, 0.4f};
    float buffer[6] = {0.5f, -0.5f, 0.25f, 0.75f, 1.0f, 0.0f};
    float expected[6];
    MasterFilter lowRef = low;
    // Reference for the low-cut: each output is the input minus the running state, and the state
    // then moves toward the input by coef. The difference must be taken before the state is
    // updated.
    for (int i = 0; i < 3; ++i) {
        for (int side = 0; side < 2; ++side) {
            float& state = side == 0 ? lowRef.stateLeft : lowRef.stateRight;
            const float d = buffer[2 * i + side] - state;
            state += d * lowRef.coef;
            expected[2 * i + side] = d;
        }
    }
    renderMasterFilters(low, high, buffer, 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer[i], expected[i]) << i;
    // A plain one-pole filter with coefficient 1 would copy the input into its state. The open
    // high-cut is bypassed instead, so its states are the ones from before.
    EXPECT_EQ(high.stateLeft, 0.3f);
    EXPECT_EQ(high.stateRight, 0.4f);
    // Closing it again resumes from the kept states.
    high.coef = 0.25f;
    float one[2] = {0.0f, 0.0f};
    // With zero states and zero input this low-cut passes exact zeros, so the output shows only
    // the high-cut decaying: 0.3 moves a quarter of the way to 0 and gives 0.225.
    low = MasterFilter{1.0f, 0.0f, 0.0f};
    renderMasterFilters(low, high, one, 1);
    EXPECT_EQ(one[0], 0.3f - 0.3f * 0.25f);
    EXPECT_EQ(one[1], 0.4f - 0.4f * 0.25f);
}

// With coefficient 1 the state equals the previous input, so each output is the change since then.
// Constant stretches vanish, and the last pair gives 0.75 - 0.5 = 0.25 and 0 + 1 = 1. The first
// pair is measured against the zero states.
TEST(EngineMaster, LowCutFullGivesFirstDifference) {
    MasterFilter low{masterFilterCoef(127), 0.0f, 0.0f};
    MasterFilter high{1.0f, 0.0f, 0.0f};
    float buffer[8] = {0.5f, -1.0f, 0.5f, -1.0f, 0.5f, -1.0f, 0.75f, 0.0f};
    renderMasterFilters(low, high, buffer, 4);
    const float expected[8] = {0.5f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 1.0f};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], expected[i]) << i;
}

// ---- render loop ------------------------------------------------------------------

struct Trace {
    // Frame updates and block lengths go into one string, so their order is checked along with
    // their number.
    std::string events;
};

// The probe calls plain functions with an untyped context pointer, which here is always a Trace.
void traceFrame(void* context) {
    static_cast<Trace*>(context)->events += "F ";
}
void traceBlock(void* context, uint32_t n) {
    static_cast<Trace*>(context)->events += std::to_string(n) + " ";
}

// Parameters are updated every 256 samples wherever the calls begin and end. 1000 samples are
// three frames and 232 samples of a fourth, so the next call first renders the 24 that are left,
// then updates and renders 76.
TEST(EngineRender, BlocksSplitAtFrameBoundaries) {
    Rig rig;
    Trace trace;
    rig.e().probe = RenderProbe{&trace, traceFrame, traceBlock};
    rig.midi({0x90, 0x3C, 0x64});
    rig.render(1000);
    EXPECT_EQ(trace.events, "F 256 F 256 F 256 F 232 ");
    trace.events.clear();
    rig.render(100);
    EXPECT_EQ(trace.events, "24 F 76 ");
    trace.events.clear();
    // A call for no samples must add neither a block nor an update; the events after both calls
    // come from the 180 alone.
    rig.render(0);
    rig.render(180);  // ends exactly on a boundary: its update runs before returning
    EXPECT_EQ(trace.events, "180 F ");
    EXPECT_EQ(rig.e().frameLeft, 256u);
}

// A high-cut coefficient of 0 never lets its state move from 0, so even a sounding voice gives
// exact zeros. This holds until setGlobals supplies a real coefficient, which is why Rig calls it
// straight after init.
TEST(EngineRender, SilentBeforeSetGlobalsAndWithoutVoices) {
    Rig rig;
    init(rig.e(), rig.map.data());  // high-cut coefficient 0 until setGlobals
    rig.midi({0x90, 0x3C, 0x64});
    for (float s : rig.render(1000)) ASSERT_EQ(s, 0.0f);
    Rig idle;
    for (float s : idle.render(700)) ASSERT_EQ(s, 0.0f);
}

TEST(EngineRender, Note69SineSoundsAt220Hz) {
    Rig rig;
    rig.midi({0x90, 69, 0x64});
    const uint32_t inc = static_cast<uint32_t>(rig.e().voices[0].osc1.phaseInc);
    // The phase advances by four increments per output sample, hence the factor 4. The result is
    // an octave below the usual 440 Hz for this note.
    EXPECT_NEAR(4.0 * inc * 44100.0 / 4294967296.0, 220.0, 0.01);
    // The first 2048 samples are skipped to let the attack and the filters settle. The remaining
    // 44100 are one second, so the count is directly in hertz.
    const std::vector<float> out = rig.render(44100 + 2048);
    int crossings = 0;
    for (size_t i = 2048; i < 44100 + 2048; ++i) {
        // Only rising crossings are counted, one per period. The tolerance of 1 covers a period
        // cut by the edge of the window.
        if (out[2 * (i - 1)] < 0.0f && out[2 * i] >= 0.0f) ++crossings;
    }
    EXPECT_NEAR(crossings, 220, 1);
    EXPECT_EQ(out[2 * 5000], out[2 * 5000 + 1]);  // centred
}

// A patch with every strip effect on and both sends open.
std::vector<uint8_t> effectPatch(uint8_t oscMode) {
    fixtures::VoiceBytes v = simpleVoice();
    v[fixtures::kOsc1] = oscMode;
    v[fixtures::kOsc2 + 0] = 4;  // noise, from the seeded generator
    v[fixtures::kOsc2 + 4] = 20;
    v[fixtures::kEnv1 + 4] = 64;
    v[fixtures::kLfo1 + 0] = 4;  // sample and hold onto the pan
    v[fixtures::kLfo1 + 3] = 100;
    v[fixtures::kLfo1 + 5] = 64;
    fixtures::ChannelBytes c = simpleChannel();
    c[fixtures::kReverbSend] = 90;
    c[fixtures::kDelaySend] = 60;
    c[fixtures::kFxOrder] = 1;
    c[fixtures::kBoost] = 80;
    c[fixtures::kChannelDistortion + 0] = 1;
    c[fixtures::kChannelDistortion + 1] = 40;
    c[fixtures::kChannelDistortion + 2] = 100;
    c[fixtures::kChannelDistortion + 3] = 70;
    const uint8_t delay[7] = {90, 90, 20, 30, 60, 40, 80};
    for (int i = 0; i < 7; ++i) c[fixtures::kModDelay + i] = delay[i];
    const uint8_t comp[9] = {2, 1, 0, 5, 60, 100, 20, 40, 64};
    for (int i = 0; i < 9; ++i) c[fixtures::kCompressor + i] = comp[i];
    // The sample-and-hold LFO moves the pan with depth (100 - 64) / 64 = 0.5625, and controller 1
    // moves channel parameter 8. With these, both evaluations depend on state that changes over
    // time.
    return makePatch(v, c, 4, {{10, 100, 0}, {1, 100, 60}});
}

// Turns on the master effects as well, so state that is carried wrongly between calls in any of
// them would alter the output.
std::vector<uint8_t> effectGlobals() {
    std::vector<uint8_t> g = fixtures::defaultGlobalParams();
    g[2] = 100;  // reverb input
    const uint8_t delay[7] = {100, 90, 10, 12, 30, 20, 64};
    for (int i = 0; i < 7; ++i) g[3 + i] = delay[i];
    g[10] = 10;
    g[11] = 100;
    const uint8_t comp[9] = {1, 0, 1, 3, 70, 80, 10, 30, 64};
    for (int i = 0; i < 9; ++i) g[12 + i] = comp[i];
    return g;
}

struct TimedBatch {
    // Counted in samples from the start of the timeline. The list has to be in ascending order,
    // because the renderer only looks at the next batch.
    uint32_t at;
    std::vector<uint8_t> bytes;  // without the end marker
};

// Renders `total` samples with the batches at their positions; between them
// the stretch is split at the given extra cut points.
std::vector<float> renderTimeline(const std::vector<TimedBatch>& batches, uint32_t total,
                                  std::vector<uint32_t> cuts) {
    // A new engine with the same seeds for each run, so the cut points are the only difference
    // between two timelines.
    Rig rig({effectPatch(1), effectPatch(2)}, effectGlobals());
    // Each batch position becomes a cut itself, so events take effect at their exact sample
    // however the rest is divided.
    for (const TimedBatch& b : batches) cuts.push_back(b.at);
    cuts.push_back(total);
    std::sort(cuts.begin(), cuts.end());
    std::vector<float> out(2 * total, std::numeric_limits<float>::quiet_NaN());
    uint32_t pos = 0;
    size_t next = 0;
    for (uint32_t cut : cuts) {
        // Events due at this position are sent before the stretch that starts there. Duplicate
        // cuts give a stretch of length 0, which renders nothing and resends nothing, since next
        // has already moved on.
        while (next < batches.size() && batches[next].at == pos) {
            std::vector<uint8_t> batch = batches[next++].bytes;
            batch.push_back(0xFD);
            processMidi(rig.e(), batch.data());
        }
        render(rig.e(), out.data() + 2 * pos, cut - pos);
        pos = cut;
    }
    return out;
}

TEST(EngineRender, OutputDoesNotDependOnHowRenderIsSplit) {
    // The positions probe the frame grid: 300 is inside a frame, 511 one sample before the
    // boundary at 512, and 512 right on it. They mix note-ons, controllers, a program change and
    // releases in both forms.
    const std::vector<TimedBatch> batches = {
        {0, {0x90, 60, 100, 0x91, 48, 90}},
        {300, {0x90, 64, 110}},
        {511, {0xB1, 0x01, 0x50, 0xB0, 0x06, 0x60}},
        {512, {0x90, 67, 80, 0x90, 71, 80, 0xC2, 0x01, 0x92, 50, 70}},
        {1900, {0x90, 60, 0, 0x91, 48, 0}},
        {2600, {0x90, 72, 120}},
        {4000, {0x80, 64, 0, 67, 0, 71, 0, 72, 0}},
    };
    const uint32_t total = 9000;
    const std::vector<float> reference = renderTimeline(batches, total, {});
    double energy = 0.0;
    for (float s : reference) {
        // Guards against an empty success: two silent or NaN-filled buffers would also match byte
        // for byte. Since the buffer starts as NaN, this also proves that every sample was
        // written.
        ASSERT_TRUE(std::isfinite(s));
        energy += double(s) * s;
    }
    ASSERT_GT(energy, 1.0);
    // A fixed generator seed makes a failing set of cuts repeatable. The trials use 20, 60, 100
    // and 140 cuts, so the pieces get shorter.
    std::mt19937 random(7);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<uint32_t> cuts;
        std::uniform_int_distribution<uint32_t> at(1, total - 1);
        const int count = 20 + trial * 40;
        for (int i = 0; i < count; ++i) cuts.push_back(at(random));
        const std::vector<float> split = renderTimeline(batches, total, cuts);
        // Compares bits, not values, so even a zero of the other sign counts as a difference.
        ASSERT_EQ(std::memcmp(split.data(), reference.data(), sizeof(float) * split.size()), 0)
            << "trial " << trial;
    }
}

TEST(EngineRender, IdleChannelKeepsItsEffectStateUntilItsNextVoice) {
    // Echo on channel 0, nothing else reaching the output; low-cut 127 passes
    // the first difference, so silence in means exact zeros out.
    fixtures::VoiceBytes v = simpleVoice();
    v[fixtures::kEnv1 + 4] = 0;  // quick release
    fixtures::ChannelBytes c = simpleChannel();
    const uint8_t delay[7] = {100, 100, 100, 100, 0, 0, 64};
    for (int i = 0; i < 7; ++i) c[fixtures::kModDelay + i] = delay[i];
    c[fixtures::kCompressor] = 1;
    c[fixtures::kCompressor + 4] = 60;
    std::vector<uint8_t> g = fixtures::defaultGlobalParams();
    // With coefficient 1 the low-cut outputs the change from one sample to the next.
    g[10] = 127;
    Rig rig({makePatch(v, c)}, g);
    rig.midi({0x90, 60, 100});
    rig.render(2048);
    rig.midi({0x90, 60, 0});
    rig.render(2048);
    // The quick release must have ended the voice by now; a channel with a sounding voice would
    // still be processed.
    ASSERT_EQ(rig.activeVoices(), 0);
    const ChannelStrip& strip = rig.e().channels[0];
    // Copies of the positions and of both delay lines while the channel is idle. The strip itself
    // is a reference, so later reads show the live state.
    const int32_t writeIndex = strip.modDelay.writeIndex;
    const int32_t lookahead = strip.compressor.lookaheadIndex;
    std::vector<float> lines(&rig.e().channelDelayMemory[0][0][0],
                             &rig.e().channelDelayMemory[0][0][0] + 2 * kChannelDelayLength);
    float lineEnergy = 0.0f;
    for (float s : lines) lineEnergy += s * s;
    ASSERT_GT(lineEnergy, 0.0f);  // an echo is still in the lines
    const std::vector<float> idle = rig.render(3000);
    // Starts after the first stereo sample, which may still hold the step from the last sounding
    // value down to silence.
    for (size_t i = 2; i < idle.size(); ++i) ASSERT_EQ(idle[i], 0.0f) << i;
    // The strip is not run at all without a voice: its echo stays frozen in the lines instead of
    // playing out, and the compressor's position stands still too.
    EXPECT_EQ(strip.modDelay.writeIndex, writeIndex);
    EXPECT_EQ(strip.compressor.lookaheadIndex, lookahead);
    EXPECT_EQ(std::memcmp(lines.data(), &rig.e().channelDelayMemory[0][0][0],
                          sizeof(float) * lines.size()),
              0);
    rig.midi({0x90, 60, 100});
    rig.render(256);
    // A new note sets the strip going again from the kept position.
    EXPECT_NE(strip.modDelay.writeIndex, writeIndex);
}

}  // namespace
}  // namespace viradaz
