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
// The song's end: every renderer also watches for the end as
// player/song_length.h defines it (the last event, then one second of 16-bit
// zeros, at most the tail limit after the last event), with the state it
// needs carried in the snapshots, so the first render or prepare that passes
// the end knows it, wherever the renderer was restored from.
//
// Memory: the snapshots live in one store whose address space is reserved by
// `open` (smaller when the system refuses the size asked for, down to
// minSnapshotMemory()) and committed as it fills, a megabyte at a time. The
// store is a pool of slots of kSlotBytes; a snapshot is a chain of slots, so
// dropping snapshots frees their slots without moving anything. A snapshot
// keeps only the non-zero stretches of the state: most of the engine's 2.5 MB
// is zero in a real song, about 370 KB remain for the flagship (general-
// purpose compression would take off only another 5 to 17% at 20 to 400
// times the time). When the store is full, every second snapshot is dropped
// and the interval doubles, so a long song keeps snapshots over its whole
// length at a coarser spacing, and a seek renders at most one interval after
// a restore of about 40 us. With the defaults (64 MB, 1 s to start) a
// ten-minute song of the flagship's weight ends up with snapshots 8 s apart:
// seeks take 11 ms on average and up to 26 ms in its densest part on today's
// engine; 128 MB keeps them 4 s apart (6 and 14 ms), 256 MB 2 s (3 and 7 ms)
// (bench/bench_seek.cpp).
//
// Nothing allocates after `open` but the store's commits (no allocation: the
// system backs pages of the reservation) and the first prepare, which makes
// the second engine when open did not.
//
// Threads: one thread at a time calls render, seek and playbackPosition (the
// playing thread). requestSeek may be called from any thread; the next render
// applies it, so an output's fill thread can render (renderCallback is a
// render callback) while another thread asks for seeks. One further thread
// may run prepare meanwhile. The store is shared under `storeLock`, which is
// held only for short steps (taking or freeing slots, adding or dropping
// snapshots, and a restore); snapshots are written outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/synth_engine.h"
#include "player/module_player.h"
#include "player/song_length.h"
#include "player/store_memory.h"

namespace viradaz {

inline constexpr uint64_t kDefaultSnapshotMemory = 64ull << 20;    // bytes
inline constexpr uint32_t kDefaultSnapshotInterval = kSampleRate;  // samples, to start with
inline constexpr uint32_t kMaxSnapshots = 4096;                    // index entries
inline constexpr uint32_t kScratchSamples = 4096;  // render buffer of seeks and prepare
inline constexpr uint32_t kSlotBytes = 16 * 1024;  // the store's unit
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr uint64_t kNoSeekRequest = ~0ull;
inline constexpr uint64_t kEndUnknown = ~0ull;
inline constexpr uint64_t kNoPin = ~0ull;

struct PlaybackConfig {
    std::optional<uint32_t> seed;  // deterministic engine seeds; unset: free-running
    // Bytes reserved for snapshots; raised to minSnapshotMemory() when
    // smaller, so that snapshots of any state always fit.
    uint64_t snapshotMemory = kDefaultSnapshotMemory;
    uint32_t snapshotInterval =
        kDefaultSnapshotInterval;  // samples between snapshots at first, >= 1
    bool prepareEngine = false;    // reserve the second engine that prepare renders with
    // When the system refuses snapshotMemory, halve it until it takes it, down to
    // minSnapshotMemory() (Playback::storeBytes says what it got). False: refuse.
    bool smallerStoreWhenShort = true;
    uint64_t tailSamples = kDefaultTailSamples;  // the end's tail limit after the last event
    // The end when it is already known for these seeds (a measured length);
    // kEndUnknown: found by rendering.
    uint64_t end = ~0ull;
};

// Where one snapshot lies in the store.
struct SnapshotEntry {
    uint64_t sample = 0;      // the position it was taken at: the state before that sample
    uint64_t bytes = 0;       // its length
    uint32_t slot = kNoSlot;  // its first slot; the chain goes on in Playback::nextSlot
};

// One engine and player rendering the song, with its own position.
struct PlaybackRenderer {
    std::unique_ptr<SynthEngine> engine;
    std::unique_ptr<ModulePlayer> player;
    std::unique_ptr<float[]> scratch;  // kScratchSamples stereo, for rendering without output
    uint64_t position = 0;             // the next sample it renders
    // Samples of 16-bit silence in a row up to the position, counted from the
    // last event on (the watch for the end; part of every snapshot).
    uint64_t silentRun = 0;
};

struct Playback {
    PlaybackRenderer main;   // what render and seek move; used by the playing thread only
    PlaybackRenderer ahead;  // prepare's; empty until prepareEngine or the first prepare
    std::atomic<bool> aheadMade{false};  // `ahead` has its engine (for other threads to see)

    // The snapshots, shared by both renderers under storeLock.
    std::mutex storeLock;
    ReservedMemory store;                      // storeBytes of slots, committed as they are used
    std::unique_ptr<uint32_t[]> nextSlot;      // per slot: the next of its chain, or kNoSlot
    uint32_t slotCount = 0;                    // slots in the store
    uint32_t freeSlot = kNoSlot;               // first of the chain of freed slots
    uint32_t freshSlot = 0;                    // slots from here on were never used
    std::unique_ptr<SnapshotEntry[]> entries;  // kMaxSnapshots, sorted by sample; 0 is sample 0
    uint64_t storeBytes = 0;                   // size of the store (reserved)
    uint64_t storeUsed = 0;                    // bytes of the snapshots kept
    uint32_t snapshotCount = 0;                // entries in use
    uint64_t interval = 0;                     // current spacing of the snapshots, samples
    uint64_t firstInterval = 0;                // the spacing open started with, samples
    uint64_t largestSnapshot = 0;              // bytes of the largest snapshot taken
    // The position at which the next snapshot is due: the last one plus the
    // interval. Written under storeLock; only grows.
    std::atomic<uint64_t> nextSnapshot{0};
    // One further snapshot at pinSample (a loop's start), kept whatever
    // thinning drops; taken by the first renderer that passes the sample.
    uint64_t pinSample = kNoPin;
    SnapshotEntry pin;                  // pin.slot is kNoSlot until taken
    std::atomic<bool> pinTaken{false};  // pin holds the snapshot at pinSample

    // The song's end (player/song_length.h), in samples, once a renderer has
    // passed it; kEndUnknown before.
    std::atomic<uint64_t> end{kEndUnknown};
    uint64_t lastEvent = 0;    // where the last event is served
    uint64_t tailSamples = 0;  // the end at the latest this long after it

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
    bool diverged = false;  // playing thread: rendered with channels changed since a restore
};

// The least store: room for three snapshots of the largest possible state
// (the one at sample 0 and one being written by each renderer).
uint64_t minSnapshotMemory();

// Opens a playback of a validated module image (not owned: it must outlive
// the playback) at sample 0, and takes the first snapshot. This is where
// memory is reserved. False when it cannot be.
bool open(Playback& playback, const uint8_t* image, size_t size, const PlaybackConfig& config);

// Releases everything open reserved. No other thread may be using it.
void close(Playback& playback);

// Starts the song again at sample 0 as a fresh open would, with `seed`
// (unset: free-running seeds, drawn anew), in what open reserved: every
// snapshot and the end are dropped and the interval starts again. Allocates
// nothing. No other thread may be using the playback.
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

// The song's end once known, else kEndUnknown.
inline uint64_t songEnd(const Playback& playback) {
    return playback.end.load(std::memory_order_acquire);
}

// Keeps a snapshot at `sample` from when a renderer passes it (kNoPin: none).
// Not while another thread uses the playback.
void pinSnapshot(Playback& playback, uint64_t sample);

// Makes the second engine prepare renders with, if open did not. False
// without memory. On prepare's thread, before its first prepare.
bool makeAhead(Playback& playback);

// Renders ahead with the second engine, from the last snapshot, taking the
// snapshots that fall due, until the snapshots reach `until` (kEndUnknown:
// the song's end, once the next due lies beyond it), `stop` turns true, or
// `budget` samples have been rendered. Returns the sample of the last
// snapshot. Does nothing (and returns 0) without the second engine. Runs
// beside render and seek.
uint64_t prepare(Playback& playback, uint64_t until, const std::atomic<bool>* stop = nullptr,
                 uint64_t budget = ~0ull);

// True once the snapshots cover the song up to its end (the end is known and
// the next snapshot due lies beyond it).
bool preparedToEnd(Playback& playback);

// The sample of the last snapshot: seeks up to one interval past it are fast.
uint64_t preparedUntil(Playback& playback);
// That sample plus the interval: seeks before it are fast.
uint64_t fastSeeksUntil(Playback& playback);

// The player's state (the sequencer's) of the last snapshot at or before
// `sample`, and the sample it was taken at. False when there is none.
bool playerStateAt(Playback& playback, uint64_t sample, PlayerState& state, uint64_t& at);

}  // namespace viradaz
