// Cost of the sequencer and the render pump per event, without an engine:
// what the fill thread spends on events besides rendering. A song of 16
// channels with notes and a controller, served through renderAudio in
// requests of one 32 ms fill that write no samples.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "player/module_player.h"
#include "player/offline_render.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

void countBatch(void* user, const uint8_t*) {
    ++*static_cast<int64_t*>(user);
}

void BM_ServeSong(benchmark::State& state) {
    const std::vector<uint8_t> image = fixtures::denseModule(static_cast<uint32_t>(state.range(0)));
    auto player = std::make_unique<ModulePlayer>();
    int64_t batches = 0;
    player->sink = countBatch;
    player->sinkUser = &batches;
    open(*player, image.data(), image.size(), nullptr);
    for (auto _ : state) {
        play(*player);
        while (player->playing.load() != 0) renderAudio(player.get(), nullptr, kDefaultRenderChunk);
    }
    benchmark::DoNotOptimize(batches);
    state.SetItemsProcessed(state.iterations() * 16 * 3 * state.range(0));
}
BENCHMARK(BM_ServeSong)->Arg(1000);

}  // namespace
