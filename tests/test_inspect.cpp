#include <gtest/gtest.h>

#include "player/module.h"
#include "tests/fixtures.h"
#include "tools/inspect.h"

using namespace viradaz;
using namespace viradaz::fixtures;
using namespace viradaz::ktz;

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
    const nlohmann::json j = moduleInfoJson(m);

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
    // 240 ticks at 400000 us (0.8 s), then 120 ticks at 600000 us (0.6 s).
    EXPECT_EQ(j["lengthSamples"], 35280 + 26460);
    EXPECT_DOUBLE_EQ(j["lengthSeconds"].get<double>(), 1.4);
    EXPECT_NE(moduleInfoText(m).find("length:         360 ticks, 61740 samples, 0:01.400"),
              std::string::npos);
}

TEST(Inspect, EmptySongAndDurations) {
    const std::vector<uint8_t> b = makeModule(makeModuleData());
    Module m;
    buildIndex(m, b.data(), b.size());
    const nlohmann::json j = moduleInfoJson(m);
    EXPECT_EQ(j["lengthTicks"], 0);
    EXPECT_EQ(j["lengthSamples"], 0);
    EXPECT_EQ(j["programsUsed"], nlohmann::json::array({0}));
    EXPECT_EQ(j["firstTempo"], 500000);
    EXPECT_EQ(formatDuration(0), "0:00.000");
    EXPECT_EQ(formatDuration(44100 * 61 + 22), "1:01.000");
    EXPECT_EQ(formatDuration(44100 * 61 + 23), "1:01.001");
    EXPECT_EQ(formatDuration(44100ull * 3600), "60:00.000");
}
