// ktz play as a user runs it: usage errors, files that cannot be played, and
// the one line per file it prints when standard output is not a terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli_fixture.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

// Runs ktz play with no sound server to reach: it plays on the clock device.
class PlayCli : public fixtures::CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        writeFile("asound.conf", std::string("pcm.!default { type pulse }\n"
                                             "ctl.!default { type pulse }\n"));
        writeFile("mod.ktz", fixtures::oneNoteModule());
        writeFile("broken.song.json",
                  std::string(R"({"channels": [{"channel": 1, "notes": [[0, "H4", 1]]}]})"));
    }
    fixtures::CliResult play(const std::string& args) const {
        return shell("ALSA_CONFIG_PATH=asound.conf PULSE_SERVER=unix:/nonexistent \"$KTZ\" play " +
                     args + " </dev/null");
    }
};

TEST_F(PlayCli, UsageErrors) {
    struct Case {
        const char* args;
        const char* line;
    } cases[] = {
        {"", "ktz: play: FILE is required (or give --list-devices); see 'ktz help play'"},
        {"- -", "ktz: play: standard input (-) can be read only once"},
        {"mod.ktz --start 1:75", "see 'ktz help play'"},
        {"mod.ktz --start soon", "is not a time"},
        {"mod.ktz --volume 201", "see 'ktz help play'"},
        {"mod.ktz --loop=twice", "see 'ktz help play'"},
        {"mod.ktz --seed -3", "see 'ktz help play'"},
    };
    for (const Case& c : cases) {
        const fixtures::CliResult r = play(c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(PlayCli, FilesThatCannotBePlayed) {
    fixtures::CliResult r = play("missing.ktz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("missing.ktz: cannot open the file", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    r = play("broken.song.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("broken.song.json: channels[0].notes[0]"), std::string::npos) << r.err;

    // A start past the end of the song says so.
    r = play("--start 5:00 mod.ktz");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mod.ktz: --start 5:00 is past the end of the song (0:01.9)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // In a list the others play, and the status tells.
    r = play("--start 0.4 broken.song.json mod.ktz");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "mod.ktz: 0:01.9 (last event 0:00.5), 1 channel, 120 bpm, 4/4\n");
    EXPECT_NE(r.err.find("broken.song.json: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("playing silently"), std::string::npos) << r.err;
}

TEST_F(PlayCli, OneLinePerFileWithoutATerminalAndNoneWithQuiet) {
    fixtures::CliResult r = play("--start 0.4 mod.ktz mod.ktz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "mod.ktz: 0:01.9 (last event 0:00.5), 1 channel, 120 bpm, 4/4\n"
              "mod.ktz: 0:01.9 (last event 0:00.5), 1 channel, 120 bpm, 4/4\n");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // A start past the first snapshot waits for it: the line comes once all the same.
    r = play("--start 2.5 '" VIRADAZ_SOURCE_DIR "/tests/data/e2e_tones.song.json'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, VIRADAZ_SOURCE_DIR
              "/tests/data/e2e_tones.song.json: 0:04.6 (last event 0:02.6), 2 channels, 120 bpm, "
              "4/4\n");
    r = play("-q --start 0.4 mod.ktz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

#if defined(__SANITIZE_ADDRESS__)
#define PLAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAY_UNDER_ASAN 1
#endif
#endif

// An hour of song under a 400 MB limit on the address space: the snapshot
// store is reserved smaller than the song would have it, and it plays (from
// near its end, which the start reaches by rendering the hour).
TEST_F(PlayCli, AnHourUnderAMemoryLimit) {
#ifdef PLAY_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    ModuleData d = fixtures::makeModuleData();
    fixtures::addNote(d, 0, 0, 60, 100, 48);
    fixtures::addNote(d, 0, 691104, 64, 100, 48);  // 3599.5 s at 120 bpm
    writeFile("hour.ktz", fixtures::makeModule(d));
    const fixtures::CliResult r = shell(
        "ulimit -v 400000 && ALSA_CONFIG_PATH=asound.conf PULSE_SERVER=unix:/nonexistent "
        "\"$KTZ\" play --start 3600 hour.ktz </dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("hour.ktz: 1:00:0", 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
    // Tighter still, the threads beside the player may not start, or the run
    // may not fit at all: it plays on without them, or says so in a line,
    // and never ends abruptly.
    for (const char* limit : {"150000", "200000", "250000"}) {
        const fixtures::CliResult t =
            shell(std::string("ulimit -v ") + limit +
                  " && ALSA_CONFIG_PATH=asound.conf PULSE_SERVER=unix:/nonexistent \"$KTZ\" play "
                  "--start 3600 hour.ktz </dev/null");
        EXPECT_TRUE(t.status == 0 || t.status == 1) << limit << ": " << t.status << " " << t.err;
    }
#endif
}

}  // namespace
