// Fuzzes the whole sound path. Any bytes go through validation; a module it
// accepts is opened offline with a freshly initialised engine (fixed seeds),
// played, and rendered for up to two seconds in request sizes drawn from the
// input, so that every byte of the module (events, patches, master settings)
// reaches the player and the engine. Nothing may crash, hang, read outside
// its buffers or hit undefined behaviour.
//
// Non-finite output is not expected (the units bound the patch bytes above
// 128 that would make them unstable), but outside the in-range mode it is
// counted rather than fatal: with
// VIRADAZ_FUZZ_STATS set, a summary goes to stderr at exit, and every input
// whose output turns non-finite is reported with the first sample index and
// whether the output is still non-finite at the end of the render. With
// VIRADAZ_FUZZ_NONFINITE_DIR set, each such input is also written there.
//
// With VIRADAZ_FUZZ_IN_RANGE set, every patch's parameter bytes are first
// limited to 0..128 and the master settings to 0..127, the ranges the
// patch format is made for; in that mode non-finite output is a fault and
// aborts.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_player.h"

namespace {

constexpr uint32_t kMaxSamples = 2 * 44100;  // two seconds
constexpr uint32_t kMinSamples = 4096;
constexpr uint32_t kMaxRequest = 16376;  // the largest request the output makes

struct Stats {
    bool enabled = std::getenv("VIRADAZ_FUZZ_STATS") != nullptr;
    uint64_t inputs = 0;
    uint64_t valid = 0;
    uint64_t nonFinite = 0;   // valid modules whose output had a NaN or infinity
    uint64_t stuckAtEnd = 0;  // ... and still had one in the last request
    ~Stats() {
        if (!enabled) return;
        std::fprintf(stderr,
                     "fuzz_render: %llu inputs, %llu valid, %llu with non-finite output, %llu "
                     "still non-finite at the end\n",
                     static_cast<unsigned long long>(inputs),
                     static_cast<unsigned long long>(valid),
                     static_cast<unsigned long long>(nonFinite),
                     static_cast<unsigned long long>(stuckAtEnd));
    }
};

Stats& stats() {
    static Stats s;
    return s;
}

// FNV-1a over the input: a deterministic source for the request sizes.
uint32_t hashBytes(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// Limits the 77 parameter bytes of every patch the song can select to 128
// and the 21 master settings to 127. Returns false, leaving the image as it
// may be, when a patch's parameters overlap the PatchMap entries themselves
// (limiting them would move the patches).
bool limitToRange(std::vector<uint8_t>& image) {
    using namespace viradaz;
    Module m;
    buildIndex(m, image.data(), image.size());
    const std::array<bool, 128> used = programsSelected(m);
    const uint64_t map = m.patchMapStart;
    uint64_t patches[128];
    for (uint32_t p = 0; p < 128; ++p) {
        patches[p] = used[p] ? map + readLe32(image.data() + map + 4 * p) : 0;
    }
    for (uint32_t p = 0; p < 128; ++p) {
        if (!used[p]) continue;
        for (uint32_t q = 0; q < 128; ++q) {
            const uint64_t entry = map + 4 * q;
            if (used[q] && entry < patches[p] + 77 && patches[p] < entry + 4) return false;
        }
    }
    for (uint32_t p = 0; p < 128; ++p) {
        if (!used[p]) continue;
        for (uint64_t i = 0; i < 77; ++i) {
            uint8_t& b = image[patches[p] + i];
            if (b > 128) b = 128;
        }
    }
    for (size_t i = 0; i < kGlobalParamsBytes; ++i) {
        uint8_t& b = image[m.globalParamsStart + i];
        if (b > 127) b = 127;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace viradaz;
    Stats& st = stats();
    ++st.inputs;
    const ModuleCheck check = validateModule(size ? data : nullptr, size);
    if (!check.ok) return 0;
    ++st.valid;
    static const bool inRange = std::getenv("VIRADAZ_FUZZ_IN_RANGE") != nullptr;
    std::vector<uint8_t> limited;
    if (inRange) {
        limited.assign(data, data + size);
        if (!limitToRange(limited)) return 0;
        data = limited.data();
        if (!validateModule(data, size).ok) std::abort();  // limiting only lowers bytes
    }

    // One engine for the whole run (it is large); init clears all of it.
    static const std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    static std::vector<float> buffer(2 * static_cast<size_t>(kMaxRequest));
    uint32_t random = hashBytes(data, size);
    engine->seeds = SeedSource{true, random};

    auto player = std::make_unique<ModulePlayer>();
    open(*player, data, size, engine.get());
    play(*player);

    const uint32_t total = kMinSamples + random % (kMaxSamples - kMinSamples + 1);
    uint32_t done = 0;
    int64_t firstBad = -1;
    bool badInLast = false;
    while (done < total) {
        random = random * 1664525u + 1013904223u;
        // Mostly small odd sizes, now and then a long request, sometimes 0.
        uint32_t n = (random >> 8) % 8 == 0 ? (random >> 12) % (kMaxRequest + 1)
                                            : ((random >> 12) % 700) | 1u;
        if (n > total - done) n = total - done;
        renderAudio(player.get(), buffer.data(), n);
        badInLast = false;
        for (uint32_t i = 0; i < 2 * n; ++i) {
            if (!std::isfinite(buffer[i])) {
                if (firstBad < 0) firstBad = done + i / 2;
                badInLast = true;
            }
        }
        done += n;
    }
    if (firstBad >= 0) {
        if (inRange) {
            std::fprintf(stderr, "fuzz_render: non-finite output from in-range parameters\n");
            std::abort();
        }
        ++st.nonFinite;
        if (badInLast) ++st.stuckAtEnd;
        if (st.enabled) {
            std::fprintf(stderr, "fuzz_render: non-finite from sample %lld of %u%s\n",
                         static_cast<long long>(firstBad), total,
                         badInLast ? ", still at the end" : "");
        }
        if (const char* dir = std::getenv("VIRADAZ_FUZZ_NONFINITE_DIR")) {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/nonfinite-%08x.ktz", dir, hashBytes(data, size));
            if (std::FILE* f = std::fopen(path, "wb")) {
                std::fwrite(data, 1, size, f);
                std::fclose(f);
            }
        }
    }
    return 0;
}
