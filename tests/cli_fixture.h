// Running the built `ktz` as a user does, from a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

    std::filesystem::path dir;
};

}  // namespace viradaz::fixtures
