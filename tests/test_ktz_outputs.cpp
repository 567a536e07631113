// Every `ktz` command that writes a file, against every kind of target: the
// old file survives every failure, every failure is reported with the
// system's reason, only regular files are ever replaced, and pipes carry
// nothing but data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;
namespace fs = std::filesystem;

namespace {

const char kSong[] =
    R"({"patches": [{"name": "A"}], "channels": [{"channel": 1, "patch": "A", "notes": [[0, "C4", 1]]}]})";

// A format 1 file: a tempo track, then one note on channel 1 and one drum hit.
const std::string kMidi = std::string("MThd\0\0\0\x06\0\x01\0\x02\x01\xe0", 14) +
                          std::string("MTrk\0\0\0\x0b\0\xff\x51\x03\x07\xa1\x20\0\xff\x2f\0", 19) +
                          std::string(
                              "MTrk\0\0\0\x18\0\xc0\x18\0\x90\x3c\x64\0\x99\x24\x7f\x83\x60"
                              "\x80\x3c\0\0\x89\x24\0\0\xff\x2f\0",
                              32);

struct Writer {
    const char* command;  // everything before -o
    const char* input;    // the file it reads
    const char* ext;      // of its output
};

const Writer kWriters[] = {
    {"build song.json", "song.json", ".ktz"},
    {"export mod.ktz", "mod.ktz", ".song.json"},
    {"import-midi tune.mid", "tune.mid", ".ktz"},
    {"render mod.ktz --seconds 0.25", "mod.ktz", ".wav"},
};

class KtzOutputs : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        writeFile("song.json", std::string(kSong));
        writeFile("mod.ktz", oneNoteModule());
        writeFile("tune.mid", kMidi);
    }

    // `ktz COMMAND -o TARGET [--force]`.
    static std::string line(const Writer& w, const std::string& target, bool force) {
        return "\"$KTZ\" " + std::string(w.command) + " -o '" + target + "'" +
               (force ? " --force" : "");
    }

    // What the command writes to a fresh file.
    std::string reference(const Writer& w) {
        const std::string name = std::string("ref-") + std::to_string(&w - kWriters) + w.ext;
        EXPECT_EQ(shell(line(w, name, false)).status, 0) << w.command;
        return readFile(name);
    }

    // Entries of a directory whose names start with a dot: temporary files.
    static std::vector<std::string> hidden(const fs::path& d) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
        return out;
    }

    // Whether a private mount namespace with a tmpfs can be had here.
    bool canMount() const {
        static const int ok = [this] {
            return std::system(("cd '" + dir.string() +
                                "' && mkdir -p probe && unshare -m -r sh -c 'mount -t tmpfs "
                                "tmpfs probe' >/dev/null 2>&1 || (cd '" +
                                dir.string() +
                                "' && unshare -m sh -c 'mount -t tmpfs tmpfs probe' >/dev/null "
                                "2>&1)")
                                   .c_str()) == 0;
        }();
        return ok;
    }
    // Runs `script` in a private mount namespace (as root, or mapped to it).
    CliResult inNamespace(const std::string& script) const {
        writeFile("script.sh", script);
        return shell("(unshare -m -r sh script.sh 2>/dev/null || unshare -m sh script.sh)");
    }
};

// Failures that need no special file system: each is reported on one line
// with the output's name, exits 1, leaves the old file as it was and no
// temporary file behind.
TEST_F(KtzOutputs, RefusalsKeepTheOldFile) {
    struct Case {
        const char* what;
        std::string target;  // {ext} is the writer's extension
        bool force;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing directory", "nodir/out{ext}", true,
         "cannot create the file: No such file or directory"},
        {"existing file", "old{ext}", false, "already exists (use --force to overwrite)"},
        {"a directory", "sub", true, "is a directory, not a file name"},
        {"own input", "{input}", true, "is an input of this command; it would be overwritten"},
    };
    fs::create_directory(dir / "sub");
    for (const Writer& w : kWriters) {
        for (const Case& c : cases) {
            std::string target = c.target;
            if (target.find("{ext}") != std::string::npos)
                target.replace(target.find("{ext}"), 5, w.ext);
            if (target == "{input}") target = w.input;
            const std::string before = "old";
            if (target == "old" + std::string(w.ext)) writeFile(target, before);
            const std::string inputBefore = readFile(w.input);
            std::string cmd = line(w, target, c.force);
            // render takes its format from the extension; the input has none it knows.
            if (std::string(w.command).rfind("render", 0) == 0 && target == w.input)
                cmd += " --format wav";
            const CliResult r = shell(cmd);
            SCOPED_TRACE(std::string(w.command) + ": " + c.what);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, target + ": " + c.message + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(readFile(w.input), inputBefore);
            if (target == "old" + std::string(w.ext)) {
                EXPECT_EQ(readFile(target), before);
            }
            EXPECT_TRUE(hidden(dir).empty());
        }
    }
}

// A full disk and a read-only file system, each a tmpfs in a private mount
// namespace; skipped where mounting is not permitted.
TEST_F(KtzOutputs, FullDiskAndReadOnlyFileSystem) {
    if (!canMount()) GTEST_SKIP() << "no private mount namespace here (unshare or mount refused)";
    struct Case {
        const char* what;
        const char* prepare;  // after mounting d and writing the old file
        const char* reason;
    };
    const Case cases[] = {
        {"full disk", "dd if=/dev/zero of=d/fill bs=4096 2>/dev/null", "No space left on device"},
        {"read-only", "mount -o remount,ro d", "Read-only file system"},
    };
    for (const Writer& w : kWriters) {
        for (const Case& c : cases) {
            const std::string target = std::string("d/out") + w.ext;
            fs::create_directories(dir / "d");
            const CliResult r = inNamespace(
                "mount -t tmpfs -o size=256k tmpfs d || exit 99\nprintf old > " + target + "\n" +
                c.prepare + "\n" + line(w, target, true) + " >out2.txt 2>err2.txt\necho $? > " +
                "status.txt\ncat " + target + " > kept.txt\nls -A d > listing.txt\n");
            SCOPED_TRACE(std::string(w.command) + ": " + c.what);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile("status.txt"), "1\n");
            EXPECT_NE(readFile("err2.txt").find(target + ": "), std::string::npos)
                << readFile("err2.txt");
            EXPECT_NE(readFile("err2.txt").find(c.reason), std::string::npos)
                << readFile("err2.txt");
            EXPECT_EQ(readFile("kept.txt"), "old");
            const std::string listing = "\n" + readFile("listing.txt");
            EXPECT_EQ(listing.find("\n."), std::string::npos) << listing;
        }
    }
}

// --force replaces a regular file (keeping its permissions) and nothing
// else: a device, a FIFO and the program's own descriptors are written
// into, and a link planted at a temporary name is never followed.
TEST_F(KtzOutputs, ForceReplacesOnlyRegularFiles) {
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.command);
        const std::string ref = reference(w);
        ASSERT_FALSE(ref.empty());
        const bool streamed = std::string(w.ext) == ".wav";
        // Pipes and devices get WAV of unknown length: the same samples
        // after the 44-byte header.
        auto samePayload = [&](const std::string& got) {
            return streamed ? got.size() == ref.size() && got.substr(44) == ref.substr(44)
                            : got == ref;
        };

        const std::string out = "out-" + std::to_string(&w - kWriters) + w.ext;
        writeFile(out, std::string("old"));
        chmod(path(out).c_str(), 0640);
        EXPECT_EQ(shell(line(w, out, true)).status, 0);
        EXPECT_EQ(readFile(out), ref);
        struct stat st {};
        ASSERT_EQ(stat(path(out).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);

        CliResult r = shell(line(w, "/dev/null", true));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));

        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        r = shell("cat fifo > got & " + line(w, "fifo", false) + "; wait");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(samePayload(readFile("got")));
        ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        fs::remove(dir / "fifo");

        r = shell(line(w, "/dev/stdout", false) + " > got2");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(samePayload(readFile("got2")));

        // The name earlier versions used for their temporary file.
        writeFile("victim", std::string("keep"));
        fs::create_symlink("victim", dir / (out + ".tmp"));
        EXPECT_EQ(shell(line(w, out, true)).status, 0);
        EXPECT_EQ(readFile("victim"), "keep");
        EXPECT_TRUE(fs::is_symlink(dir / (out + ".tmp")));
        EXPECT_EQ(readFile(out), ref);
        fs::remove(dir / (out + ".tmp"));
        EXPECT_TRUE(hidden(dir).empty());
    }
}

// Writers racing to one output each use their own temporary file: with
// --force every one succeeds and the file is whole; without it one wins.
TEST_F(KtzOutputs, ConcurrentWritersToOneOutput) {
    ASSERT_EQ(ktz("build song.json -o ref.ktz").status, 0);
    for (const char* force : {" --force", ""}) {
        SCOPED_TRACE(force);
        std::error_code ec;
        fs::remove(dir / "same.ktz", ec);
        const CliResult r = shell(
            "ok=0; pids=; for i in 1 2 3 4 5 6 7 8; do \"$KTZ\" build -q song.json -o same.ktz" +
            std::string(force) +
            " & pids=\"$pids $!\"; done; for p in $pids; do wait $p && ok=$((ok+1)); done; "
            "echo $ok");
        EXPECT_EQ(r.out, std::string(*force ? "8" : "1") + "\n") << r.err;
        EXPECT_EQ(readFile("same.ktz"), readFile("ref.ktz"));
        EXPECT_TRUE(hidden(dir).empty());
        if (!*force) {
            EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
        }
    }
}

// Standard output: every write and the final flush are checked.
TEST_F(KtzOutputs, StandardOutputFailuresAreReported) {
    const char* commands[] = {
        "info mod.ktz",
        "info --json mod.ktz",
        "check mod.ktz",
        "dump mod.ktz",
        "export mod.ktz -o -",
        "build song.json -o -",
        "import-midi tune.mid -o -",
        "render mod.ktz --seconds 1 -o -",
        "help",
        "--version",
    };
    for (const char* args : commands) {
        const CliResult r = shell("\"$KTZ\" " + std::string(args) + " > /dev/full");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("standard output: cannot write: No space left on device"),
                  std::string::npos)
            << args << ": " << r.err;
    }
}

// An interrupt removes the temporary file and ends the program by its signal.
TEST_F(KtzOutputs, SignalsRemoveTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string out = "long" + std::to_string(sig) + ".wav";
        const pid_t pid =
            spawnKtz({"render", "-q", path("mod.ktz"), "-o", path(out), "--seconds", "86400"});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitForTemporaryFile()) << "no temporary file appeared";
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(hidden(dir).empty());
        EXPECT_FALSE(fs::exists(path(out)));
    }
}

// Data and nothing else on standard output, and `-` as standard input.
TEST_F(KtzOutputs, Pipes) {
    ASSERT_EQ(ktz("build song.json -o song.ktz").status, 0);
    CliResult r = shell("\"$KTZ\" build song.json -o - | \"$KTZ\" check -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "standard input: ok\n");
    EXPECT_EQ(shell("\"$KTZ\" build song.json -o - > piped.ktz").status, 0);
    EXPECT_EQ(readFile("piped.ktz"), readFile("song.ktz"));
    EXPECT_EQ(shell("\"$KTZ\" build - -o stdin.ktz < song.json").status, 0);
    EXPECT_EQ(readFile("stdin.ktz"), readFile("song.ktz"));

    // The song goes to standard output as JSON, the summary to standard error.
    r = ktz("import-midi tune.mid --song - -o tune.ktz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    EXPECT_NE(r.err.find("tune.ktz: "), std::string::npos) << r.err;

    r = shell("\"$KTZ\" import-midi tune.mid -o - | \"$KTZ\" render - -o piped.flac");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ktz("render tune.ktz -o file.flac").status, 0);
    EXPECT_EQ(readFile("piped.flac"), readFile("file.flac"));

    EXPECT_EQ(shell("\"$KTZ\" export - -o - < song.ktz > a.json").status, 0);
    EXPECT_EQ(shell("\"$KTZ\" export song.ktz -o b.json").status, 0);
    EXPECT_EQ(readFile("a.json"), readFile("b.json"));
    r = shell("\"$KTZ\" info - < song.ktz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("file size:"), std::string::npos);

    // A WAV of unknown length through a pipe into another audio tool.
    r = shell("\"$KTZ\" render -o - mod.ktz | sox -t wav - out.ogg 2>/dev/null && soxi -s out.ogg");
    EXPECT_EQ(r.status, 0) << r.err;
    const CliResult file = ktz("render mod.ktz -o mod.wav");
    ASSERT_EQ(file.status, 0);
    const std::string wav = readFile("mod.wav");
    EXPECT_EQ(r.out, std::to_string((wav.size() - 44) / 4) + "\n");
}

}  // namespace
