// Cost of validating a module before it plays, per event, on a song of
// 16 channels with notes and controllers.
#include <benchmark/benchmark.h>

#include <vector>

#include "player/module.h"
#include "player/timeline.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

void BM_ValidateModule(benchmark::State& state) {
    const std::vector<uint8_t> b = fixtures::denseModule(static_cast<uint32_t>(state.range(0)));
    // DoNotOptimize takes the result so that the call cannot be dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(validateModule(b.data(), b.size()).ok);
    // 16 channels times 3 times the argument: 1000 gives 48000 items a pass. The factor has to
    // follow what fixtures::denseModule writes.
    state.SetItemsProcessed(state.iterations() * 16 * 3 * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_ValidateModule)->Arg(1000)->Arg(20000);

void BM_WalkTimeline(benchmark::State& state) {
    const std::vector<uint8_t> b = fixtures::denseModule(static_cast<uint32_t>(state.range(0)));
    Module m;
    // Built once, outside the timing, so only the walk is measured. b is declared before m and so
    // outlives it.
    buildIndex(m, b.data(), b.size());
    for (auto _ : state) benchmark::DoNotOptimize(walkTimeline(m).lastSample);
    state.SetItemsProcessed(state.iterations() * 16 * 3 * state.range(0));
}
BENCHMARK(BM_WalkTimeline)->Arg(20000);

}  // namespace
