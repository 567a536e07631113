// `ktz render` and `ktz dump` as a user runs them: output names and formats,
// refusals, existing files, and agreement with the library's own render.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/inspect.h"
#include "engine/synth_engine.h"
#include "ktz/sound_file.h"
#include "player/offline_render.h"
#include "tests/cli_fixture.h"
#include "tests/fixtures.h"

using namespace viradaz;
using namespace viradaz::fixtures;
namespace fs = std::filesystem;

namespace {

class RenderCli : public CliTest {};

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

// The song's length is one figure: what info gives is what render writes
// without --seconds, for the example songs and for random modules.
TEST_F(RenderCli, InfoAndRenderAgreeOnTheLength) {
    std::vector<std::string> files = {VIRADAZ_BINARY_DIR "/examples/flagship.ktz",
                                      VIRADAZ_BINARY_DIR "/examples/small-hours.ktz"};
    std::mt19937 random(26);
    for (int k = 0; k < 4; ++k) {
        ModuleData d = makeModuleData();
        for (int n = 0; n < 12; ++n)
            addNote(d, static_cast<int>(random() % 3), random() % 400,
                    static_cast<uint8_t>(36 + random() % 48),
                    static_cast<uint8_t>(1 + random() % 127), 1 + random() % 200);
        files.push_back(path("random" + std::to_string(k) + ".ktz"));
        writeFile("random" + std::to_string(k) + ".ktz", makeModule(d));
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        CliResult r = ktz("info --json '" + file + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find("\"lengthSamples\": ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const uint64_t length = std::stoull(r.out.substr(at + 17));
        r = ktz("render -f -q '" + file + "' -o x.raw");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(path("x.raw")), 4 * length);
    }
}

// A song that clips: build warns, render counts the samples the 16-bit
// file holds at the limit and names where clipping begins, and --gain
// takes it away.
TEST_F(RenderCli, ClippingIsReported) {
    writeFile("loud.song.json", std::string(R"({"ticksPerQuarter": 96, "banks": [")") +
                                    VIRADAZ_SOURCE_DIR +
                                    R"(/examples/bank.json"], "channels": [
      {"channel": 1, "patch": "Struck Piano", "notes": [[0, "C3", 2, 127], [0, "E3", 2, 127],
        [0, "G3", 2, 127], [0, "C4", 2, 127]]},
      {"channel": 2, "patch": "Struck Piano", "notes": [[0, "C2", 2, 127], [0, "G2", 2, 127],
        [0, "E4", 2, 127], [0, "G4", 2, 127]]}]})");
    CliResult r = ktz("build loud.song.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("loud.song.json: warning: the song clips: peak +"), std::string::npos)
        << r.err;
    r = ktz("render loud.ktz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> pcm = readPcm(path("loud.wav"));
    uint64_t atLimit = 0, first = 0;
    for (size_t i = 0; i < pcm.size(); i += 2) {
        if (std::abs(pcm[i]) != 32600 && std::abs(pcm[i + 1]) != 32600) continue;
        if (atLimit++ == 0) first = i / 2;
    }
    ASSERT_GT(atLimit, 0u);
    EXPECT_NE(r.err.find(", " + std::to_string(atLimit) + " samples clipped (first at " +
                         authoring::formatDuration(first) + ")"),
              std::string::npos)
        << r.err;
    r = ktz("render -f --gain -12 loud.ktz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("peak -"), std::string::npos) << r.err;
}

// WAV whose data will pass 4 GiB is written as RF64: seen in the header of
// the temporary file of a render of almost seven hours (stopped at once),
// and not in that of a short one; a pipe keeps its unknown-length header.
TEST_F(RenderCli, LongWavIsRf64) {
    writeFile("quiet.ktz", makeModule(makeModuleData()));
    struct Case {
        const char* seconds;
        const char* tag;
    } cases[] = {{"25000", "RF64"}, {"12000", "RIFF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const pid_t pid = spawnKtz({"render", "-q", path("quiet.ktz"), "-o", path("quiet.wav"),
                                    "--seconds", c.seconds, "--force"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForTemporaryFile());
        std::string header;
        for (int i = 0; i < 400 && header.size() < 4; ++i) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string()[0] == '.') {
                    std::ifstream f(e.path(), std::ios::binary);
                    header.assign(4, '\0');
                    if (!f.read(header.data(), 4)) header.clear();
                }
            usleep(10000);
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(header, c.tag);
    }
    EXPECT_EQ(ktz::wavNeedsRf64(std::nullopt, false), true) << "a length not known";
    EXPECT_EQ(ktz::wavNeedsRf64(1073741567, false), false);
    EXPECT_EQ(ktz::wavNeedsRf64(1073741568, false), true);
    EXPECT_EQ(ktz::wavNeedsRf64(536870783, true), false);
    EXPECT_EQ(ktz::wavNeedsRf64(536870784, true), true);
    const CliResult r =
        shell("\"$KTZ\" render -q --seconds 0.1 quiet.ktz -o - | head -c 8 | od -An -tx1");
    EXPECT_EQ(r.out, " 52 49 46 46 ff ff ff ff\n") << "RIFF of unknown length";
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

// Every format: what the extension names, and the same bytes every time,
// since the default seed is fixed and no time stamp or random serial
// number goes into a file.
TEST_F(RenderCli, EveryFormatGivesTheSameFileEveryTime) {
    // Noise on osc1 makes the seed audible.
    VoiceBytes noisy = simpleVoice();
    noisy[kOsc1 + 0] = 4;
    ModuleData d = makeModuleData({makePatch(noisy, simpleChannel())});
    addNote(d, 0, 0, 60, 100, 48);
    writeFile("n.ktz", makeModule(d));
    const std::vector<int16_t> pcm = [&] {
        EXPECT_EQ(ktz("render n.ktz --seed 0 -o ref.wav").status, 0);
        return readPcm(path("ref.wav"));
    }();
    ASSERT_FALSE(pcm.empty());

    struct Case {
        const char* output;
        const char* options;
        const char* magic;  // the file's first bytes
        int format;         // as libsndfile reads it back; 0: raw
        int rate;
    };
    const Case cases[] = {
        {"a.wav", "", "RIFF", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},
        {"b.wav", "--float", "RIFF", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100},
        {"c.flac", "", "fLaC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
        {"d.ogg", "", "OggS", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
        {"e.opus", "", "OggS", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
        {"f.mp3", "", "", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
        {"g.raw", "", "", 0, 44100},
        {"h", "--format flac", "fLaC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        if (c.format != 0) {
            SF_INFO probe{};
            probe.samplerate = c.rate;
            probe.channels = 2;
            probe.format = c.format;
            if (!sf_format_check(&probe)) {
                EXPECT_EQ(ktz(std::string("render n.ktz -o ") + c.output).status, 1);
                continue;  // this libsndfile cannot write it, and ktz says so
            }
        }
        const std::string options = std::string(" ") + c.options;
        CliResult r = ktz(std::string("render n.ktz -o ") + c.output + options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string first = readFile(c.output);
        r = ktz(std::string("render n.ktz --force -o ") + c.output + options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(c.output), first);
        EXPECT_EQ(first.substr(0, std::string(c.magic).size()), c.magic);
        if (c.format == 0) {
            EXPECT_EQ(first.size(), 2 * pcm.size());
            continue;
        }
        SF_INFO info{};
        SNDFILE* f = sf_open(path(c.output).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
        EXPECT_EQ(info.samplerate, c.rate);
        // The lossless formats hold exactly the render's samples.
        if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV ||
            (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
            EXPECT_EQ(static_cast<size_t>(info.frames), pcm.size() / 2);
        }
    }
    EXPECT_EQ(readPcm(path("a.wav")), pcm);
    EXPECT_EQ(readPcm(path("c.flac")), pcm);

    // The quality moves the size; --seed random moves the noise.
    ASSERT_EQ(ktz("render n.ktz --quality 1 -o low.ogg").status, 0);
    ASSERT_EQ(ktz("render n.ktz --quality 9 -o high.ogg").status, 0);
    EXPECT_LT(readFile("low.ogg").size(), readFile("high.ogg").size());
    ASSERT_EQ(ktz("render n.ktz --seed random -o r1.wav").status, 0);
    ASSERT_EQ(ktz("render n.ktz --seed random -o r2.wav").status, 0);
    EXPECT_NE(readPcm(path("r1.wav")), readPcm(path("r2.wav")));
}

// To a pipe: a WAV header whose sizes say "unknown length", then the same
// samples as the file; or the samples alone.
TEST_F(RenderCli, StreamsToStandardOutput) {
    writeFile("a.ktz", song(60));
    ASSERT_EQ(ktz("render a.ktz -o a.wav").status, 0);
    const std::string file = readFile("a.wav");
    for (const char* options : {"", "--float"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(ktz(std::string("render a.ktz -o file.wav --force ") + options).status, 0);
        const std::string whole = readFile("file.wav");
        const CliResult r = ktz(std::string("render a.ktz -o - ") + options);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t header = std::string(options).empty() ? 44 : 46;
        ASSERT_GT(r.out.size(), header);
        EXPECT_EQ(r.out.substr(0, 4), "RIFF");
        EXPECT_EQ(r.out.substr(4, 4), std::string(4, '\xFF'));
        EXPECT_EQ(r.out.substr(header - 8, 8), "data" + std::string(4, '\xFF'));
        const size_t samples = r.out.size() - header;
        EXPECT_EQ(r.out.substr(header), whole.substr(whole.size() - samples));
    }
    const CliResult raw = ktz("render a.ktz -o - --format raw");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, file.substr(44));
    const CliResult flac = ktz("render a.ktz -o - --format flac");
    EXPECT_EQ(flac.status, 1);
    EXPECT_EQ(flac.err,
              "standard output: flac needs a seekable file; a pipe or a device takes wav or raw\n");
}

TEST_F(RenderCli, ExistingOutputsAndRefusedModules) {
    writeFile("a.ktz", song(60));
    writeFile("b.ktz", song(64));
    writeFile("bad.ktz", std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 9});
    writeFile("b.wav", std::string("keep"));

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
