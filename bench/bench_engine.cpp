// Engine render cost with all sixteen voices held, one per channel, on the
// heaviest voice patch (three triangle oscillators, parallel filters,
// overdrive): once with the channel strips and master effects off, once with
// every strip effect (RMS compressor, boost, distortion, delay) and the master
// reverb, delay and compressor on. Reported as a real-time factor (seconds of
// audio per CPU second) and CPU time per sample per voice.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

constexpr uint32_t kChunk = 4096;  // samples per render call, about one 93 ms stretch

std::vector<uint8_t> heavyPatch(bool effects) {
    using namespace fixtures;
    VoiceBytes v = simpleVoice();
    const uint8_t osc[3][5] = {{1, 64, 64, 40, 50}, {1, 76, 70, 90, 40}, {1, 52, 60, 64, 40}};
    for (int o = 0; o < 3; ++o) {
        for (int i = 0; i < 5; ++i) v[kOsc1 + 5 * o + i] = osc[o][i];
    }
    const uint8_t filters[6] = {1, 60, 40, 2, 80, 50};
    for (int i = 0; i < 6; ++i) v[kFilter1 + i] = filters[i];
    v[kFilterRouting] = 2;
    const uint8_t drive[4] = {1, 48, 100, 70};
    for (int i = 0; i < 4; ++i) v[kVoiceDistortion + i] = drive[i];
    const uint8_t lfo[6] = {3, 0, 0, 90, 0, 40};
    for (int i = 0; i < 6; ++i) v[kLfo1 + i] = lfo[i];
    ChannelBytes c = simpleChannel();
    c[kGain] = 100;
    if (effects) {
        c[kReverbSend] = 80;
        c[kDelaySend] = 60;
        c[kBoost] = 80;
        const uint8_t dist[4] = {1, 40, 100, 64};
        for (int i = 0; i < 4; ++i) c[kChannelDistortion + i] = dist[i];
        const uint8_t delay[7] = {90, 80, 30, 40, 40, 30, 80};
        for (int i = 0; i < 7; ++i) c[kModDelay + i] = delay[i];
        const uint8_t comp[9] = {2, 1, 0, 5, 70, 90, 20, 40, 64};
        for (int i = 0; i < 9; ++i) c[kCompressor + i] = comp[i];
    }
    // Two routes, as a typical patch has: LFO onto the cutoff, envelope onto osc2.
    return makePatch(v, c, 16, {{10, 80, kFilter1 + 1}, {9, 72, kOsc2 + 4}});
}

std::vector<uint8_t> globals(bool effects) {
    std::vector<uint8_t> g = fixtures::defaultGlobalParams();
    if (effects) {
        g[2] = 100;
        const uint8_t delay[7] = {90, 80, 40, 44, 30, 20, 64};
        for (int i = 0; i < 7; ++i) g[3 + i] = delay[i];
        g[11] = 110;
        const uint8_t comp[9] = {1, 0, 0, 3, 90, 100, 10, 40, 64};
        for (int i = 0; i < 9; ++i) g[12 + i] = comp[i];
    }
    return g;
}

// The engine reads `map`, which the caller keeps.
std::unique_ptr<SynthEngine> heavyEngine(bool effects, std::vector<uint8_t>& map) {
    map = buildPatchMap({heavyPatch(effects)});
    const std::vector<uint8_t> g = globals(effects);
    auto engine = std::make_unique<SynthEngine>();
    engine->seeds.deterministic = true;
    init(*engine, map.data());
    setGlobals(*engine, g.data());
    return engine;
}

// Note on (0x90) or off (0x80) on every channel.
void allChannels(SynthEngine& engine, uint8_t status) {
    for (uint8_t ch = 0; ch < 16; ++ch) {
        const uint8_t batch[4] = {static_cast<uint8_t>(status | ch),
                                  static_cast<uint8_t>(40 + 3 * ch), 100, 0xFD};
        processMidi(engine, batch);
    }
}

void BM_EngineSixteenVoices(benchmark::State& state) {
    const bool effects = state.range(0) != 0;
    std::vector<uint8_t> map;
    auto engine = heavyEngine(effects, map);
    allChannels(*engine, 0x90);
    std::vector<float> out(2 * kChunk);
    render(*engine, out.data(), kChunk);  // past the fade-in
    for (auto _ : state) {
        render(*engine, out.data(), kChunk);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    int active = 0;
    for (int32_t c : engine->voiceChannel) active += c >= 0 ? 1 : 0;
    if (active != 16) state.SkipWithError("not all sixteen voices are held");
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(kChunk) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["per_sample_voice"] = benchmark::Counter(
        static_cast<double>(kChunk) * 16.0,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["engine_bytes"] = static_cast<double>(sizeof(SynthEngine));
}
BENCHMARK(BM_EngineSixteenVoices)->ArgName("effects")->Arg(0)->Arg(1);

// What subnormal numbers cost: the engine of the benchmark above, every
// effect on, renders the silence after a song. tail:1 played all sixteen
// voices for two seconds, released them and rendered 20 s of their decay
// before the timing, so that the reverb, the delays and the filters hold
// decaying values, many of them subnormal; tail:0 never played, every state
// exactly zero, the same code running. The difference between the two
// real-time factors is the subnormals' cost; subnormal_share is the share of
// output samples in the timed stretch that are subnormal.
void BM_SilenceAfterSong(benchmark::State& state) {
    std::vector<uint8_t> map;
    auto engine = heavyEngine(true, map);
    std::vector<float> out(2 * kChunk);
    if (state.range(0) != 0) {
        allChannels(*engine, 0x90);
        for (uint32_t done = 0; done < 2 * 44100; done += kChunk)
            render(*engine, out.data(), kChunk);
        allChannels(*engine, 0x80);
        for (uint32_t done = 0; done < 20 * 44100; done += kChunk)
            render(*engine, out.data(), kChunk);
    }
    uint64_t subnormal = 0;
    uint64_t samples = 0;
    for (auto _ : state) {
        render(*engine, out.data(), kChunk);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        for (float v : out) subnormal += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0;
        samples += out.size();
    }
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(kChunk) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["subnormal_share"] =
        samples ? static_cast<double>(subnormal) / static_cast<double>(samples) : 0.0;
}
BENCHMARK(BM_SilenceAfterSong)->ArgName("tail")->Arg(0)->Arg(1);

}  // namespace
