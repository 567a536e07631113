// Golden renders: each tiny song of tests/golden_songs.h is rendered offline
// with fixed seeds and hashed over the bits of its float output. The hashes
// in tests/data/golden_renders.txt pin the output of every unit and variant
// on every kernel path (the reference path, four lanes, and eight lanes
// where the processor has them), and since the suite runs in the optimised
// and in the sanitizer build, they also prove that both builds compute the
// same bits.
//
// After an intended change of the sound, regenerate the file with
//   VIRADAZ_UPDATE_GOLDEN=1 viradaz_tests --gtest_filter='GoldenRender.*'
// and review the diff. VIRADAZ_WRITE_SEEDS=DIR writes the songs as modules
// into DIR (seeds for the fuzz targets).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/offline_render.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kGoldenSeed = 0x5EED1234u;
const char* const kGoldenFile = VIRADAZ_SOURCE_DIR "/tests/data/golden_renders.txt";

// FNV-1a, 64 bits, over the bit patterns of the floats, low byte first.
uint64_t hashFloats(const std::vector<float>& samples) {
    uint64_t h = 14695981039346656037ull;
    for (float f : samples) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int b = 0; b < 4; ++b) {
            h ^= (bits >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// The kernel paths this build and processor run, the reference path first.
std::vector<KernelPath> kernelPaths() {
    std::vector<KernelPath> paths = {KernelPath::reference, KernelPath::wide4};
    if (wide8Available()) paths.push_back(KernelPath::wide8);
    return paths;
}

const char* pathName(KernelPath path) {
    return path == KernelPath::wide8 ? "wide8" : path == KernelPath::wide4 ? "wide4" : "reference";
}

std::vector<float> renderSong(const std::vector<uint8_t>& image, uint32_t samples,
                              KernelPath path) {
    auto engine = std::make_unique<SynthEngine>();
    engine->kernelPath = path;
    OfflineRenderOptions options;
    options.lengthSamples = samples;
    options.seed = kGoldenSeed;
    options.chunk = 1000;  // not a multiple of the frame, so blocks split inside frames
    std::vector<float> out;
    out.reserve(2 * static_cast<size_t>(samples));
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* s, uint32_t count) {
                      out.insert(out.end(), s, s + 2 * static_cast<size_t>(count));
                      return true;
                  });
    return out;
}

std::map<std::string, std::string> readGolden() {
    std::map<std::string, std::string> golden;
    std::ifstream in(kGoldenFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, hash;
        if (fields >> name >> hash) golden[name] = hash;
    }
    return golden;
}

std::string hex(uint64_t h) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, h);
    return text;
}

TEST(GoldenRender, EverySongMatchesItsPinnedHash) {
    const std::vector<golden::GoldenSong> songs = golden::goldenSongs();
    const bool update = std::getenv("VIRADAZ_UPDATE_GOLDEN") != nullptr;
    const char* seedDir = std::getenv("VIRADAZ_WRITE_SEEDS");
    const std::map<std::string, std::string> expected = readGolden();

    std::ostringstream rewritten;
    rewritten << "# Hashes of the golden renders (FNV-1a 64 over the output floats).\n"
                 "# Regenerate: VIRADAZ_UPDATE_GOLDEN=1 viradaz_tests "
                 "--gtest_filter='GoldenRender.*'\n";
    std::map<std::string, std::string> seen;  // hash -> song
    int mismatches = 0;
    for (const golden::GoldenSong& song : songs) {
        SCOPED_TRACE(song.name);
        const std::vector<uint8_t> image = fixtures::makeModule(song.build());
        ASSERT_TRUE(validateModule(image.data(), image.size()).ok);
        if (seedDir) {
            std::ofstream(std::string(seedDir) + "/" + song.name + ".ktz", std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()),
                       static_cast<std::streamsize>(image.size()));
        }
        std::string hash;
        for (const KernelPath path : kernelPaths()) {
            SCOPED_TRACE(pathName(path));
            const std::vector<float> out = renderSong(image, song.samples, path);
            ASSERT_EQ(out.size(), 2 * static_cast<size_t>(song.samples));
            const std::string pathHash = hex(hashFloats(out));
            if (!hash.empty()) {
                // Every path renders the bits of the reference path.
                EXPECT_EQ(pathHash, hash) << song.name << " on " << pathName(path);
                if (pathHash != hash) ++mismatches;
                continue;
            }
            hash = pathHash;
            // A song must exercise what it is named after: none but osc_off
            // is silent, and no two render alike.
            bool sounding = false;
            for (float f : out) sounding = sounding || f != 0.0f;
            EXPECT_EQ(sounding, song.name != "osc_off");
        }
        const auto [twin, fresh] = seen.emplace(hash, song.name);
        EXPECT_TRUE(fresh) << "renders exactly like " << twin->second;
        rewritten << song.name << ' ' << hash << '\n';
        if (update) continue;
        const auto it = expected.find(song.name);
        if (it == expected.end()) {
            ADD_FAILURE() << "no pinned hash for " << song.name;
            ++mismatches;
        } else if (it->second != hash) {
            ADD_FAILURE() << song.name << ": rendered " << hash << ", pinned " << it->second;
            ++mismatches;
        }
    }
    if (update && mismatches == 0) {
        std::ofstream(kGoldenFile) << rewritten.str();
        std::printf("rewrote %s\n", kGoldenFile);
    } else if (mismatches > 0) {
        ADD_FAILURE() << mismatches << " golden render(s) differ from " << kGoldenFile
                      << ". If the change of sound is intended, regenerate with\n"
                         "  VIRADAZ_UPDATE_GOLDEN=1 viradaz_tests --gtest_filter='GoldenRender.*'";
    }
}

}  // namespace
