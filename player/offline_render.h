// Offline rendering: the module played exactly as live playback plays it,
// without an output device. The player is opened without an output, `play`
// runs, and `renderAudio` is asked for fixed-size requests as the output's
// fill thread would ask; output sample 0 is the song's first sample. The
// samples do not depend on the request size.
//
// Length: with `seconds`, exactly round(seconds * 44100) samples. Otherwise
// the render runs until the last event has been served and then the 16-bit
// output (volume 1.0) has been 0 on both sides for one second; that silent
// second is the end of the output. It stops at the latest `tailSeconds` after
// the last event's sample.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/patch_layout.h"

namespace viradaz {

struct SynthEngine;

inline constexpr uint32_t kDefaultRenderChunk = 1411;        // what a 32 ms fill asks for
inline constexpr uint32_t kSilenceEndSamples = kSampleRate;  // one second of 16-bit zeros ends it

struct OfflineRenderOptions {
    std::optional<uint64_t> lengthSamples;  // exact length; unset: until the song's tail is over
    uint64_t tailSamples = 30ull * kSampleRate;  // at most this long after the last event
    std::optional<uint32_t> seed;                // deterministic engine seeds; unset: free-running
    uint32_t chunk = kDefaultRenderChunk;        // samples per renderAudio request, 1 or more
};

struct OfflineRenderResult {
    uint64_t samples = 0;          // samples handed to the sink
    bool songEnded = false;        // the last event was served within the render
    uint64_t lastEventSample = 0;  // where the last event was served (valid when songEnded)
    bool aborted = false;          // the sink asked to stop
    bool silenceEnded = false;     // the render ended on its silent second (not the tail limit)
};

// Receives consecutive stretches of the output: `count` interleaved stereo
// float samples. Returns false to stop the render.
using OfflineSink = std::function<bool(const float* samples, uint32_t count)>;

// Renders a validated module image with `engine` (caller-owned, re-initialised
// here). `progress`, when given, is set to the samples rendered so far.
OfflineRenderResult renderOffline(const uint8_t* image, size_t size, SynthEngine& engine,
                                  const OfflineRenderOptions& options, const OfflineSink& sink,
                                  std::atomic<uint64_t>* progress = nullptr);

// The whole render converted to 16-bit samples as the output converts them
// (interleaved, 2 per sample); for tests and comparisons.
std::vector<int16_t> renderOfflinePcm16(const uint8_t* image, size_t size, SynthEngine& engine,
                                        const OfflineRenderOptions& options);

// Samples of `seconds`, rounded to nearest (seconds must be finite and >= 0).
uint64_t secondsToSamples(double seconds);

}  // namespace viradaz
