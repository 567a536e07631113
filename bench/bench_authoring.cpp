// The song reader and writer: how long a song of 9 KB whose patterns, laid
// out, would place 160 million overlapping notes takes to be refused (the
// overlaps are found without laying out the repeats), and what export costs
// on a busy module, finding its repeated bars.
#include <benchmark/benchmark.h>

#include <string>

#include "authoring/song/song_format.h"
#include "player/module.h"
#include "tests/fixtures.h"

namespace {

using namespace viradaz;

void BM_RefuseOverlappingRepeats(benchmark::State& state) {
    std::string text, why;
    if (!authoring::readFileText(VIRADAZ_SOURCE_DIR "/tests/data/fuzz/song/repeat_160M.json", text,
                                 why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        authoring::Diagnostics diag;
        auto m = authoring::buildSong(text, "", diag);
        benchmark::DoNotOptimize(m);
        if (m || diag.errors.empty()) state.SkipWithError("the song was not refused");
    }
}
BENCHMARK(BM_RefuseOverlappingRepeats)->Unit(benchmark::kMillisecond);

void BM_ExportDenseModule(benchmark::State& state) {
    const std::vector<uint8_t> bytes = fixtures::denseModule(static_cast<uint32_t>(state.range(0)));
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    authoring::ExportOptions how;
    how.patterns = state.range(1) != 0;
    for (auto _ : state) {
        std::string why;
        auto song = authoring::exportSong(index, why, how);
        benchmark::DoNotOptimize(song);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * kChannels);
}
BENCHMARK(BM_ExportDenseModule)
    ->ArgNames({"notes", "patterns"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
