// Rendering and MIDI handling allocate nothing. Allocations are counted while
// a test has switched counting on. In a build with AddressSanitizer the
// sanitizer's allocation hook counts them (every malloc and every new), so its
// own new and delete, with their mismatch checks, stay in place; otherwise
// this file replaces the global operator new and delete for the whole test
// binary, and the replacements only count and pass on to malloc and free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/synth_engine.h"
#include "live/live_session.h"
#include "player/module.h"
#include "player/module_player.h"
#include "player/seek.h"
#include "tests/golden_songs.h"
#include "viradaz/viradaz.h"

#if defined(__SANITIZE_ADDRESS__)
#define VIRADAZ_COUNT_WITH_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIRADAZ_COUNT_WITH_HOOK 1
#endif
#endif

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

}  // namespace

#ifdef VIRADAZ_COUNT_WITH_HOOK

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

namespace {

void onAllocation(const volatile void*, size_t) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
}
void onFree(const volatile void*) {}
const int kHookInstalled = __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree);

}  // namespace

#else

// GCC, seeing a vector's memory from the replaced operator new (malloc)
// handed to the replaced operator delete (free) through inlining, takes the
// pair for a mismatch; they are each other's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

void* allocate(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;
#if defined(_WIN32)
    return _aligned_malloc(rounded == 0 ? a : rounded, a);  // the C library has no aligned_alloc
#else
    return std::aligned_alloc(a, rounded == 0 ? a : rounded);
#endif
}

void freeAligned(void* p) {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocateAligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateAligned(size, align);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    freeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    freeAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    freeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    freeAligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    freeAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    freeAligned(p);
}

#endif

namespace {

using namespace viradaz;

// Counts the allocations made while it lives.
struct AllocationCount {
    AllocationCount() {
        gAllocations.store(0);
        gCounting.store(true);
    }
    ~AllocationCount() { gCounting.store(false); }
    uint64_t count() const { return gAllocations.load(); }
};

TEST(NoAllocation, TheCounterSeesAllocations) {
#ifdef VIRADAZ_COUNT_WITH_HOOK
    ASSERT_NE(kHookInstalled, 0);
#endif
    AllocationCount counted;
    void* volatile p = ::operator new(16);
    ::operator delete(p);
    std::vector<int> v(100);
    v[99] = 1;
    EXPECT_EQ(counted.count(), 2u);
}

// The busy song (four channels, every effect, program changes, controllers,
// modulation from every source) through the player's render pump, in request
// sizes from 1 to the output's largest, until well past its end.
TEST(NoAllocation, PlayerRenderPump) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    ASSERT_TRUE(validateModule(image.data(), image.size()).ok);
    auto engine = std::make_unique<SynthEngine>();
    engine->seeds = SeedSource{true, 7};
    auto player = std::make_unique<ModulePlayer>();
    open(*player, image.data(), image.size(), engine.get());
    play(*player);
    std::vector<float> buffer(2 * 16376);
    const uint32_t sizes[] = {1, 7, 255, 256, 257, 1000, 1411, 16376};

    uint64_t allocations = 0;
    uint32_t rendered = 0;
    {
        AllocationCount counted;
        for (uint32_t i = 0; rendered < 3 * 44100; ++i) {
            const uint32_t n = sizes[i % std::size(sizes)];
            renderAudio(player.get(), buffer.data(), n);
            rendered += n;
        }
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(player->playing.load(), 0u) << "the song should have ended within the render";
    bool sounding = false;
    for (float f : buffer) sounding = sounding || f != 0.0f;
    EXPECT_TRUE(sounding);
}

// A playback with exact seeking: snapshots taken while rendering, seeks back,
// forward within and past what was rendered, requested seeks, prepare with the
// second engine, and a store small enough to be thinned out.
TEST(NoAllocation, PlaybackRenderSeekAndPrepare) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    PlaybackConfig config;
    config.seed = 3;
    config.snapshotInterval = 512;
    config.snapshotMemory = 0;  // the least: the store fills and thins
    config.prepareEngine = true;
    Playback playback;
    ASSERT_TRUE(open(playback, image.data(), image.size(), config));
    std::vector<float> buffer(2 * 16376);
    const uint32_t sizes[] = {1, 255, 1411, 16376};
    const uint64_t seeks[] = {5000, 100, 90000, 60000, 0, 130000};

    uint64_t allocations = 0;
    {
        AllocationCount counted;
        for (uint32_t i = 0; i < 24; ++i) {
            render(playback, buffer.data(), sizes[i % std::size(sizes)]);
            if (i % 4 == 3) seek(playback, seeks[i / 4]);
        }
        requestSeek(playback, 7000);
        render(playback, buffer.data(), 1000);
        prepare(playback, 200000);
        seek(playback, 190000);
        render(playback, buffer.data(), 1000);
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(playback.interval, 512u) << "the store should have been thinned";
}

// The C interface: float and 16-bit renders in many sizes, seeks back and
// forward, restarts with every seed mode, the summaries and refused calls.
TEST(NoAllocation, CInterfaceRenderSeekRestart) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    vz_module* module = nullptr;
    ASSERT_EQ(vz_module_load_memory(image.data(), image.size(), &module, nullptr), VZ_OK);
    vz_player_options options;
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FIXED;
    options.snapshot_interval = 512;
    options.snapshot_memory = 0;  // the least: the store fills and thins
    vz_player* player = nullptr;
    ASSERT_EQ(vz_player_open(module, &options, &player, nullptr), VZ_OK);
    std::vector<float> floats(2 * 16376);
    std::vector<int16_t> pcm(2 * 16376);
    const uint32_t sizes[] = {1, 255, 1411, 16376};
    const uint64_t seeks[] = {5000, 100, 90000, 60000, 0, 130000};
    vz_stats stats{};
    vz_info info{};

    uint64_t allocations = 0;
    {
        AllocationCount counted;
        for (uint32_t i = 0; i < 24; ++i) {
            const uint32_t n = sizes[i % std::size(sizes)];
            if (i % 2 == 0)
                vz_render_float(player, floats.data(), n, n);
            else
                vz_render_int16(player, pcm.data(), n, n);
            if (i % 4 == 3) vz_seek(player, seeks[i / 4]);
        }
        vz_restart(player, VZ_SEED_KEEP, 0);
        vz_render_int16(player, pcm.data(), 16376, 16376);
        vz_restart(player, VZ_SEED_FREE, 0);
        vz_restart(player, VZ_SEED_FIXED, 5);
        vz_render_float(player, floats.data(), 1000, 1000);
        vz_render_float(player, floats.data(), 10, 11);  // refused: too small
        vz_render_int16(player, nullptr, 10, 10);        // refused: no buffer
        vz_seek(player, ~0ull);                          // refused: too far
        vz_player_stats(player, &stats, sizeof stats);
        vz_module_info(module, &info, sizeof info);
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(stats.position, 1000u);
    vz_player_close(player);
    vz_module_free(module);
}

// The C interface with the other options: 48000 Hz mono planar 16 bits, a
// loop and the end, channels muted and at another volume, the meters, the
// musical position, seeks (one past the end) and prepare slices (once the
// first has made the second engine).
TEST(NoAllocation, CInterfaceFormatsEndLoopChannelsAndPrepare) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    vz_module* module = nullptr;
    ASSERT_EQ(vz_module_load_memory(image.data(), image.size(), &module, nullptr), VZ_OK);
    vz_player_options options;
    vz_player_options_init(&options);
    options.sample_rate = 48000;
    options.channels = 1;
    options.layout = VZ_PLANAR;
    options.format = VZ_FORMAT_INT16;
    options.loop_count = 1;
    options.loop_start = 20000;
    options.loop_end = 60000;
    options.snapshot_interval = 4000;
    vz_player* player = nullptr;
    ASSERT_EQ(vz_player_open(module, &options, &player, nullptr), VZ_OK);
    int complete = 0;
    ASSERT_EQ(vz_prepare(player, 4096, 0.0, &complete), VZ_OK);
    std::vector<int16_t> pcm(16384);
    // Half of it prepared outside the count, so that the end is known by the
    // far seek; the rest in slices within.
    for (int i = 0; i < 20 && !complete; ++i) vz_prepare(player, 4096, 0.0, &complete);
    vz_levels levels{};
    vz_music music{};
    vz_stats stats{};
    size_t rendered = 0, total = 0;

    uint64_t allocations = 0;
    {
        AllocationCount counted;
        for (int i = 0; i < 40 && (i < 5 || rendered > 0); ++i) {
            if (i == 3) vz_set_mute(player, 1, 1);
            if (i == 5) vz_set_volume(player, 0, 0.5f);
            if (i == 7) vz_set_mute(player, VZ_ALL_CHANNELS, 0);
            if (i == 8) vz_set_volume(player, 0, 1.0f);
            vz_render(player, pcm.data(), pcm.size(), 4096, &rendered);
            total += rendered;
            vz_player_levels(player, &levels, sizeof levels);
            vz_music_position(player, &music, sizeof music);
            vz_prepare(player, 4096, 0.0, &complete);
        }
        while (!complete) vz_prepare(player, 4096, 0.0, &complete);
        vz_seek(player, 1000000000);  // past the end, now known
        vz_render(player, pcm.data(), pcm.size(), 100, &rendered);
        vz_seek(player, 30000);
        vz_render(player, pcm.data(), pcm.size(), 4096, &rendered);
        vz_player_stats(player, &stats, sizeof stats);
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(stats.loops_done, 1u);
    EXPECT_GT(total, 60000u + 40000u) << "the loop and then the song to its end";
    vz_player_close(player);
    vz_module_free(module);
}

// The engine driven directly with every kind of MIDI message: notes beyond
// the polyphony limit and the voice count, running status, all controllers,
// program changes, pitch bend, pressure and a system byte.
TEST(NoAllocation, EngineRenderAndMidi) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    Module module;
    buildIndex(module, image.data(), image.size());
    auto engine = std::make_unique<SynthEngine>();
    init(*engine, image.data() + module.patchMapStart);
    setGlobals(*engine, image.data() + module.globalParamsStart);
    std::vector<float> buffer(2 * 4096);

    const std::vector<std::vector<uint8_t>> batches = {
        {0xC0, 0, 0xC1, 1, 0xC2, 2, 0xFD},
        {0x90, 60, 100, 64, 90, 67, 80, 71, 70, 74, 60, 0xFD},       // beyond polyphony 4
        {0x91, 36, 120, 43, 110, 0x92, 50, 90, 0x93, 62, 70, 0xFD},  // other channels
        {0xB0, 1, 90, 2, 100, 3, 5, 4, 6, 5, 7, 6, 40, 7, 120, 0, 1, 8, 2, 0xFD},
        {0xE0, 0, 80, 0xD0, 30, 0xA0, 60, 10, 0xF8, 0xFD},
        {0x90, 48, 100, 50, 100, 52, 100, 53, 100, 55, 100, 57, 100, 59, 100, 0xFD},
        {0x80, 60, 0, 0x90, 64, 0, 0x81, 36, 0, 0xFD},
        {0xC0, 2, 0x90, 40, 127, 0xB1, 6, 127, 0xFD},
    };
    uint64_t allocations = 0;
    {
        AllocationCount counted;
        for (int round = 0; round < 3; ++round) {
            for (const std::vector<uint8_t>& batch : batches) {
                processMidi(*engine, batch.data());
                render(*engine, buffer.data(), 1 + 997 * static_cast<uint32_t>(round + 1) % 4096);
            }
        }
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
}

// The live path's audio thread: messages at offsets (notes, drums, program
// changes, controllers, pitch bends, the pedal), posted messages and patch
// selections, patch edits on silent and sounding channels and a bank
// handed over, in blocks of 1 to 8192 samples.
TEST(NoAllocation, LivePath) {
    authoring::Diagnostics diag;
    auto bank = authoring::builtinBank(diag);
    ASSERT_TRUE(bank);
    auto versions = std::make_shared<live::PatchVersions>();
    std::string error;
    const std::array<std::string, kChannels> none{};
    auto session = live::openLiveSession(
        live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), none, *versions, error),
        {}, versions);
    auto reloaded =
        live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), none, *versions, error);
    std::vector<uint8_t> edit = authoring::patchBytes(bank->patches[3]);
    edit[kFilter1 + 1] = 20;
    const uint32_t editVersion = versions->add(edit);
    const std::vector<std::vector<uint8_t>> messages = {
        {0x90, 60, 100, 64, 90},       {0x99, 36, 120, 42, 90, 38, 100},
        {0xC1, 40, 0x91, 50, 100},     {0xB0, 64, 127, 0x80, 60, 0, 0xB0, 1, 90, 7, 70, 11, 80},
        {0xE0, 0, 96, 0xE1, 0, 32},    {0xB0, 64, 0, 0x89, 36, 0, 0xD0, 20},
        {0xF8, 0x92, 72, 100, 76, 90}, {0x81, 50, 0, 0x80, 64, 0, 0x82, 72, 0, 76, 0},
    };
    std::vector<float> buffer(2 * 8192);
    const uint32_t sizes[] = {1, 7, 64, 128, 256, 257, 1000, 8192};
    uint64_t allocations = 0;
    {
        AllocationCount counted;
        for (uint32_t i = 0; i < 96; ++i) {
            const uint32_t n = sizes[i % std::size(sizes)];
            const auto& m = messages[i % messages.size()];
            live::sendMidi(*session, (i * 37) % n, m.data(), m.size());
            live::sendMidi(*session, 0, m.data(), m.size());
            if (i % 5 == 0) live::postMidi(*session, m.data(), m.size());
            if (i % 11 == 3)
                live::setChannelPatch(*session, i % 3, edit.data(), edit.size(), editVersion);
            if (i % 13 == 4) live::selectPatch(*session, 9 + i % 3, static_cast<int>(i % 7));
            if (i % 17 == 6) live::postSelect(*session, 2, 5);
            if (i == 40) live::postBank(*session, std::move(reloaded));
            live::renderLive(*session, buffer.data(), n);
        }
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0u);
    live::collectBanks(*session);
}

}  // namespace
