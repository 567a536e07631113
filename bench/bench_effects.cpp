// Cost of one 256-sample block of each effect unit, with parameters that
// exercise its full per-sample path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "effects/boost_eq.h"
#include "effects/compressor.h"
#include "effects/mod_delay.h"
#include "effects/reverb.h"
#include "engine/master_lanes.h"
#include "engine/synth_engine.h"
#include "units/numeric_mode.h"

using namespace viradaz;

namespace {

constexpr uint32_t kBlock = 256;

// Two floats per sample, so kBlock gives 512 floats between -0.5 and 0.5. The sine runs over the
// raw index, so neighbouring floats are 0.013 rad apart.
std::vector<float> signal(uint32_t pairs) {
    std::vector<float> b(2 * pairs);
    for (uint32_t i = 0; i < b.size(); ++i) b[i] = 0.5f * std::sin(0.013f * float(i));
    return b;
}

void BM_BoostEq(benchmark::State& state) {
    // Declared first and so destroyed last: it is in place for the set-up and for every timed
    // pass.
    NumericModeGuard guard;
    BoostEq eq{};
    init(eq);
    const float p = 100.0f;
    setParams(eq, &p);
    auto buf = signal(kBlock);
    for (auto _ : state) {
        // buf is never refilled, so each pass takes what the previous one left there; only the
        // first sees the plain sine.
        render(eq, buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    // An item is one sample of both channels: 44.1 million items per second is 1000 times real
    // time at 44100 Hz.
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_BoostEq);

void BM_ModDelay(benchmark::State& state) {
    NumericModeGuard guard;
    const uint32_t slots = static_cast<uint32_t>(state.range(0));
    std::vector<float> left(slots), right(slots);
    ModDelay d{};
    d.lineLeft = left.data();
    d.lineRight = right.data();
    // slots - 1 works as a wrap mask only for a power of two: 2048 gives 2047, 32768 gives 32767.
    // The vectors own the lines and must outlive d.
    d.lineMask = static_cast<int32_t>(slots - 1);
    init(d);
    const float p[7] = {96, 80, 20, 24, 70, 60, 40};
    setParams(d, p);
    auto buf = signal(kBlock);
    std::vector<float> bus(kBlock, 0.1f);
    for (auto _ : state) {
        // The line length also picks the call: 2048 slots time the in-place form, 32768 the send
        // form, fed from a bus of one float per sample.
        if (slots == 2048)
            renderInPlace(d, buf.data(), kBlock);
        else
            renderSend(d, bus.data(), buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ModDelay)->Arg(2048)->Arg(32768);

void BM_Compressor(benchmark::State& state) {
    NumericModeGuard guard;
    auto c = std::make_unique<Compressor>();
    init(*c);
    // Only the first two values come from Args; the other seven are the same in all four runs.
    const float p[9] = {float(state.range(0)), float(state.range(1)), 0, 5, 60, 100, 20, 50, 64};
    setParams(*c, p);
    auto buf = signal(kBlock);
    for (auto _ : state) {
        render(*c, buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
// mode (1 peak, 2 RMS), stereo (0 linked, 1 independent)
BENCHMARK(BM_Compressor)->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1});

// The master pass (low-cut, high-cut, peak compressor) on each render path
// (1 the straightforward one, 2 four lanes, 3 AVX2 where the processor has it).
void BM_MasterPass(benchmark::State& state) {
    NumericModeGuard guard;
    const Kernels path = resolveKernelPath(static_cast<KernelPath>(state.range(0)));
    MasterFilter lowCut{}, highCut{};
    lowCut.coef = masterFilterCoef(4.0f);
    highCut.coef = masterFilterCoef(100.0f);
    auto c = std::make_unique<Compressor>();
    init(*c);
    const float p[9] = {1, 0, 0, 5, 60, 100, 20, 50, 64};
    setParams(*c, p);
    auto buf = signal(kBlock);
    for (auto _ : state) {
        filterAndCompress(lowCut, highCut, *c, buf.data(), kBlock, path);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MasterPass)->ArgName("path")->DenseRange(1, 3);

void BM_Reverb(benchmark::State& state) {
    NumericModeGuard guard;
    auto r = std::make_unique<Reverb>();
    init(*r);
    const float p[3] = {80, 100, 90};
    setParams(*r, p);
    // One float per sample, 256 in all, while dest holds two per sample, 512.
    std::vector<float> bus(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) bus[i] = std::sin(0.1f * float(i));
    auto dest = signal(kBlock);
    for (auto _ : state) {
        render(*r, bus.data(), dest.data(), kBlock);
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Reverb);

}  // namespace
