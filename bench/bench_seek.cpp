// Seek latency of a playback on the flagship example (build/examples/
// flagship.ktz, 1:16) and on a ten-minute module made of the flagship played
// eight times over, once the snapshots reach the whole song (prepare has run):
// each iteration is one seek to a pseudo-random sample, timed alone in the
// thread's CPU time (steadier than the wall clock on a shared machine; a seek
// neither sleeps nor waits). With the mean, `worst_ms` is the slowest seek, and the store's state
// after the song: snapshot count, interval in seconds, memory in use and the largest snapshot. The
// argument is the snapshot memory in MB.
//
// BM_FirstSeekToTheEnd is a fresh playback's seek to the ten-minute song's
// last event, with and without a prepare that has reached the end before.
// BM_RestoreSnapshot is a seek to a snapshot's own sample: the restore alone.
// BM_PlaybackRender compares the render cost with and without snapshots:
// argument 0 is the player's renderAudio alone, 1 a playback taking a
// snapshot every interval (the default, 1 s) on the same song.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player/module.h"
#include "player/module_file.h"
#include "player/seek.h"
#include "player/timeline.h"

using namespace viradaz;

namespace {

constexpr uint64_t kTail = 10 * kSampleRate;  // rendered past the last event

const std::vector<uint8_t>& flagship() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes;
        if (!loadModuleFile(VIRADAZ_BINARY_DIR "/examples/flagship.ktz", bytes).ok()) bytes.clear();
        return bytes;
    }();
    return image;
}

// The flagship `copies` times in a row, each copy a bar after the last event
// of the one before.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& image, uint32_t copies) {
    Module m;
    buildIndex(m, image.data(), image.size());
    const ModuleData one = readModule(m);
    const uint32_t period = walkTimeline(m).lastTick + 4 * one.timeDivision;
    ModuleData d = one;
    auto extend = [&](auto& out, const auto& events) {
        out.clear();
        for (uint32_t k = 0; k < copies; ++k) {
            for (auto e : events) {
                e.tick += k * period;
                out.push_back(e);
            }
        }
    };
    extend(d.tempos, one.tempos);
    for (int ch = 0; ch < kChannels; ++ch) {
        extend(d.channels[ch].notes, one.channels[ch].notes);
        extend(d.channels[ch].programs, one.channels[ch].programs);
        extend(d.channels[ch].bends, one.channels[ch].bends);
        for (int k = 0; k < 7; ++k)
            extend(d.channels[ch].controllers[k], one.channels[ch].controllers[k]);
    }
    return writeModule(d);
}

const std::vector<uint8_t>& tenMinutes() {
    static const std::vector<uint8_t> image =
        flagship().empty() ? flagship() : repeated(flagship(), 8);
    return image;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

uint64_t songSamples(const std::vector<uint8_t>& image) {
    Module m;
    buildIndex(m, image.data(), image.size());
    return walkTimeline(m).lastSample + kTail;
}

// One prepared playback per song and memory size, kept for every run.
Playback* prepared(const std::vector<uint8_t>& image, uint64_t memoryMb) {
    static std::map<std::pair<const void*, uint64_t>, std::unique_ptr<Playback>> cache;
    auto& slot = cache[{image.data(), memoryMb}];
    if (!slot) {
        slot = std::make_unique<Playback>();
        PlaybackConfig config;
        config.seed = 1;
        config.snapshotMemory = memoryMb << 20;
        config.prepareEngine = true;
        if (!open(*slot, image.data(), image.size(), config)) return nullptr;
        prepare(*slot, songSamples(image));
    }
    return slot.get();
}

void seekLatency(benchmark::State& state, const std::vector<uint8_t>& image) {
    if (image.empty()) {
        state.SkipWithError("build/examples/flagship.ktz is missing; build the examples first");
        return;
    }
    Playback* pb = prepared(image, static_cast<uint64_t>(state.range(0)));
    if (!pb) {
        state.SkipWithError("the snapshot memory could not be reserved");
        return;
    }
    const uint64_t length = songSamples(image);
    std::mt19937_64 rng(9);
    double worst = 0.0;
    for (auto _ : state) {
        const uint64_t target = rng() % length;
        const double start = threadSeconds();
        seek(*pb, target);
        const double seconds = threadSeconds() - start;
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    state.counters["worst_ms"] = 1000.0 * worst;
    state.counters["snapshots"] = pb->snapshotCount;
    state.counters["interval_s"] = static_cast<double>(pb->interval) / kSampleRate;
    state.counters["store_MB"] = static_cast<double>(pb->storeUsed) / (1 << 20);
    state.counters["largest_KB"] = static_cast<double>(pb->largestSnapshot) / 1024;
    state.counters["song_s"] = static_cast<double>(length) / kSampleRate;
}

void BM_SeekFlagship(benchmark::State& state) {
    seekLatency(state, flagship());
}
BENCHMARK(BM_SeekFlagship)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SeekTenMinutes(benchmark::State& state) {
    seekLatency(state, tenMinutes());
}
// 256 MB is what ktz play reserves for a song this long: snapshots 1 s apart.
BENCHMARK(BM_SeekTenMinutes)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// The first seek of a fresh player to the end of the ten-minute song: with
// nothing prepared it renders the whole way (argument 0); after a prepare on
// another thread has reached the end (1, the prepare not timed) it restores
// a snapshot and renders at most one interval. `prepare_s` is the prepare's
// own time, in slices of 4096 samples; `slice_ms_max` the longest slice.
void BM_FirstSeekToTheEnd(benchmark::State& state) {
    const std::vector<uint8_t>& image = tenMinutes();
    if (image.empty()) {
        state.SkipWithError("build/examples/flagship.ktz is missing; build the examples first");
        return;
    }
    const bool ahead = state.range(0) != 0;
    Module m;
    buildIndex(m, image.data(), image.size());
    const uint64_t target = walkTimeline(m).lastSample;
    double prepareSeconds = 0.0, slowestSlice = 0.0;
    for (auto _ : state) {
        auto pb = std::make_unique<Playback>();
        PlaybackConfig config;
        config.seed = 1;
        if (!open(*pb, image.data(), image.size(), config)) {
            state.SkipWithError("the snapshot memory could not be reserved");
            return;
        }
        if (ahead) {
            makeAhead(*pb);
            prepareSeconds = 0.0;
            std::thread worker([&] {
                for (;;) {
                    const double start = threadSeconds();
                    prepare(*pb, kEndUnknown, nullptr, kScratchSamples);
                    const double slice = threadSeconds() - start;
                    prepareSeconds += slice;
                    slowestSlice = std::max(slowestSlice, slice);
                    if (preparedToEnd(*pb)) break;
                }
            });
            worker.join();
        }
        const double start = threadSeconds();
        seek(*pb, target);
        state.SetIterationTime(threadSeconds() - start);
    }
    if (ahead) {
        state.counters["prepare_s"] = prepareSeconds;
        state.counters["slice_ms_max"] = 1000.0 * slowestSlice;
    }
}
BENCHMARK(BM_FirstSeekToTheEnd)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A seek to a snapshot's own sample: the restore alone.
void BM_RestoreSnapshot(benchmark::State& state) {
    const std::vector<uint8_t>& image = flagship();
    if (image.empty()) {
        state.SkipWithError("build/examples/flagship.ktz is missing; build the examples first");
        return;
    }
    Playback* pb = prepared(image, 64);
    std::mt19937_64 rng(4);
    for (auto _ : state) {
        seek(*pb, pb->interval * (1 + rng() % (pb->snapshotCount - 1)));
        benchmark::DoNotOptimize(pb->main.position);
    }
    state.counters["largest_KB"] = static_cast<double>(pb->largestSnapshot) / 1024;
}
BENCHMARK(BM_RestoreSnapshot)->Unit(benchmark::kMicrosecond);

void BM_PlaybackRender(benchmark::State& state) {
    const std::vector<uint8_t>& image = flagship();
    if (image.empty()) {
        state.SkipWithError("build/examples/flagship.ktz is missing; build the examples first");
        return;
    }
    constexpr uint32_t kChunk = 1411;
    const uint64_t length = songSamples(image);
    std::vector<float> buffer(2 * kChunk);
    for (auto _ : state) {
        state.PauseTiming();
        Playback pb;
        PlaybackConfig config;
        config.seed = 1;
        config.snapshotInterval = state.range(0) != 0 ? kDefaultSnapshotInterval : ~0u;
        open(pb, image.data(), image.size(), config);
        state.ResumeTiming();
        for (uint64_t done = 0; done < length; done += kChunk) render(pb, buffer.data(), kChunk);
        benchmark::DoNotOptimize(buffer.data());
        state.PauseTiming();
        close(pb);
        state.ResumeTiming();
    }
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(length) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlaybackRender)->ArgName("snapshots")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
