// AudioStream: streams rendered float samples through a looping 65536-byte
// ring of 16-bit stereo frames at 44100 Hz, filled by its own thread.
//
// About every 32 ms, or at once after `wake`, the fill thread reads how far
// the ring's play position has moved since the last fill (in whole 32-byte
// steps), asks the callback for exactly that many samples, converts them and
// writes them just behind the play position, so every sample is heard about
// one ring length (0.37 s) after it was rendered. The stream's lock is held
// for a whole fill and for the position read of `getPosition`.
//
// The device is chosen with `deviceChoice` before `start`; `automatic` tries
// the sound card and falls back to the clock device, leaving the reason in
// `fallbackReason`.
//
// The song keeps the clock: from the moment the device begins to play, the
// fill thread compares how far the stream has moved on with how far a
// monotonic clock has. Whatever the reason it falls behind (a device that
// stood still or played slowly because its sound server or this process was
// starved, fills so far apart that whole turns of the ring went by), once
// it is kLagCatchUpMs or more behind, the song time it lags is rendered and
// dropped, so that the song goes on where the clock says. A shorter lag
// plays on seamlessly and is let go by kLagForgivenUs a second (a
// sound card's own clock may run a little slow).
// A sound card whose play position has not moved for `lostAfterMs`, or that
// has stopped for good (its sound server went away, its device was removed),
// is given up by the fill thread: whatever the song lags is caught up, the
// stream goes on with the clock device from the position it had reached,
// and `outputLost` tells the owner.
// Time in which the fill thread itself did not run at all for a second or
// more (the process stopped with Ctrl-Z) counts as neither: the song goes
// on from where it stood.
// Every `reopenEveryMs` the same sound card is opened again (the default
// device, which may now be another one), beside the clock and without ever
// holding a fill; once it answers, it plays on from where the clock stands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/ring_device.h"

namespace viradaz {

// Fills exactly `count` interleaved stereo samples at `buffer`.
using RenderCallback = void (*)(void* user, float* buffer, uint32_t count);

inline constexpr uint32_t kFillPeriodMs = 32;          // the fill thread's wake-up period
inline constexpr uint32_t kFillStepBytes = 32;         // fills cover whole multiples of this
inline constexpr uint32_t kPositionHoldBytes = 16384;  // getPosition holds this far past a fill
inline constexpr int32_t kInitialPosition = -65536;    // the ring's first turn of silence
inline constexpr uint32_t kFloatBufferSize = kRingBytes / 2;  // floats: a whole ring's worth
inline constexpr uint32_t kOutputLostAfterMs = 10000;  // a stall up to this long is waited out
inline constexpr uint32_t kReopenEveryMs = 2000;       // a lost sound card is tried this often
inline constexpr uint32_t kLostCatchUpMs = 60000;      // the most song time caught up at once
inline constexpr uint32_t kLagCatchUpMs = 200;         // a song this far behind the clock is
                                                       // moved on to where the clock says
inline constexpr uint32_t kLagForgivenUs = 1000;       // a shorter lag is let go this much a second

// The ring device that is the sound card: DirectSound on Windows, PortAudio elsewhere.
#if defined(_WIN32)
inline constexpr RingDeviceKind kSoundCardKind = RingDeviceKind::directSound;
#else
inline constexpr RingDeviceKind kSoundCardKind = RingDeviceKind::output;
#endif

enum class AudioDeviceChoice : uint8_t {
    automatic,  // the sound card, or the clock device when it cannot be opened
    output,     // the sound card only: start fails without it
    clock,      // silent, timed by a monotonic clock
    scripted,   // moved by hand, for tests
};

// The output format of the ring.
struct WaveFormat {
    uint16_t channels = 2;                      // interleaved, left first
    uint32_t samplesPerSecond = kSampleRate;    // 44100
    uint32_t bytesPerSecond = kBytesPerSecond;  // 176400
    uint16_t blockAlign = kFrameBytes;          // bytes per stereo frame
    uint16_t bitsPerSample = 16;                // signed little-endian
};

// An auto-reset event: `signal` lets one wait end; a wait clears it.
struct AutoResetEvent {
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;  // set by signal, cleared by the wait that sees it
};

struct AudioStream {
    // Set up before start.
    AudioDeviceChoice deviceChoice = AudioDeviceChoice::automatic;  // which device start opens
    bool runFillThread = true;  // false: no thread; the owner calls fillOnce (tests)
    uint32_t lostAfterMs = kOutputLostAfterMs;  // a position stuck this long gives the device up
    uint32_t reopenEveryMs = kReopenEveryMs;    // a lost device is opened again this often; 0 never
    void* window = nullptr;  // Windows: the window for DirectSound's cooperative level, or null
    // The most samples one callback is asked for: a longer fill calls it
    // piece by piece, converting each piece before the next is rendered.
    // 0: the whole fill in one call.
    uint32_t callbackSamples = 0;

    // What start found, and what became of it.
    std::atomic<RingDeviceKind> deviceKind{RingDeviceKind::none};  // in use; none before start
    char fallbackReason[160] = {};           // why the sound card was not used; empty when it is
    std::atomic<bool> outputLost{false};     // the sound card was given up and is not back
    std::atomic<uint32_t> outputLosses{0};   // times the sound card was given up since start
    std::atomic<uint32_t> outputReturns{0};  // times it was opened again and plays on

    RingDevice device;                       // the ring and the device playing it
    RenderCallback callback = nullptr;       // renders the samples; called on the fill thread only
    void* user = nullptr;                    // passed to callback
    std::atomic<float> volumeGain{0.0f};     // 32768 times the volume factor; 32768.0 after start
    float blockGain = 0.0f;                  // the gain of the fill in progress, taken at its start
    std::atomic<bool> exitRequested{false};  // set by close, read by the fill thread
    std::thread thread;                      // the fill thread
    RingRegions regions;          // what the last lock returned; cleared before each fill
    uint32_t playCursor = 0;      // play position last read by a fill, 0..65535
    uint32_t writePos = 0;        // ring offset up to which the last fill wrote; multiple of 32
    uint32_t watchedCursor = 0;   // fill thread: the play position the stall watch last saw
    bool cursorHasMoved = false;  // fill thread: the device has begun to play since start
    std::chrono::steady_clock::time_point cursorMovedAt{};  // fill thread: when it last moved
    std::chrono::steady_clock::time_point lastWatchAt{};    // fill thread: the last look at it
    bool reopenBegun = false;  // fill thread: a reopen was begun and has not been looked at
    // fill thread: where the song stood by the clock at the last look: the
    // produced bytes (bytesWritten) then, and the time at which it would have
    // stood there had it kept the clock (earlier than the look by its lag)
    std::chrono::steady_clock::time_point clockMark{};
    int32_t clockMarkBytes = kInitialPosition;
    // fill thread: bytes of song to render and drop before the next fill: the
    // song's lag behind the clock (a multiple of 32, at most kLostCatchUpMs worth)
    uint32_t catchUpBytes = 0;
    std::chrono::steady_clock::time_point reopenTriedAt{};  // fill thread: the loss or last try
    AutoResetEvent wakeEvent;                               // what the fill thread sleeps on
    std::mutex lock;                          // held for a whole fill and for the position read
    int32_t bytesWritten = kInitialPosition;  // grows by every fill's byte count
    int32_t lastPosition = kInitialPosition;  // the value getPosition returned last
    // Index just past the last non-zero sample written, in the units of
    // getPosition; the initial position while everything written was silent.
    std::atomic<int32_t> soundEnd{kInitialPosition};
    WaveFormat format;                                     // the output format
    bool started = false;                                  // start succeeded and close has not run
    std::mutex doneMutex;                                  // guards threadDone
    std::condition_variable doneCondition;                 // signalled when the fill thread ends
    bool threadDone = false;                               // the fill thread has left its loop
    alignas(64) float floatBuffer[kFloatBufferSize] = {};  // where the callback renders
};

// Starts the stream with `callback`; false when the chosen device cannot be
// started (everything created so far is released again).
bool start(AudioStream& stream, RenderCallback callback, void* user);
// Ends the fill thread (waiting as long as it takes) and releases everything;
// a device that does not answer is left to close on its own after
// kDeviceCloseLimit. False when that happened.
bool close(AudioStream& stream);
// Index of the byte being heard within everything produced since start; negative until then.
int32_t getPosition(AudioStream& stream);
// Volume factor for the following fills (1.0 = full scale).
void setVolume(AudioStream& stream, float volume);
// Makes the fill thread fill at once.
void wake(AudioStream& stream);

// Takes back what has been rendered but not yet taken by the device, from
// `marginBytes` past the device's taken position (readTakenPosition) on, so
// that the next fill renders it anew: the stream's count of produced bytes
// goes back by as much, and the samples rendered next are heard from there.
// Returns the bytes taken back (a multiple of 32; 0 when nothing is queued
// that far ahead). The caller holds `lock`, so that no fill runs meanwhile,
// and wakes the stream after letting go of it.
uint32_t discardQueued(AudioStream& stream, uint32_t marginBytes = 0);

// One fill, exactly as the fill thread makes it (it takes the lock itself).
void fillOnce(AudioStream& stream);

}  // namespace viradaz
