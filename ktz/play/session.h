// The heart of `ktz play`: what the audio output's fill thread renders, and
// the transport the keys drive.
//
// Each file version gets a Playback (player/seek.h) and a thread that fills in
// its snapshots ahead of time, so that seeks anywhere are short. The fill
// thread renders the current version in pieces of at most kPieceSamples, and
// logs each piece: where it lies in the stream, which song sample it starts
// with, the channel and master peaks and the voices in use. The position,
// meters and voices shown are the log's at the sample being heard, so they
// follow what the listener hears, not what was rendered a ring ahead.
//
// Every change (seek, pause, resume, mute, solo, volume, another file or a
// rebuilt version) is made under the stream's lock, so no fill runs meanwhile:
// what the stream holds but the device has not yet taken is taken back
// (discardQueued), the song position at that point is read from the log, and
// the current playback is moved there (an exact seek), changed, and rendered
// anew by the next fill. So a change is heard within the device's latency,
// and what follows it is exactly what an uninterrupted render would give.
//
// Pause fades the sound out over kFadeSamples from where it stands and then
// holds the position; resume goes back to that position and fades in over the
// same samples, so neither clicks and no sample is skipped.
//
// The end of a song is where `ktz render` ends it: once the last event has
// been served and the 16-bit output has then been 0 for a second, or the tail
// limit after the last event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "engine/synth_engine.h"
#include "ktz/play/load.h"
#include "player/seek.h"

namespace viradaz::ktz::play {

inline constexpr uint32_t kPieceSamples = 512;               // the most one log entry covers
inline constexpr uint32_t kLogEntries = 256;                 // more than a ring's worth of pieces
inline constexpr uint32_t kFadeSamples = 441;                // 10 ms at pause and resume
inline constexpr uint64_t kTailSamples = 30 * kSampleRate;   // ktz render's default tail
inline constexpr uint64_t kEndSilenceSamples = kSampleRate;  // silence that ends a song
// What stays queued beyond the device's taken position when a change takes
// the rest back: time for the fill that follows to render it.
inline constexpr uint32_t kDiscardMarginBytes = 25 * kBytesPerSecond / 1000 / 32 * 32;
// Snapshots every second; memory for a song's length at that spacing, within bounds.
inline constexpr uint32_t kSnapshotInterval = kSampleRate;
inline constexpr uint64_t kSnapshotBytesPerInterval = 512 << 10;
inline constexpr uint64_t kMinSnapshotMemory = 16ull << 20;
inline constexpr uint64_t kMaxSnapshotMemory = 256ull << 20;

enum class LoopMode : uint8_t { off, song, list };

enum class Transport : uint8_t {
    playing,
    fadingOut,  // the fade of a pause, then paused
    paused,     // silence, the position held at pausedAt
    fadingIn,   // the fade of a resume, then playing
    ended,      // the song is over: silence until another file or a seek
};

// The snapshot memory and spacing for a song of `samples` samples.
PlaybackConfig playbackConfigFor(uint64_t samples, std::optional<uint32_t> seed);

// One version of one file, playing or ready to play.
struct Version {
    LoadedFile file;
    uint32_t generation = 0;  // distinct for every version made
    uint64_t endLimit = 0;    // the tail limit: the last event's sample plus kTailSamples
    Playback playback;
    std::thread preparer;  // fills in the snapshots up to endLimit
    std::atomic<bool> stopPreparing{false};
    std::atomic<bool> prepared{false};  // the snapshots reach endLimit
    // The song's length (its audible end, as ktz render ends it), measured
    // by a thread of its own; 0 until then.
    std::thread measurer;
    std::atomic<bool> stopMeasuring{false};
    std::atomic<uint64_t> length{0};

    Version() = default;
    Version(const Version&) = delete;
    Version& operator=(const Version&) = delete;
    ~Version();  // stops the preparing thread first
};

// Opens the playback of `file` and starts preparing it. Null when the
// playback's memory cannot be reserved.
std::unique_ptr<Version> makeVersion(LoadedFile file, uint32_t generation,
                                     std::optional<uint32_t> seed);
// Releases a version that is not current (stopping its preparing thread).
void dropVersion(std::unique_ptr<Version>& version);
// Whether a seek of the version to `sample` renders at most one snapshot
// interval: the snapshots have come that far.
bool seekIsShort(Version& version, uint64_t sample);

// One rendered piece of the stream.
struct LogEntry {
    int64_t streamStart = 0;  // index of its first sample among those the stream produced
    uint32_t count = 0;       // samples, 1..kPieceSamples
    uint32_t generation = 0;  // the version it was rendered from; 0: none
    uint64_t songStart = 0;   // song sample of its first sample (while paused: the held one)
    bool advancing = false;   // the song moves with the samples (not paused, not ended)
    Transport transport = Transport::playing;
    float channelPeaks[kStrips] = {};  // what each strip added to the mix, largest magnitude
    float masterPeak = 0.0f;           // largest magnitude of the output before the volume
    uint8_t voices = 0;                // voices in use at its end, 0..16
    uint64_t clipped = 0;              // Session::clipped at its end
};

// What is being heard.
struct Heard {
    bool started = false;  // the stream has produced the sample being heard
    uint32_t generation = 0;
    uint64_t position = 0;  // song sample
    Transport transport = Transport::playing;
    float channelPeaks[kStrips] = {};  // the largest over the last kMeterWindow samples
    float masterPeak = 0.0f;
    uint8_t voices = 0;
    uint64_t clipped = 0;  // samples clipped so far in what is heard of this version
};
inline constexpr uint32_t kMeterWindow = kSampleRate / 10;  // 100 ms

struct Session {
    AudioStream* stream = nullptr;  // started with fillCallback and this session

    // Under stream->lock (the fill thread holds it for each fill).
    Version* current = nullptr;  // not owned; null: silence
    Transport transport = Transport::playing;
    uint32_t fadeLeft = 0;   // samples of the fade in progress still to render
    uint64_t pausedAt = 0;   // the song position held while paused or ended
    uint64_t clipped = 0;    // samples the output clipped since the last switch
    bool loopSong = false;   // at the end, go on from sample 0
    uint64_t silentRun = 0;  // 16-bit silent samples in a row after the last event
    int64_t produced = 0;    // stream index of the next sample the fill renders
    LogEntry log[kLogEntries];
    uint32_t logNext = 0;            // where the next entry goes
    uint32_t logCount = 0;           // entries held, 0..kLogEntries
    float piecePeaks[kStrips] = {};  // where the engine raises a piece's channel peaks

    // Written by the fill thread, read anywhere.
    std::atomic<float> load{0.0f};  // render time over audio time, smoothed

    // The UI thread's own.
    int32_t lastPosition = kInitialPosition;  // the stream position seen last, in bytes
    int64_t heardBytes = kInitialPosition;    // the same, unwrapped
};

// The stream's render callback; `user` is the Session.
void fillCallback(void* user, float* buffer, uint32_t count);

// ---- changes, each made under the stream's lock (they take it) ----

// Plays `version` (null: silence) from song sample `at` (none: from where the
// current version stands at the change), at most its last event's: at once
// when `interrupt`, else after what is queued. A paused transport stays
// paused there; an ended one, taking over where it stands, stays ended;
// otherwise it plays.
void switchTo(Session& session, Version* version, std::optional<uint64_t> at, bool interrupt);
// Moves the current version to song sample `at`.
void seekTo(Session& session, uint64_t at);
// Moves it by `delta` samples from where it stands at the change, to 0 at
// the least and `limit` at the most; returns the sample it moved to.
uint64_t seekBy(Session& session, int64_t delta, uint64_t limit);
// Pauses (fading out) or resumes (fading in).
void setPaused(Session& session, bool paused);
// Mutes the channels in `mask` (bit ch: channel ch).
void setMuted(Session& session, uint32_t mask);
// Volume factor of the stream, 0..2.
void setVolume(Session& session, float volume);
void setLoopSong(Session& session, bool loop);
// The song position now: where the next change would take effect.
uint64_t songPosition(Session& session);
// Whether the transport is paused (or fading out to a pause).
bool isPaused(Session& session);
// Whether the fill has reached the end of the current version (and stopped
// there, not looping).
bool reachedEnd(Session& session);

// The sample being heard and what the log says about it.
Heard heardNow(Session& session);

}  // namespace viradaz::ktz::play
