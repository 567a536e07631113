// Cost of one fill of the audio output without rendering: position read,
// lock, conversion of the callback's floats into the ring and the scan for
// the end of the sound. A normal fill is 5644 bytes (32 ms); the largest
// after a stall is 65504 bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "audio/audio_stream.h"

using namespace viradaz;

namespace {

void sineCallback(void*, float* buffer, uint32_t count) {
    for (uint32_t i = 0; i < 2 * count; ++i) buffer[i] = 0.5f * std::sin(0.01f * float(i));
}

void BM_Fill(benchmark::State& state) {
    auto stream = std::make_unique<AudioStream>();
    stream->deviceChoice = AudioDeviceChoice::scripted;
    stream->runFillThread = false;
    start(*stream, sineCallback, nullptr);
    const auto bytes = static_cast<uint32_t>(state.range(0));
    uint32_t position = 0;
    for (auto _ : state) {
        position = (position + bytes) & kRingMask;
        stream->device.scriptPosition = position;
        fillOnce(*stream);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    close(*stream);
}
BENCHMARK(BM_Fill)->Arg(5632)->Arg(65504);

}  // namespace
