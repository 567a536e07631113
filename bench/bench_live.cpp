// The live path: the cost of a block of 64 and of 128 samples with eight
// voices sounding on four channels and a few messages each block (the
// work of an instrument plugin or of ktz synth per callback), and a note-on
// to its first sample: one block that starts the note at its offset.
#include <benchmark/benchmark.h>

#include <vector>

#include "live/live_session.h"

using namespace viradaz;

namespace {

live::LiveSessionPtr session() {
    authoring::Diagnostics diag;
    static const authoring::Bank bank = *authoring::builtinBank(diag);
    auto versions = std::make_shared<live::PatchVersions>();
    std::string error;
    std::array<std::string, kChannels> patches;
    patches[0] = "Warm Pad";
    patches[1] = "Deep Bass";
    patches[2] = "Saw Lead";
    patches[3] = "Soft Keys";
    return live::openLiveSession(live::makeLiveBank(bank, authoring::defaultMelodicChannels(bank),
                                                    patches, *versions, error),
                                 {}, versions);
}

void BM_LiveBlock(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto s = session();
    std::vector<float> out(2 * frames);
    const uint8_t chord[] = {0x90, 48,  90,   55, 90,  60,   90, 64, 90, 0x91,
                             36,   100, 0x92, 72, 100, 0x93, 67, 80, 71, 80};
    live::sendMidi(*s, 0, chord, sizeof chord);
    uint32_t block = 0;
    for (auto _ : state) {
        const uint8_t wheel[] = {0xB0, 1, static_cast<uint8_t>(block & 0x7F)};
        live::sendMidi(*s, block % frames, wheel, sizeof wheel);
        if (block % 16 == 0) {
            const uint8_t hit[] = {0x99, 42, 100};
            live::sendMidi(*s, frames / 2, hit, sizeof hit);
        }
        live::renderLive(*s, out.data(), frames);
        benchmark::DoNotOptimize(out.data());
        ++block;
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["realtime"] = benchmark::Counter(
        static_cast<double>(frames) / kSampleRate * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveBlock)->Arg(64)->Arg(128);

// A note-on at offset 0 and the 64-sample block that starts it (its first
// sample is the block's first); the voice is cut again outside the timing.
void BM_LiveNoteOnToFirstSample(benchmark::State& state) {
    auto s = session();
    std::vector<float> out(2 * 64);
    const uint8_t on[] = {0x90, 60, 100};
    const uint8_t cut[] = {0xC0, 0};
    double firstOffset = 0;
    for (auto _ : state) {
        live::sendMidi(*s, 0, on, sizeof on);
        live::renderLive(*s, out.data(), 64);
        state.PauseTiming();
        uint32_t first = 0;
        while (first < 64 && out[2 * first] == 0.0f && out[2 * first + 1] == 0.0f) ++first;
        firstOffset = first;
        live::sendMidi(*s, 0, cut, sizeof cut);
        live::renderLive(*s, out.data(), 64);
        state.ResumeTiming();
    }
    state.counters["first_sample"] = firstOffset;
}
BENCHMARK(BM_LiveNoteOnToFirstSample);

}  // namespace
