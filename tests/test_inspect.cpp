#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "authoring/inspect.h"
#include "player/module.h"
#include "player/module_player.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;
using namespace viradaz::authoring;

TEST(Inspect, InfoJsonAgreesWithTheWritersInput) {
    ModuleData d = makeModuleData({simplePatch(), simplePatch(), simplePatch()});
    d.timeDivision = 120;
    d.tempos = {{0, 400000}, {240, 600000}};
    addNote(d, 0, 0, 60, 100, 240);
    addNote(d, 0, 240, 62, 100, 120);  // last event at tick 360
    d.channels[0].programs = {{0, 2}, {240, 0x82}};
    d.channels[0].controllers[6] = {{0, 100}};
    addNote(d, 7, 10, 40, 90, 20);
    d.channels[7].bends = {{12, 0, 64}};
    d.channels[7].programs = {{0, 0x81}};
    const std::vector<uint8_t> b = makeModule(d);
    ASSERT_TRUE(validateModule(b.data(), b.size()).ok);
    Module m;
    buildIndex(m, b.data(), b.size());
    const nlohmann::json j = nlohmann::json::parse(moduleInfoJson(m));

    EXPECT_EQ(j["timeDivision"], 120);
    EXPECT_EQ(j["tempoEvents"], 2);
    EXPECT_EQ(j["firstTempoBpm"], 150.0);
    ASSERT_EQ(j["channels"].size(), 16u);
    EXPECT_EQ(j["channels"][0]["notes"], 4);
    EXPECT_EQ(j["channels"][0]["programChanges"], 2);
    EXPECT_EQ(j["channels"][0]["controllers"], nlohmann::json({0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(j["channels"][7]["pitchBends"], 1);
    EXPECT_EQ(j["channels"][3]["notes"], 0);
    EXPECT_EQ(j["programsUsed"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(j["patchMapEntries"], 3);
    EXPECT_EQ(j["lengthTicks"], 360);
    EXPECT_EQ(j["lastEventTick"], 360);
    // 240 ticks at 400000 us (0.8 s), then 120 ticks at 600000 us (0.6 s).
    EXPECT_EQ(j["lastEventSamples"], 35280 + 26460);
    EXPECT_DOUBLE_EQ(j["lastEventSeconds"].get<double>(), 1.4);
    EXPECT_FALSE(j.contains("lengthSamples")) << "no length unless measured";
    EXPECT_NE(moduleInfoText(m).find("last event:     0:01.400 (tick 360, sample 61740)"),
              std::string::npos);
    // The length, measured by the caller, beside it.
    InfoExtras extras;
    extras.file = "a \"b\".ktz";
    extras.length = 61740 + 44100;
    const nlohmann::json withLength = nlohmann::json::parse(moduleInfoJson(m, -1, extras));
    EXPECT_EQ(withLength["lengthSamples"], 61740 + 44100);
    EXPECT_DOUBLE_EQ(withLength["lengthSeconds"].get<double>(), 2.4);
    EXPECT_EQ(withLength["lengthTailLimited"], false);
    EXPECT_EQ(withLength["file"], "a \"b\".ktz");
    EXPECT_NE(moduleInfoText(m, extras).find(
                  "length:         0:02.400 (105840 samples), to the end of the sound\n"
                  "last event:     0:01.400"),
              std::string::npos)
        << moduleInfoText(m, extras);
}

TEST(Inspect, EmptySongAndDurations) {
    const std::vector<uint8_t> b = makeModule(makeModuleData());
    Module m;
    buildIndex(m, b.data(), b.size());
    const nlohmann::json j = nlohmann::json::parse(moduleInfoJson(m));
    EXPECT_EQ(j["lengthTicks"], 0);
    EXPECT_EQ(j["lastEventSamples"], 0);
    EXPECT_EQ(j["programsUsed"], nlohmann::json::array({0}));
    EXPECT_EQ(j["firstTempo"], 500000);
    EXPECT_EQ(formatDuration(0), "0:00.000");
    EXPECT_EQ(formatDuration(44100 * 61 + 22), "1:01.000");
    EXPECT_EQ(formatDuration(44100 * 61 + 23), "1:01.001");
    EXPECT_EQ(formatDuration(44100ull * 3600), "60:00.000");
}

namespace {

// The player's own order at one tick: the first program change of the tick,
// then every note of it, then the other program changes.
std::set<int> programsAtNoteOns(const std::vector<uint8_t>& image, int channel) {
    struct Tap {
        int channel;
        int program = 0;
        std::set<int> used;
    } tap{channel, 0, {}};
    auto player = std::make_unique<ModulePlayer>();
    // The lambda captures nothing, so its state travels through sinkUser; tap must outlive the
    // playing loop below.
    player->sink = [](void* user, const uint8_t* batch) {
        Tap& t = *static_cast<Tap*>(user);
        uint8_t status = 0;
        for (size_t i = 0; batch[i] != kEndOfBatch;) {
            // Running status: a message that begins with a data byte reuses the last status, so
            // the index moves past a status byte only when one is there.
            if (batch[i] >= 0x80) status = batch[i++];
            const bool mine = (status & 0x0F) == t.channel;
            if ((status & 0xF0) == 0xC0) {
                if (mine) t.program = batch[i] & 0x7F;
                i += 1;
            } else {
                // A note-on with velocity 0 is a note-off and must not count as a use of the
                // program.
                if (mine && (status & 0xF0) == 0x90 && batch[i + 1] != 0) t.used.insert(t.program);
                i += 2;
            }
        }
    };
    player->sinkUser = &tap;
    open(*player, image.data(), image.size(), nullptr);
    play(*player);
    while (player->playing.load() != 0) renderAudio(player.get(), nullptr, 1u << 30);
    return tap.used;
}

}  // namespace

TEST(Inspect, NoteOnsPatchesTimeSignaturesAndTempoRange) {
    std::vector<std::vector<uint8_t>> patches(8, simplePatch());
    ModuleData d = makeModuleData(patches);
    d.tempos = {{0, 400000, 3, 4, 24}, {240, 600000, 3, 4, 24}, {480, 500000, 6, 8, 24}};
    for (uint32_t t : {0u, 96u, 192u, 288u}) addNote(d, 2, t, 60, 100, 48);
    // Two changes at tick 96: the note there plays 5, the later notes 6;
    // the change at 288 comes with the note at 288.
    d.channels[2].programs = {{96, 5}, {96, 6}, {288, 0x87}};
    addNote(d, 9, 0, 40, 90, 20);
    const std::vector<uint8_t> b = makeModule(d);
    ASSERT_TRUE(validateModule(b.data(), b.size()).ok);
    Module m;
    buildIndex(m, b.data(), b.size());
    const nlohmann::json j = nlohmann::json::parse(moduleInfoJson(m));

    EXPECT_EQ(j["channels"][2]["notes"], 8);  // the key stays: note events, on and off
    EXPECT_EQ(j["channels"][2]["noteOns"], 4);
    EXPECT_EQ(j["channels"][2]["programs"], nlohmann::json({0, 5, 6, 7}));
    const std::set<int> served = programsAtNoteOns(b, 2);
    EXPECT_EQ(j["channels"][2]["programs"],
              nlohmann::json(std::vector<int>(served.begin(), served.end())));
    EXPECT_EQ(j["channels"][9]["programs"], nlohmann::json({0}));
    EXPECT_EQ(j["channels"][0]["programs"], nlohmann::json::array());
    EXPECT_EQ(j["timeSignatures"],
              nlohmann::json::parse(R"([{"tick": 0, "numerator": 3, "denominator": 4},
                                        {"tick": 480, "numerator": 6, "denominator": 8}])"));
    EXPECT_EQ(j["tempoRange"], nlohmann::json({600000, 400000}));
    EXPECT_EQ(j["tempoRangeBpm"], nlohmann::json({100.0, 150.0}));
    const std::string text = moduleInfoText(m);
    EXPECT_NE(text.find("tempo range:    100.000 to 150.000 BPM"), std::string::npos) << text;
    EXPECT_NE(text.find("time signature: 3/4 at tick 0, 6/8 at tick 480"), std::string::npos)
        << text;
    EXPECT_NE(text.find("                 3      4         3      0  0 0 0 0 0 0 0     0 5 6 7"),
              std::string::npos)
        << text;

    // Notes before the first tempo event play at the starting tempo.
    d.tempos = {{100, 250000}};
    const std::vector<uint8_t> late = makeModule(d);
    buildIndex(m, late.data(), late.size());
    EXPECT_EQ(nlohmann::json::parse(moduleInfoJson(m))["tempoRange"],
              nlohmann::json({500000, 250000}));
}
