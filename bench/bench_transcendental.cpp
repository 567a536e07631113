// Throughput of the engine's own exp2, log2, sin and atan against the C
// library's double functions rounded to float, over a block of 256 inputs in
// the range the engine feeds them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "units/transcendental.h"
#include "units/transcendental_lanes.h"

using namespace viradaz;

namespace {

constexpr uint32_t kBlock = 256;

// Inputs spread over [lo, hi).
std::vector<float> spread(float lo, float hi) {
    std::vector<float> v(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i)
        v[i] = lo + (hi - lo) * (static_cast<float>((i * 97u) % kBlock) / float(kBlock));
    return v;
}

template <float (*F)(float)>
void run(benchmark::State& state, float lo, float hi) {
    const std::vector<float> in = spread(lo, hi);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlock; ++i) out[i] = F(in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

float libExp2(float x) {
    return static_cast<float>(std::exp2(static_cast<double>(x)));
}
float libLog2(float x) {
    return static_cast<float>(std::log2(static_cast<double>(x)));
}
float libSin(float x) {
    return static_cast<float>(std::sin(static_cast<double>(x)));
}
float libAtan(float x) {
    return static_cast<float>(std::atan(static_cast<double>(x)));
}

// The ranges: exponents of setParams, reverb bases, oscillator phases times
// 2 pi, overdrive inputs.
void BM_Exp2(benchmark::State& s) {
    run<exp2Float>(s, -12.0f, 8.0f);
}
void BM_Exp2Library(benchmark::State& s) {
    run<libExp2>(s, -12.0f, 8.0f);
}
void BM_Log2(benchmark::State& s) {
    run<log2Float>(s, 0.5f, 1.0f);
}
void BM_Log2Library(benchmark::State& s) {
    run<libLog2>(s, 0.5f, 1.0f);
}
void BM_Sin(benchmark::State& s) {
    run<sinFloat>(s, 6.2831855f, 12.566371f);
}
void BM_SinLibrary(benchmark::State& s) {
    run<libSin>(s, 6.2831855f, 12.566371f);
}
void BM_Atan(benchmark::State& s) {
    run<atanFloat>(s, -8.0f, 8.0f);
}
void BM_AtanLibrary(benchmark::State& s) {
    run<libAtan>(s, -8.0f, 8.0f);
}
BENCHMARK(BM_Exp2);
BENCHMARK(BM_Exp2Library);
BENCHMARK(BM_Log2);
BENCHMARK(BM_Log2Library);
BENCHMARK(BM_Sin);
BENCHMARK(BM_SinLibrary);
BENCHMARK(BM_Atan);
BENCHMARK(BM_AtanLibrary);

// The four-lane forms, four inputs a call.
template <void (*F)(const float*, float*)>
void runLanes(benchmark::State& state, float lo, float hi) {
    const std::vector<float> in = spread(lo, hi);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBlock; i += 4) F(&in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}
void BM_SinLanes(benchmark::State& s) {
    runLanes<sinVector<4>>(s, 6.2831855f, 12.566371f);
}
void BM_AtanLanes(benchmark::State& s) {
    runLanes<atanVector<4>>(s, -8.0f, 8.0f);
}
BENCHMARK(BM_SinLanes);
BENCHMARK(BM_AtanLanes);

}  // namespace
