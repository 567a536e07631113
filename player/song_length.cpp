#include "player/song_length.h"

#include "player/offline_render.h"

namespace viradaz {

SongLength measureSongLength(const uint8_t* image, size_t size, SynthEngine& engine,
                             const SongLengthOptions& options) {
    OfflineRenderOptions render;
    render.seed = options.seed;
    render.tailSamples = options.tailSamples;
    render.chunk = 4096;  // the samples do not depend on it
    const std::atomic<bool>* stop = options.stop;
    const OfflineRenderResult result =
        renderOffline(image, size, engine, render, [stop](const float*, uint32_t) {
            return stop == nullptr || !stop->load(std::memory_order_relaxed);
        });
    SongLength length;
    length.endSample = result.samples;
    length.lastEventSample = result.lastEventSample;
    length.tailLimited = !result.silenceEnded;
    length.complete = !result.aborted;
    return length;
}

}  // namespace viradaz
