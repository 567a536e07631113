// Cost of validating a module before it plays, per event, on a song of
// 16 channels with notes and controllers.
#include <benchmark/benchmark.h>

#include <vector>

#include "player/module.h"
#include "player/timeline.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

std::vector<uint8_t> bigModule(uint32_t notesPerChannel) {
    ModuleData d = fixtures::makeModuleData();
    for (int ch = 0; ch < kChannels; ++ch) {
        for (uint32_t i = 0; i < notesPerChannel; ++i) {
            const uint32_t tick = i * 24 + static_cast<uint32_t>(ch);
            fixtures::addNote(d, ch, tick, static_cast<uint8_t>(36 + i % 48), 100, 12);
            d.channels[ch].controllers[0].push_back({tick, static_cast<uint8_t>(i)});
        }
    }
    return fixtures::makeModule(d);
}

void BM_ValidateModule(benchmark::State& state) {
    const std::vector<uint8_t> b = bigModule(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(validateModule(b.data(), b.size()).ok);
    state.SetItemsProcessed(state.iterations() * 16 * 3 * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_ValidateModule)->Arg(1000)->Arg(20000);

void BM_WalkTimeline(benchmark::State& state) {
    const std::vector<uint8_t> b = bigModule(static_cast<uint32_t>(state.range(0)));
    Module m;
    buildIndex(m, b.data(), b.size());
    for (auto _ : state) benchmark::DoNotOptimize(walkTimeline(m).lastSample);
    state.SetItemsProcessed(state.iterations() * 16 * 3 * state.range(0));
}
BENCHMARK(BM_WalkTimeline)->Arg(20000);

}  // namespace
