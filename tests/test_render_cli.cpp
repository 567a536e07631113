// `ktz render` and `ktz dump` as a user runs them: output names and formats,
// refusals, existing files, and agreement with the library's own render.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "player/offline_render.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;
namespace fs = std::filesystem;

namespace {

struct CliResult {
    int status;
    std::string out, err;
};

class RenderCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "ktz-render-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    std::string readFile(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    CliResult ktz(const std::string& args) const {
        const std::string cmd = "cd '" + dir.string() + "' && '" VIRADAZ_BINARY_DIR "/ktz' " +
                                args + " >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile("out.txt"), readFile("err.txt")};
    }

    fs::path dir;
};

std::vector<uint8_t> song(uint8_t key) {
    ModuleData d = makeModuleData();
    addNote(d, 0, 0, key, 100, 24);
    addNote(d, 1, 12, static_cast<uint8_t>(key + 7), 80, 24);
    return makeModule(d);
}

std::vector<int16_t> readPcm(const std::string& file, int* format = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    if (format) *format = info.format;
    std::vector<int16_t> pcm(static_cast<size_t>(info.frames) * 2);
    sf_readf_short(f, pcm.data(), info.frames);
    sf_close(f);
    return pcm;
}

TEST_F(RenderCli, WritesWhatTheLibraryRenders) {
    writeFile("a.ktz", song(60));
    CliResult r = ktz("render a.ktz --seed 9");
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary goes to standard error; standard output stays for data.
    EXPECT_NE(r.err.find("a.wav: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("real time"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    int format = 0;
    const std::vector<int16_t> pcm = readPcm(path("a.wav"), &format);
    EXPECT_EQ(format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    const std::vector<uint8_t> image = song(60);
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = 9;
    EXPECT_EQ(pcm, renderOfflinePcm16(image.data(), image.size(), *engine, options));

    // Another request size and a second run give the same file, byte for byte.
    ASSERT_EQ(ktz("render a.ktz --seed 9 --chunk 8 -o b.wav").status, 0);
    ASSERT_EQ(ktz("render a.ktz --seed 9 --chunk 16376 -o c.wav").status, 0);
    EXPECT_EQ(readFile("b.wav"), readFile("a.wav"));
    EXPECT_EQ(readFile("c.wav"), readFile("a.wav"));

    // --seconds sets the exact length.
    ASSERT_EQ(ktz("render a.ktz --seconds 0.5 -o half.wav").status, 0);
    EXPECT_EQ(readPcm(path("half.wav")).size(), 2u * 22050u);
}

TEST_F(RenderCli, FormatsAndNames) {
    writeFile("a.ktz", song(60));
    ASSERT_EQ(ktz("render a.ktz --seed 5").status, 0);
    const std::vector<int16_t> wav = readPcm(path("a.wav"));
    ASSERT_EQ(ktz("render a.ktz --seed 5 --format flac").status, 0);
    EXPECT_EQ(readFile("a.flac").substr(0, 4), "fLaC");
    EXPECT_EQ(readPcm(path("a.flac")), wav);
    ASSERT_EQ(ktz("render a.ktz --seed 5 -o x.flac").status, 0);
    EXPECT_EQ(readFile("x.flac").substr(0, 4), "fLaC");

    // --float: the engine's floats as they are.
    ASSERT_EQ(ktz("render a.ktz --seed 5 --float -o f.wav").status, 0);
    SF_INFO info{};
    SNDFILE* f = sf_open(path("f.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<float> got(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(f, got.data(), info.frames);
    sf_close(f);
    const std::vector<uint8_t> image = song(60);
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = 5;
    std::vector<float> expected;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* x, uint32_t n) {
        expected.insert(expected.end(), x, x + 2 * static_cast<size_t>(n));
        return true;
    });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), wav.size());

    EXPECT_NE(ktz("render a.ktz --float --format flac").status, 0);
    for (const char* bad : {"--chunk 0", "--seconds nan", "--tail -1", "--seed -1"})
        EXPECT_NE(ktz(std::string("render a.ktz --force ") + bad).status, 0) << bad;
}

TEST_F(RenderCli, ExistingOutputsAndRefusedModules) {
    writeFile("a.ktz", song(60));
    writeFile("b.ktz", song(64));
    writeFile("bad.ktz", {1, 0, 0, 0, 0, 0, 0, 0, 9});
    writeFile("b.wav", {'k', 'e', 'e', 'p'});

    // Several inputs render in parallel; a refused module and an existing
    // output fail alone.
    CliResult r = ktz("render --jobs 2 a.ktz bad.ktz b.ktz");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.ktz: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.wav: already exists"), std::string::npos) << r.err;
    EXPECT_FALSE(readPcm(path("a.wav")).empty());
    EXPECT_EQ(readFile("b.wav"), "keep");
    EXPECT_FALSE(fs::exists(path("bad.wav")));

    ASSERT_EQ(ktz("render --force b.ktz").status, 0);
    EXPECT_FALSE(readPcm(path("b.wav")).empty());

    // -o names one output only; nothing is written.
    EXPECT_EQ(ktz("render a.ktz b.ktz -o both.wav").status, 2);
    EXPECT_FALSE(fs::exists(path("both.wav")));

    // No temporary files are left behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(RenderCli, DumpListsEventsAtTheirSamples) {
    ModuleData d = makeModuleData();
    d.tempos = {{0, 250000}};
    d.channels[2].notes = {{0, 60, 100}, {96, 60, 0}};
    d.channels[2].programs = {{0, 0}};
    d.channels[2].controllers[6] = {{48, 99}};
    writeFile("d.ktz", makeModule(d));
    CliResult r = ktz("dump d.ktz");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header;
    std::getline(lines, header);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) {
        std::istringstream words(l);
        std::string w, joined;
        while (words >> w) joined += (joined.empty() ? "" : " ") + w;
        got.push_back(joined);
    }
    // Channels are shown 1..16, as songs number them. 250000 us per quarter at division 96: 48
    // ticks are 5512.5 samples, rounded down gap by gap.
    const std::vector<std::string> expected = {
        "0 0 - tempo 250000 us/quarter, 4/4 8",
        "0 0 3 program 0",
        "0 0 3 note 60 100",
        "5512 48 3 controller 7 99",
        "11024 96 3 note-off 60 0",
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ktz("dump missing.ktz").status, 1);
}

}  // namespace
