// Songs make no NaN. Processors differ in the NaN an invalid operation
// gives (x86 a negative one, ARM a positive one), also in WebAssembly, where
// the browser's machine decides; the engine tests sign bits in places
// (parameter limits, the clip distortion), so a song whose render made a NaN
// could sound different in a browser on another processor. These tests
// render the example songs and the golden songs with the invalid-operation
// exception unmasked inside the engine and count the blocks in which one
// happened: there must be none.
//
// x86-64 Linux only (the exception is the SSE one); not under the
// sanitizers, whose runtime owns the signal.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <signal.h>
#include <ucontext.h>
#include <xmmintrin.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/offline_render.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kInvalidMask = 0x0080;  // MXCSR IM
constexpr uint32_t kFlags = 0x003F;        // MXCSR exception flags

volatile sig_atomic_t invalidBlocks = 0;

// An invalid operation trapped: count it and mask the exception, so that
// the instruction runs again and gives its NaN; the next block unmasks it.
void onInvalid(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    uc->uc_mcontext.fpregs->mxcsr |= kInvalidMask;
    invalidBlocks = invalidBlocks + 1;
}

// Before each block, inside the engine's numeric mode: trap on invalid.
void unmaskInvalid(void*, uint32_t) {
    _mm_setcsr(_mm_getcsr() & ~(kInvalidMask | kFlags));
}

class NoNan : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_sigaction = onInvalid;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGFPE, &action, &previous_), 0);
    }
    void TearDown() override { sigaction(SIGFPE, &previous_, nullptr); }

    // Blocks of the render of `image` (`samples` long) with an invalid operation.
    static int invalidBlocksOf(const std::vector<uint8_t>& image, uint64_t samples) {
        auto engine = std::make_unique<SynthEngine>();
        engine->probe.onBlock = unmaskInvalid;
        OfflineRenderOptions options;
        options.lengthSamples = samples;
        options.seed = 0;
        invalidBlocks = 0;
        renderOffline(image.data(), image.size(), *engine, options,
                      [](const float*, uint32_t) { return true; });
        return invalidBlocks;
    }

    struct sigaction previous_ {};
};

TEST_F(NoNan, TheTrapSeesAnInvalidOperation) {
    // The probe is only called inside render; one NaN made there counts.
    auto engine = std::make_unique<SynthEngine>();
    engine->probe.onBlock = [](void*, uint32_t) {
        unmaskInvalid(nullptr, 0);
        volatile float zero = 0.0f;
        volatile float nan = zero / zero;
        (void)nan;
    };
    const std::vector<uint8_t> image = fixtures::makeModule(golden::goldenSongs().front().build());
    OfflineRenderOptions options;
    options.lengthSamples = 256;
    invalidBlocks = 0;
    renderOffline(image.data(), image.size(), *engine, options,
                  [](const float*, uint32_t) { return true; });
    EXPECT_GE(invalidBlocks, 1);
}

TEST_F(NoNan, GoldenSongsMakeNone) {
    for (const golden::GoldenSong& song : golden::goldenSongs()) {
        const std::vector<uint8_t> image = fixtures::makeModule(song.build());
        EXPECT_EQ(invalidBlocksOf(image, 4 * uint64_t{song.samples}), 0) << song.name;
    }
}

TEST_F(NoNan, ExampleSongsMakeNone) {
    int songs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VIRADAZ_BINARY_DIR "/examples")) {
        if (entry.path().extension() != ".ktz") continue;
        std::vector<uint8_t> image;
        ASSERT_TRUE(loadModuleFile(entry.path().string(), image).ok()) << entry.path();
        EXPECT_EQ(invalidBlocksOf(image, 90 * uint64_t{kSampleRate}), 0) << entry.path();
        ++songs;
    }
    EXPECT_GE(songs, 2);
}

}  // namespace
#endif
