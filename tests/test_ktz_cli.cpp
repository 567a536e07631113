// The conventions every `ktz` command follows: usage errors, help, the
// release, -q, what a module refusal says, and allocation failures.
#include <gtest/gtest.h>
#include <viradaz/version.h>

#include <functional>
#include <string>
#include <vector>

#include "player/module.h"
#include "tests/cli_fixture.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;

namespace {

class KtzCli : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        writeFile("mod.ktz", oneNoteModule());
        writeFile("song.json",
                  std::string(R"({"patches": [{"name": "A"}], "channels": [{"channel": 1, )"
                              R"("patch": "A", "notes": [[0, "C4", 1]]}]})"));
    }
};

#if defined(VIRADAZ_HAVE_SYNTH)
const char kCommands[] = "check, info, dump, render, play, synth, build, export, import-midi, help";
#else
const char kCommands[] = "check, info, dump, render, play, build, export, import-midi, help";
#endif

// Exit 2 and one line: "ktz: ", the problem, and where to read more. The
// argument library's own numbered statuses never come through.
TEST_F(KtzCli, UsageErrors) {
    struct Case {
        const char* args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"",
         std::string("ktz: no command given; the commands are ") + kCommands + "; see 'ktz help'"},
        {"frobnicate mod.ktz", std::string("ktz: unknown command 'frobnicate'; the commands are ") +
                                   kCommands + "; see 'ktz help'"},
        {"help frobnicate", std::string("ktz: unknown command 'frobnicate'; the commands are ") +
                                kCommands + "; see 'ktz help'"},
        {"render", "ktz: render: FILE is required; see 'ktz help render'"},
        {"info mod.ktz --bogus",
         "ktz: info: the following argument was not expected: --bogus; see 'ktz help info'"},
        {"render mod.ktz --chunk", "see 'ktz help render'"},
        {"render mod.ktz --chunk 0", "see 'ktz help render'"},
        {"render mod.ktz --seed -1", "see 'ktz help render'"},
        {"render mod.ktz --quality 11 -o x.ogg", "see 'ktz help render'"},
        {"render mod.ktz -o x.xyz",
         "ktz: render: x.xyz: unknown extension \".xyz\"; known: .wav .wave .flac .ogg .oga "
         ".opus .mp3 .raw .pcm (or give --format); see 'ktz help render'"},
        {"render mod.ktz -o x", "ktz: render: x: no extension to take the format from"},
        {"render mod.ktz -o x.wav --format flac",
         "ktz: render: --format flac contradicts the extension of x.wav; see 'ktz help render'"},
        {"render mod.ktz -o x.flac --float", "ktz: render: --float writes 32-bit floats"},
        {"render mod.ktz -o x.flac --quality 5", "ktz: render: --quality is for the lossy"},
        {"render mod.ktz mod.ktz -o x.wav",
         "ktz: render: -o names one output, but 2 inputs were given; see 'ktz help render'"},
        {"render -", "ktz: render: reading standard input needs -o FILE"},
        {"build -", "ktz: build: reading standard input needs -o FILE"},
        {"export -", "ktz: export: reading standard input needs -o FILE"},
        {"import-midi x.mid --song x.ktz -o x.ktz",
         "ktz: import-midi: --song and -o name the same file (x.ktz)"},
    };
    for (const Case& c : cases) {
        const CliResult r = ktz(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err.rfind("ktz: ", 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST_F(KtzCli, HelpAndVersion) {
    CliResult r = ktz("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("ktz ") + VIRADAZ_VERSION + "\n");
    for (const char* args : {"help", "--help", "-h"}) {
        r = ktz(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find("import-midi"), std::string::npos) << args;
        EXPECT_NE(r.out.find("ktz help COMMAND"), std::string::npos) << args;
    }
    for (const char* args : {"help render", "render --help", "render -h"}) {
        r = ktz(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find("Usage: ktz render"), std::string::npos) << args << r.out;
        EXPECT_NE(r.out.find("--quality"), std::string::npos) << args;
        EXPECT_EQ(r.err, "") << args;
    }
}

// -q leaves only the data and the errors.
TEST_F(KtzCli, QuietKeepsOnlyDataAndErrors) {
    struct Case {
        const char* args;
        bool outEmpty;
    };
    const Case cases[] = {
        {"build -q song.json -o q.ktz", true},
        {"export --quiet mod.ktz -o q.json", true},
        {"render -q mod.ktz --seconds 0.1 -o q.wav", true},
        {"check -q mod.ktz", true},
        {"info -q mod.ktz", false},
        {"dump -q mod.ktz", false},
    };
    for (const Case& c : cases) {
        const CliResult r = ktz(c.args);
        EXPECT_EQ(r.status, 0) << c.args << r.err;
        EXPECT_EQ(r.err, "") << c.args;
        EXPECT_EQ(r.out.empty(), c.outEmpty) << c.args;
    }
    const CliResult r = ktz("check -q missing.ktz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("missing.ktz: cannot open the file: No such file or directory", 0), 0u)
        << r.err;
}

// Every command that reads a module takes a module, a song (built in
// memory) and a MIDI file (imported in memory, the import's summary on
// standard error); any other file is called what it looks like, naming the
// file once.
TEST_F(KtzCli, FileKindsPerCommand) {
    writeFile("tune.mid", tinyMidi());
    writeFile("tune.kar", tinyMidi());
    writeFile("silent.mid", tinyMidi(false));
    writeFile("notes.txt", std::string("just some words\n"));
    writeFile("a.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20));
    writeFile("a.flac", std::string("fLaC\x00\x00\x00\x22\x10\x00", 10));
    writeFile("a.ogg", std::string("OggS\x00\x02\x00\x00\x00\x00", 10));
    writeFile("a.mp3", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10));
    writeFile("a.zip", std::string("PK\x03\x04\x14\x00\x00\x00", 8));
    writeFile("empty.ktz", std::string());
    struct Kind {
        const char* file;
        const char* refusal;  // empty: accepted
    };
    const Kind kinds[] = {
        {"mod.ktz", ""},
        {"song.json", ""},
        {"tune.mid", ""},
        {"tune.kar", ""},
        {"notes.txt", "not a KTZ module (this looks like a text file)"},
        {"a.wav", "not a KTZ module (this looks like a WAV file)"},
        {"a.flac", "not a KTZ module (this looks like a FLAC file)"},
        {"a.ogg", "not a KTZ module (this looks like an Ogg file)"},
        {"a.mp3", "not a KTZ module (this looks like an MP3 file)"},
        {"a.zip", "not a KTZ module (this looks like a ZIP file)"},
        {"empty.ktz", "the file is empty"},
    };
    const char* commands[] = {"check",
                              "info",
                              "info --json",
                              "dump",
                              "export -f -o x.json",
                              "render -f --seconds 0.05 -o x.wav"};
    for (const char* cmd : commands) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(cmd) + " " + k.file);
            const CliResult r = ktz(std::string(cmd) + " " + k.file);
            if (*k.refusal == '\0') {
                EXPECT_EQ(r.status, 0) << r.err;
                if (std::string(k.file).find("tune.") == 0) {
                    EXPECT_NE(r.err.find(std::string(k.file) + ": patch program 0:"),
                              std::string::npos)
                        << "the import's summary: " << r.err;
                }
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string(k.file) + ": " + k.refusal + "\n");
            }
        }
    }
    // Standard input is judged by its bytes too.
    for (const char* file : {"mod.ktz", "song.json", "tune.mid"}) {
        const CliResult r = shell("cat " + std::string(file) + " | \"$KTZ\" check -");
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_EQ(r.out, "standard input: ok\n") << file;
    }
    CliResult r = shell("cat a.wav | \"$KTZ\" info -");
    EXPECT_EQ(r.err, "standard input: not a KTZ module (this looks like a WAV file)\n");
    // A MIDI file without notes gives a silent module, and says so.
    r = ktz("check silent.mid");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("silent.mid: warning: the file has no notes"), std::string::npos) << r.err;
    // Outputs are named after the input without its extension.
    EXPECT_EQ(ktz("import-midi -q tune.kar").status, 0);
    EXPECT_TRUE(std::filesystem::exists(path("tune.ktz")));
    writeFile("piece.song.json", readFile("song.json"));
    EXPECT_EQ(ktz("render -q --seconds 0.05 piece.song.json tune.mid").status, 0);
    EXPECT_TRUE(std::filesystem::exists(path("piece.wav")));
    EXPECT_TRUE(std::filesystem::exists(path("tune.wav")));
}

// Text from a file or a name is printed with its control characters
// written out, so that it cannot drive the terminal.
TEST_F(KtzCli, TextFromFilesNeverDrivesTheTerminal) {
    writeFile(
        "evil.json",
        std::string(R"({"patches": [{"name": "A"}], "channels": [{"channel": 1, )"
                    R"("patch": "A", "notes": [[0, "\u001b]0;PWNED\u0007\u001b[2J", 1]]}]})"));
    CliResult r = ktz("build evil.json -o evil.ktz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<U+001B>]0;PWNED<U+0007><U+001B>[2J"), std::string::npos) << r.err;
    writeFile("a\x1b[2Jb.ktz", oneNoteModule());
    r = ktz("check 'a\x1b[2Jb.ktz' 'gone\x1b]0;x\x07.ktz'");
    EXPECT_EQ(r.out, "a<U+001B>[2Jb.ktz: ok\n");
    EXPECT_EQ(r.err.rfind("gone<U+001B>]0;x<U+0007>.ktz: cannot open the file", 0), 0u) << r.err;
}

// A module that another program rewrites in place while it is rendered
// (shortened, or its patch map overwritten as `dd conv=notrunc` or
// `rsync --inplace` would): the render goes on from the bytes it validated
// and writes exactly what the file held when it was read.
TEST_F(KtzCli, ModuleRewrittenWhileRendering) {
    ModuleData d = makeModuleData();
    addNote(d, 0, 0, 60, 100, 691200);  // held for an hour: the engine reads its patch every frame
    const std::vector<uint8_t> bytes = makeModule(d);
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    writeFile("original.ktz", bytes);
    ASSERT_EQ(ktz("render -q original.ktz --seconds 300 -o original.wav").status, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> rewrite;
    };
    const Case cases[] = {
        {"shortened", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        {"patch map overwritten",
         [&](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::vector<uint8_t> junk(bytes.size() - index.patchMapStart, 0xFF);
             ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), index.patchMapStart),
                       static_cast<ssize_t>(junk.size()));
             close(fd);
         }},
    };
    for (const Case& c : cases) {
        writeFile("held.ktz", bytes);
        std::filesystem::remove(path("held.wav"));
        const pid_t pid = spawnKtz(
            {"render", "-q", path("held.ktz"), "-o", path("held.wav"), "--seconds", "300"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForTemporaryFile()) << c.name;
        c.rewrite(path("held.ktz"));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
        EXPECT_EQ(readFile("err.txt"), "") << c.name;
        EXPECT_TRUE(readFile("held.wav") == readFile("original.wav")) << c.name;
    }
}

// The ktz beside these tests is built like them.
#if defined(__SANITIZE_ADDRESS__)
#define KTZ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KTZ_UNDER_ASAN 1
#endif
#endif

// An allocation failure ends the command with a message, never an abort.
// Reading a song of 320000 notes takes its JSON document, several times the
// song's 23 MB of text (export writes the text without one; every note, since
// the dense module's bars repeat).
TEST_F(KtzCli, NotEnoughMemory) {
#ifdef KTZ_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    writeFile("dense.ktz", denseModule(20000));
    ASSERT_EQ(shell("\"$KTZ\" export --every-note dense.ktz -o dense.json").status, 0);
    const CliResult r = shell("ulimit -v 200000 && \"$KTZ\" build dense.json -o again.ktz");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "ktz: not enough memory for building dense.json\n");
    EXPECT_FALSE(std::filesystem::exists(path("again.ktz")));
#endif
}

}  // namespace
