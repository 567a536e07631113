// Playback with exact seeking: a module rendered from its first sample exactly
// as `ktz render` renders it (the same samples for the same seed, in any
// chunk size), that can jump to any sample so that every sample after the
// jump is bit for bit the sample an uninterrupted render gives there: before
// the first event, across tempo changes, after the last event.
//
// How: while it renders, the playback keeps snapshots of the whole engine and
// player state at sample positions a fixed interval apart. A seek restores
// the nearest snapshot at or before the target and renders the rest of the
// way without output; a target beyond the last snapshot is rendered up to,
// taking snapshots on the way. `prepare`, run on a thread of its own, renders
// ahead with a second engine and fills in the snapshots before they are
// needed, so that seeks anywhere in the song stay short. Because the state is
// captured, seeking is exact with free-running seeds too: the seeds drawn
// when the playback opened are part of every snapshot.
//
// Memory: the snapshots live in one store reserved by `open`, never more. A
// snapshot keeps only the non-zero stretches of the state: most of the
// engine's 2.5 MB is zero in a real song, about 370 KB remain for the
// flagship (general-purpose compression would take off only another 5 to 17%
// at 20 to 400 times the time). When the store is full, every second snapshot
// is dropped and the interval doubles, so a long song keeps snapshots over its
// whole length at a coarser spacing, and a seek renders at most one interval
// after a restore of about 45 us. With the defaults (64 MB, 1 s to start) a
// ten-minute song of the flagship's weight ends up with snapshots 4 s apart:
// seeks take 35 ms on average and up to 100 ms in its densest part on today's
// engine. 128 MB keeps them 2 s apart (up to 50 ms).
//
// Nothing allocates after `open`.
//
// Threads: one thread at a time calls render, seek and playbackPosition (the
// playing thread). requestSeek may be called from any thread; the next render
// applies it, so an output's fill thread can render (renderCallback is a
// render callback) while another thread asks for seeks. One further thread
// may run prepare meanwhile. The store is shared under `storeLock`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/synth_engine.h"
#include "player/module_player.h"

namespace viradaz {

inline constexpr uint64_t kDefaultSnapshotMemory = 64ull << 20;    // bytes
inline constexpr uint32_t kDefaultSnapshotInterval = kSampleRate;  // samples, to start with
inline constexpr uint32_t kMaxSnapshots = 4096;                    // index entries
inline constexpr uint32_t kScratchSamples = 4096;  // render buffer of seeks and prepare
inline constexpr uint64_t kNoSeekRequest = ~0ull;

struct PlaybackConfig {
    std::optional<uint32_t> seed;  // deterministic engine seeds; unset: free-running
    // Bytes reserved for snapshots; raised to minSnapshotMemory() when
    // smaller, so that at least two snapshots of any state always fit.
    uint64_t snapshotMemory = kDefaultSnapshotMemory;
    uint32_t snapshotInterval =
        kDefaultSnapshotInterval;  // samples between snapshots at first, >= 1
    bool prepareEngine = false;    // reserve the second engine that prepare renders with
};

// Where one snapshot lies in the store.
struct SnapshotEntry {
    uint64_t sample = 0;  // the position it was taken at: the state before that sample
    uint64_t offset = 0;  // first byte in the store, a multiple of 8
    uint64_t bytes = 0;   // length in the store, a multiple of 8
};

// One engine and player rendering the song, with its own position.
struct PlaybackRenderer {
    std::unique_ptr<SynthEngine> engine;
    std::unique_ptr<ModulePlayer> player;
    std::unique_ptr<float[]> scratch;  // kScratchSamples stereo, for rendering without output
    uint64_t position = 0;             // the next sample it renders
};

struct Playback {
    PlaybackRenderer main;   // what render and seek move; used by the playing thread only
    PlaybackRenderer ahead;  // prepare's; empty unless prepareEngine was set

    // The snapshots, shared by both renderers under storeLock.
    std::mutex storeLock;
    std::unique_ptr<uint8_t[]> store;          // storeBytes, filled from the start
    std::unique_ptr<SnapshotEntry[]> entries;  // kMaxSnapshots, sorted by sample; 0 is sample 0
    uint64_t storeBytes = 0;                   // size of the store
    uint64_t storeUsed = 0;                    // bytes in use, from the start of the store
    uint32_t snapshotCount = 0;                // entries in use
    uint64_t interval = 0;                     // current spacing of the snapshots, samples
    uint64_t firstInterval = 0;                // the spacing open started with, samples
    uint64_t largestSnapshot = 0;              // bytes of the largest snapshot taken
    // The position at which the next snapshot is due: the last one plus the
    // interval. Written under storeLock; only grows.
    std::atomic<uint64_t> nextSnapshot{0};

    std::atomic<uint64_t> pendingSeek{kNoSeekRequest};  // set by requestSeek, taken by render

    // Muting, volumes and metering, for players. Muted channels (bit ch for
    // channel ch, see SynthEngine::mutedChannels) are left out of what render
    // produces; seeks and prepare always render the whole song. While
    // channels are muted the main engine's master section hears less than
    // the song, so it takes no snapshots, and the first render or seek
    // after the last unmute restores a snapshot and renders up to the
    // position again: from there on the output is the song's, exactly.
    std::atomic<uint32_t> mutedChannels{0};  // read by every render
    // Channel volumes (SynthEngine::channelVolumes), read by every render: a
    // volume other than 1 makes the output diverge from the song as a mute
    // does, and the first render after every volume is 1 again restores.
    std::atomic<float> channelVolumes[kChannels] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float* channelPeaks = nullptr;    // 16 floats raised by render (SynthEngine::channelPeaks)
    double* channelEnergy = nullptr;  // 16 doubles added to by render (SynthEngine::channelEnergy)
    bool diverged = false;  // playing thread: rendered with channels muted since a restore
};

// The store size below which two snapshots of the largest possible state
// might not fit.
uint64_t minSnapshotMemory();

// Opens a playback of a validated module image (not owned: it must outlive
// the playback) at sample 0, and takes the first snapshot. This is where all
// memory is reserved. False when it cannot be reserved.
bool open(Playback& playback, const uint8_t* image, size_t size, const PlaybackConfig& config);

// Releases everything open reserved. No other thread may be using it.
void close(Playback& playback);

// Starts the song again at sample 0 as a fresh open would, with `seed`
// (unset: free-running seeds, drawn anew), in what open reserved: every
// snapshot is dropped and the interval starts again. Allocates nothing. No
// other thread may be using the playback.
void restart(Playback& playback, std::optional<uint32_t> seed);

// Renders the next `count` interleaved stereo samples into `out` (null: they
// are rendered and dropped), first applying a seek that requestSeek has left,
// with the channels in mutedChannels left out.
void render(Playback& playback, float* out, uint32_t count);

// Moves to `sample`: the next render starts with that sample of the
// uninterrupted render.
void seek(Playback& playback, uint64_t sample);

// Asks the next render (on whatever thread it runs) to seek to `sample`
// first. A later request replaces an earlier one that was not yet taken.
void requestSeek(Playback& playback, uint64_t sample);

// The render callback of an output: `user` is the Playback.
void renderCallback(void* user, float* buffer, uint32_t count);

// The next sample render produces.
inline uint64_t playbackPosition(const Playback& playback) {
    return playback.main.position;
}

// Renders ahead with the second engine, from the last snapshot, taking the
// snapshots that fall due, until snapshots reach `until` or `stop` turns true.
// Returns the sample of the last snapshot. Does nothing (and returns 0)
// without prepareEngine. Runs beside render and seek.
uint64_t prepare(Playback& playback, uint64_t until, const std::atomic<bool>* stop = nullptr);

// The sample of the last snapshot: seeks up to one interval past it are fast.
uint64_t preparedUntil(Playback& playback);

}  // namespace viradaz
