// Running the built `ktz` as a user does, from a fresh temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace viradaz::fixtures {

struct CliResult {
    int status;  // exit status, or 128 + the signal that ended the shell's command
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "ktz-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void writeFile(const std::string& name, const std::string& bytes) const {
        std::ofstream f(path(name), std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
        writeFile(name, std::string(bytes.begin(), bytes.end()));
    }
    std::string readFile(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    // Runs a shell command line in the directory; $KTZ names the program.
    // Standard output and error are captured unless the line redirects them.
    CliResult shell(const std::string& line) const {
        const std::string cmd = "cd '" + dir.string() +
                                "' && KTZ='" VIRADAZ_BINARY_DIR "/ktz' && export KTZ && { " + line +
                                "; } >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile("out.txt"), readFile("err.txt")};
    }
    // `ktz ARGS`.
    CliResult ktz(const std::string& args) const { return shell("\"$KTZ\" " + args); }

    // Starts `ktz ARGS...` in the background with every signal at its
    // default (a shell starts background commands with SIGINT ignored) and
    // standard error into err.txt; returns its process id, or -1.
    pid_t spawnKtz(std::vector<std::string> args) const {
        const std::string program = VIRADAZ_BINARY_DIR "/ktz";
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string err = path("err.txt");
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        return pid;
    }

    // Waits until a hidden (temporary) file appears in the directory, at
    // most ten seconds.
    bool waitForTemporaryFile() const {
        for (int i = 0; i < 400; ++i) {
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string()[0] == '.') return true;
            usleep(25000);
        }
        return false;
    }

    std::filesystem::path dir;
};

}  // namespace viradaz::fixtures
