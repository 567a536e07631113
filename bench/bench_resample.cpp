// The output rate converter: one second of output converted from 44100 Hz,
// stereo or mono, for the common rates and for one whose ratio has too many
// phases for a bank of coefficients (44101). `s_per_tap` is the time of one
// tap of one channel. BM_PlayerRender is the flagship through a Player at
// 44100 (the song's own samples) and at 48000, for what the conversion adds
// to a render.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "player/module_file.h"
#include "player/player.h"
#include "resample/resampler.h"

using namespace viradaz;

namespace {

void BM_Resample(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    ResampleFilter f;
    if (!initResampleFilter(f, 44100, rate)) {
        state.SkipWithError("no filter");
        return;
    }
    std::vector<float> in(2 * size_t{44100 + 2 * f.taps});
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    std::vector<float> out(2 * size_t{rate});
    std::vector<float> scratch(f.taps);
    for (auto _ : state) {
        resample(f, in.data(), firstInput(f, 0), channels, 0, rate, out.data(), scratch.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double taps = static_cast<double>(rate) * f.taps * channels;
    state.counters["s_per_tap"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * taps,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["taps"] = f.taps;
    state.counters["bank"] = f.bank ? 1 : 0;
}
BENCHMARK(BM_Resample)
    ->ArgsProduct({{48000, 96000, 192000, 32000, 8000, 44101}, {2, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_PlayerRender(benchmark::State& state) {
    std::vector<uint8_t> image;
    if (!loadModuleFile(VIRADAZ_BINARY_DIR "/examples/flagship.ktz", image).ok()) {
        state.SkipWithError("no examples/flagship.ktz");
        return;
    }
    const auto rate = static_cast<uint32_t>(state.range(0));
    PlayerConfig config;
    config.playback.seed = 0;
    config.sampleRate = rate;
    std::vector<float> out(2 * size_t{rate});
    for (auto _ : state) {
        state.PauseTiming();
        auto player = std::make_unique<Player>();
        open(*player, image.data(), image.size(), config);
        state.ResumeTiming();
        for (int s = 0; s < 10; ++s) render(*player, out.data(), rate);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["s_per_song_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 10,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlayerRender)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
