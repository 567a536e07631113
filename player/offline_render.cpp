#include "player/offline_render.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "player/module_player.h"

namespace viradaz {

namespace {

// Forwards batches to the engine and notes where the last one was sent.
struct BatchTap {
    ModulePlayer* player = nullptr;
    uint32_t lastBatchRendered = 0;  // samplesRendered when the last batch was sent
};

void tapBatch(void* user, const uint8_t* batch) {
    auto& tap = *static_cast<BatchTap*>(user);
    tap.lastBatchRendered = tap.player->samplesRendered.load();
    processMidi(*tap.player->engine, batch);
}

// Judges after conversion, so a decay still non-zero as float counts as silent once both sides
// convert to 0.
bool silentSample(const float* lr) {
    return convertSample(lr[0], kPcmFullScale) == 0 && convertSample(lr[1], kPcmFullScale) == 0;
}

}  // namespace

// Rounding matters for fractions: 0.00002 s is 0.882 samples and gives 1, where a plain cast would
// give 0.
uint64_t secondsToSamples(double seconds) {
    return static_cast<uint64_t>(std::llround(seconds * kSampleRate));
}

OfflineRenderResult renderOffline(const uint8_t* image, size_t size, SynthEngine& engine,
                                  const OfflineRenderOptions& options, const OfflineSink& sink,
                                  std::atomic<uint64_t>* progress) {
    OfflineRenderResult result;
    const uint32_t chunk = std::max<uint32_t>(options.chunk, 1);
    engine.seeds = SeedSource{options.seed.has_value(), options.seed.value_or(0)};

    auto player = std::make_unique<ModulePlayer>();
    BatchTap tap;
    tap.player = player.get();
    player->sink = tapBatch;
    player->sinkUser = &tap;
    open(*player, image, size, &engine);
    play(*player);

    std::vector<float> buffer(2 * static_cast<size_t>(chunk));
    uint64_t requestStart = 0;  // output index of the request's first sample
    uint64_t silentRun = 0;     // 16-bit-silent samples in a row since the last event
    bool done = false;
    while (!done) {
        uint32_t n = chunk;
        if (options.lengthSamples) {
            const uint64_t left = *options.lengthSamples - requestStart;
            if (left == 0) break;
            n = static_cast<uint32_t>(std::min<uint64_t>(n, left));
        }
        const uint32_t renderedBefore = player->samplesRendered.load();
        renderAudio(player.get(), buffer.data(), n);
        if (!result.songEnded && player->playing.load() == 0) {
            result.songEnded = true;
            result.lastEventSample = requestStart + (tap.lastBatchRendered - renderedBefore);
        }
        uint32_t keep = n;
        if (options.lengthSamples) {
            done = requestStart + n == *options.lengthSamples;
        } else if (result.songEnded) {
            const uint64_t from = std::max(result.lastEventSample, requestStart);
            const uint64_t limit = result.lastEventSample + options.tailSamples;
            for (uint64_t i = from; i < requestStart + n; ++i) {
                if (i >= limit) {
                    keep = static_cast<uint32_t>(i - requestStart);
                    done = true;
                    break;
                }
                silentRun = silentSample(&buffer[2 * (i - requestStart)]) ? silentRun + 1 : 0;
                if (silentRun == kSilenceEndSamples) {
                    keep = static_cast<uint32_t>(i + 1 - requestStart);
                    done = true;
                    result.silenceEnded = true;
                    break;
                }
            }
            if (!done && requestStart + n >= limit) {
                keep = static_cast<uint32_t>(limit - requestStart);
                done = true;
            }
        }
        requestStart += n;
        if (keep > 0 && !sink(buffer.data(), keep)) {
            result.samples += keep;
            result.aborted = true;
            break;
        }
        result.samples += keep;
        if (progress) progress->store(result.samples);
    }
    return result;
}

std::vector<int16_t> renderOfflinePcm16(const uint8_t* image, size_t size, SynthEngine& engine,
                                        const OfflineRenderOptions& options) {
    std::vector<int16_t> out;
    renderOffline(image, size, engine, options, [&](const float* samples, uint32_t count) {
        const size_t at = out.size();
        // Growing may move the storage, so the write pointer is taken afterwards.
        out.resize(at + 2 * static_cast<size_t>(count));
        convertSamples(samples, out.data() + at, 2 * static_cast<size_t>(count), kPcmFullScale);
        return true;
    });
    return out;
}

}  // namespace viradaz
