// The C interface against the C++ layers it wraps: every refusal of the
// validator reaches the caller word for word with its offset, and the
// samples are those of the offline render behind `ktz render`, in floats
// and in 16 bits. (tests/capi/test_capi.c tests the interface from C.)
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "player/file_name.h"
#include "player/module.h"
#include "player/offline_render.h"
#include "tests/fixtures.h"
#include "tests/golden_songs.h"
#include "viradaz/viradaz.h"

using namespace viradaz;

namespace {

// What the interface says of an image, next to what the validator says.
void expectSameVerdict(const std::vector<uint8_t>& image, const std::string& what) {
    const ModuleCheck check = validateModule(image.data(), image.size());
    vz_module* module = nullptr;
    vz_error error{};
    const vz_status status = vz_module_load_memory(image.data(), image.size(), &module, &error);
    if (check.ok) {
        EXPECT_EQ(status, VZ_OK) << what << ": " << error.message;
        EXPECT_NE(module, nullptr) << what;
    } else {
        EXPECT_EQ(status, VZ_ERROR_INVALID_MODULE) << what;
        EXPECT_EQ(module, nullptr) << what;
        EXPECT_EQ(std::string(error.message), check.reason) << what;
        EXPECT_EQ(error.offset, check.offset) << what;
    }
    vz_module_free(module);
}

// Every shorter image, and every byte set to 0x00 and to 0xFF in turn, give
// the validator's many reasons (counts past the end, too large time
// divisions and tempos, ticks and gaps beyond 32 bits, short GlobalParams
// blocks, missing patches): the caller gets each one as it stands.
TEST(CInterface, EveryRefusalReachesTheCaller) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    int refused = 0;
    for (size_t size = 1; size < image.size(); ++size) {
        const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(size));
        expectSameVerdict(cut, std::to_string(size) + " bytes");
    }
    for (size_t at = 0; at < image.size(); ++at) {
        for (uint8_t value : {0x00, 0xFF}) {
            std::vector<uint8_t> damaged = image;
            damaged[at] = value;
            refused += validateModule(damaged.data(), damaged.size()).ok ? 0 : 1;
            expectSameVerdict(damaged,
                              "byte " + std::to_string(at) + " = " + std::to_string(value));
        }
    }
    EXPECT_GT(refused, 0);
}

// The samples of a seeded player are those of renderOffline with the seed
// (what `ktz render --seed` writes): the floats, and the 16-bit samples of
// its 16-bit output.
TEST(CInterface, RendersAsKtzRender) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    constexpr uint64_t kLength = 3 * 44100;
    constexpr uint32_t kSeed = 99;
    OfflineRenderOptions options;
    options.lengthSamples = kLength;
    options.seed = kSeed;
    auto engine = std::make_unique<SynthEngine>();
    std::vector<float> expectedFloats;
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* samples, uint32_t count) {
                      expectedFloats.insert(expectedFloats.end(), samples, samples + 2 * count);
                      return true;
                  });
    const std::vector<int16_t> expectedPcm =
        renderOfflinePcm16(image.data(), image.size(), *engine, options);
    ASSERT_EQ(expectedPcm.size(), 2 * kLength);

    vz_module* module = nullptr;
    ASSERT_EQ(vz_module_load_memory(image.data(), image.size(), &module, nullptr), VZ_OK);
    vz_player_options config;
    vz_player_options_init(&config);
    config.seed_mode = VZ_SEED_FIXED;
    config.seed = kSeed;
    vz_player* player = nullptr;
    ASSERT_EQ(vz_player_open(module, &config, &player, nullptr), VZ_OK);
    vz_module_free(module);

    std::vector<float> floats(2 * kLength);
    ASSERT_EQ(vz_render_float(player, floats.data(), kLength, kLength), VZ_OK);
    EXPECT_TRUE(floats == expectedFloats);
    ASSERT_EQ(vz_seek(player, 0), VZ_OK);
    std::vector<int16_t> pcm(2 * kLength);
    ASSERT_EQ(vz_render_int16(player, pcm.data(), kLength, kLength), VZ_OK);
    EXPECT_TRUE(pcm == expectedPcm);
    vz_player_close(player);
}

// Paths are UTF-8 on every system: on Windows too a name beyond the code
// page opens (the file is made there by its UTF-16 name).
TEST(CInterface, PathsAreUtf8) {
    const std::vector<uint8_t> image = fixtures::oneNoteModule();
    const std::string name = "\xCE\xB1\xCE\xB2-\xE6\x9B\xB2-vz.ktz";  // αβ-曲-vz.ktz
#if defined(_WIN32)
    FILE* f = _wfopen(L"\u03B1\u03B2-\u66F2-vz.ktz", L"wb");
#else
    FILE* f = std::fopen(name.c_str(), "wb");
#endif
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
    vz_module* module = nullptr;
    vz_error error{};
    EXPECT_EQ(vz_module_load_file(name.c_str(), &module, &error), VZ_OK) << error.message;
    vz_module_free(module);
    EXPECT_EQ(vz_module_load_file((name + "x").c_str(), &module, &error), VZ_ERROR_CANNOT_OPEN);
    EXPECT_EQ(std::string(error.message).rfind(name + "x: ", 0), 0u) << error.message;
#if defined(_WIN32)
    _wremove(L"\u03B1\u03B2-\u66F2-vz.ktz");
#else
    std::remove(name.c_str());
#endif
}

// More names: on Windows the file is opened by its UTF-16 name, whatever the
// program's code page (this one keeps the ANSI one): a name in that code
// page, one beyond 16 bits, in a folder beyond ASCII, and a refusal names the
// file as it was given; a name that is not UTF-8 is the code page's.
TEST(CInterface, FileNamesAreUtf8) {
    namespace fs = std::filesystem;
    const fs::path dir = pathOf(testing::TempDir()) / pathOf("viradaz_名前");
    fs::create_directories(dir);
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    auto write = [&](const fs::path& p) {
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    };
    auto loads = [](const std::string& path) {
        vz_module* module = nullptr;
        vz_error error{};
        const vz_status status = vz_module_load_file(path.c_str(), &module, &error);
        vz_module_free(module);
        return status == VZ_OK ? std::string("ok") : std::string(error.message);
    };
    for (const char* name : {"é-ü.ktz", "🎵 tune.ktz"}) {
        const fs::path p = dir / pathOf(name);
        write(p);
        const std::string path = p.string();  // UTF-8
        EXPECT_EQ(loads(path), "ok") << name;
        EXPECT_EQ(loads(path + "ø"), path + "ø: cannot open the file: No such file or directory");
    }
#if defined(_WIN32)
    // A name that is not UTF-8 is read in the ANSI code page, where it is one
    // (é in most of them; tested only where it is not also UTF-8).
    const fs::path inAnsi = pathOf(testing::TempDir()) / L"viradaz_\u00e9t\u00e9.ktz";
    char ansi[MAX_PATH] = {};
    BOOL lost = FALSE;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, inAnsi.c_str(), -1, ansi, sizeof ansi,
                            nullptr, &lost) > 0 &&
        !lost && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ansi, -1, nullptr, 0) == 0) {
        write(inAnsi);
        EXPECT_EQ(loads(ansi), "ok");
        fs::remove(inAnsi);
    }
#endif
    fs::remove_all(dir);
}

}  // namespace
