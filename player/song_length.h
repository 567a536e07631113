// The song's length, defined once for every program: the audible end that
// `ktz render` writes by default, and the last event as a second figure.
//
// The end is found by rendering: the song is rendered from its first sample
// exactly as `ktz render` renders it (seed 0 unless asked otherwise, the
// 30-second tail limit) until the last event has been served and then the
// 16-bit output has been 0 on both sides for one second; that silent second
// is part of the length, as it is part of the file `ktz render` writes. A
// sound that has not died away 30 seconds after the last event is cut there.
//
// Cost: one render of the whole song without output (about a second of
// rendering for five minutes of a busy song on a current machine) and an
// engine of about 2.6 MB that the caller provides. Keep it off any audio
// thread: compute it once, on a thread of its own or before playing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/patch_layout.h"

namespace viradaz {

struct SynthEngine;

inline constexpr uint64_t kDefaultTailSamples = 30ull * kSampleRate;  // ktz render's --tail 30

struct SongLength {
    uint64_t endSample = 0;        // the audible end: samples ktz render writes by default
    uint64_t lastEventSample = 0;  // where the last event is served (0 without events)
    bool tailLimited = false;      // the end is the tail limit: the sound had not died away
    bool complete = false;         // false when `stop` ended the measurement early
};

struct SongLengthOptions {
    uint32_t seed = 0;                           // engine seeds (ktz render's default is 0)
    uint64_t tailSamples = kDefaultTailSamples;  // at most this long after the last event
    const std::atomic<bool>* stop = nullptr;     // when it turns true the measurement gives up
};

// The length of a validated module image, rendered with `engine`
// (caller-owned, re-initialised here).
SongLength measureSongLength(const uint8_t* image, size_t size, SynthEngine& engine,
                             const SongLengthOptions& options = {});

// Samples at 44100 Hz as seconds.
inline double samplesToSeconds(uint64_t samples) {
    return static_cast<double>(samples) / kSampleRate;
}

}  // namespace viradaz
