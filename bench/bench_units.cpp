// Render cost of the voice units, one 256-sample block per iteration; the
// oscillator and the distortion on each render path (path 1 the
// straightforward code, 2 four lanes, 3 eight lanes where the processor has
// AVX2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "units/distortion.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/lfo.h"
#include "units/numeric_mode.h"
#include "units/oscillator.h"

using namespace viradaz;

namespace {

constexpr uint32_t kBlock = 256;

void BM_Oscillator(benchmark::State& state) {
    NumericModeGuard guard;
    Oscillator osc{};
    init(osc, 1234);
    osc.note = 60.0f;
    const float params[5] = {float(state.range(0)), 64, 70, 40, 100};
    setParams(osc, params);
    const Kernels path = resolveKernelPath(static_cast<KernelPath>(state.range(1)));
    std::vector<float> buf(kBlock, 0.0f);
    for (auto _ : state) {
        renderFast(osc, buf.data(), kBlock, path);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Oscillator)->ArgNames({"mode", "path"})->ArgsProduct({{1, 2, 3, 4}, {1, 2, 3}});

void BM_Filter(benchmark::State& state) {
    NumericModeGuard guard;
    Filter f{};
    init(f);
    const float params[3] = {float(state.range(0)), 80, 60};
    setParams(f, params);
    std::vector<float> buf(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) buf[i] = std::sin(0.1f * float(i));
    for (auto _ : state) {
        // Source and destination are the same buffer, so each iteration filters what the one
        // before it left there.
        render(f, buf.data(), buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Filter)->ArgName("mode")->DenseRange(1, 5);

void BM_Distortion(benchmark::State& state) {
    NumericModeGuard guard;
    Distortion d{};
    init(d);
    const float params[4] = {float(state.range(0)), 40, 100, 70};
    setParams(d, params);
    std::vector<float> src(2 * kBlock), dest(2 * kBlock);
    for (uint32_t i = 0; i < 2 * kBlock; ++i) src[i] = std::sin(0.1f * float(i));
    const Kernels path = resolveKernelPath(static_cast<KernelPath>(state.range(1)));
    for (auto _ : state) {
        renderStereoFast(d, src.data(), dest.data(), kBlock, path);
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Distortion)->ArgNames({"mode", "path"})->ArgsProduct({{1, 2, 3, 4}, {1, 2, 3}});

// Per-frame control work of one voice: two envelopes and two LFOs.
void BM_ControlTick(benchmark::State& state) {
    NumericModeGuard guard;
    Envelope env[2]{};
    Lfo lfo[2]{};
    const float envParams[6] = {20, 64, 64, 60, 64, 128};
    const float lfoParams[6] = {3, 0, 0, 90, 0, 128};
    for (int k = 0; k < 2; ++k) {
        init(env[k]);
        setParams(env[k], envParams);
        // The notes start before timing, so the loop advances envelopes that are already under
        // way.
        noteOn(env[k]);
        init(lfo[k], 99u + uint32_t(k));
        setParams(lfo[k], lfoParams);
    }
    // No item count is set here: the figure to read is the time per iteration, which is four
    // ticks.
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            tick(env[k], 1);
            tick(lfo[k]);
        }
        benchmark::DoNotOptimize(env[0].out + lfo[1].out);
    }
}
BENCHMARK(BM_ControlTick);

}  // namespace
