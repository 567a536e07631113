// The example songs rendered whole, as `ktz render` renders them (offline, in
// its request size, until the sound has ended), without writing a file.
//
// BM_RenderSong: realtime_x is seconds of song per CPU second of the thread;
// argument 0 is the flagship (build/examples/flagship.ktz), 1 Small Hours.
// BM_RenderSongThreads: N threads each render the flagship at once, each
// with its own engine, timed by the wall clock, as `ktz render --jobs N`
// does over N files. total_x is the seconds of song all threads render per
// second; total_x of N threads over N times that of one is how well the
// render scales over cores (it needs N otherwise idle cores).
// BM_RenderSongPath: the flagship on each render path (1 the straightforward
// one, 2 four lanes, 3 eight lanes where the processor has AVX2).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "player/module_file.h"
#include "player/offline_render.h"

using namespace viradaz;

namespace {

const std::vector<uint8_t>& song(int64_t which) {
    static const std::vector<uint8_t> songs[2] = {
        [] {
            std::vector<uint8_t> b;
            if (!loadModuleFile(VIRADAZ_BINARY_DIR "/examples/flagship.ktz", b).ok()) b.clear();
            return b;
        }(),
        [] {
            std::vector<uint8_t> b;
            if (!loadModuleFile(VIRADAZ_BINARY_DIR "/examples/small-hours.ktz", b).ok()) b.clear();
            return b;
        }(),
    };
    return songs[which];
}

// Renders the song once; returns its length in samples.
uint64_t renderOnce(const std::vector<uint8_t>& image, SynthEngine& engine) {
    OfflineRenderOptions options;
    options.seed = 1;
    const OfflineRenderResult result =
        renderOffline(image.data(), image.size(), engine, options, [](const float* s, uint32_t) {
            benchmark::DoNotOptimize(s);
            return true;
        });
    return result.samples;
}

void renderSong(benchmark::State& state, int64_t which, KernelPath path) {
    const std::vector<uint8_t>& image = song(which);
    if (image.empty()) {
        state.SkipWithError("build/examples is missing its modules; build the examples first");
        return;
    }
    auto engine = std::make_unique<SynthEngine>();
    engine->kernelPath = path;
    uint64_t samples = 0;
    for (auto _ : state) samples = renderOnce(image, *engine);
    if (resolveKernelPath(path) != engine->kernels) state.SkipWithError("path not available");
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["kernels"] = static_cast<double>(engine->kernels);
}

void BM_RenderSong(benchmark::State& state) {
    renderSong(state, state.range(0), KernelPath::automatic);
}
BENCHMARK(BM_RenderSong)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RenderSongPath(benchmark::State& state) {
    renderSong(state, 0, static_cast<KernelPath>(state.range(0)));
}
BENCHMARK(BM_RenderSongPath)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

void BM_RenderSongThreads(benchmark::State& state) {
    const std::vector<uint8_t>& image = song(0);
    if (image.empty()) {
        state.SkipWithError("build/examples is missing its modules; build the examples first");
        return;
    }
    auto engine = std::make_unique<SynthEngine>();
    uint64_t samples = 0;
    for (auto _ : state) samples = renderOnce(image, *engine);
    state.counters["total_x"] = benchmark::Counter(
        static_cast<double>(samples) / kSampleRate,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RenderSongThreads)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
