// The ring device: a looping 65536-byte buffer of 16-bit stereo frames at
// 44100 Hz that plays on and on from offset 0. It is cleared when it opens,
// written in place behind its play position, and its play position can be
// read at any time as a byte offset. Three kinds sit behind one record:
//
// - output: the sound card (audio/portaudio_output.h). Its callback copies
//   frames from the ring and advances a copy position; the play position it
//   reports is the frame being heard, so it trails the copy position by the
//   output latency.
// - directSound: the sound card on Windows (audio/directsound_output.h).
//   The ring is DirectSound's looping secondary buffer itself: locks hand
//   out its memory, the play position is its play cursor, and a lost buffer
//   is restored.
// - clock: no sound; the play position advances with a monotonic clock at
//   176400 bytes per second, from wherever it was started.
// - scripted: for tests; the play position is set by hand, reads and locks
//   can be made to report a lost buffer or to fail, and the device can be made
//   to report that it has ended.
//
// A device that talks to something outside the process (a sound server) may
// stop answering: its open and its close are bounded, and position reads,
// locks and unlocks never wait on it. When such a device has stopped for
// good, switchToClock carries the ring on, silent, from where it stood; a
// reopen of the same device (beginReopen, finishReopen) runs beside the
// clock and, once it answers, takes the ring over from where the clock is.
//
// The stream serialises every call on one device (position reads, locks,
// unlocks and restores) under its own lock; only the output's callback runs
// beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/directsound_output.h"
#include "engine/patch_layout.h"

namespace viradaz {

inline constexpr uint32_t kRingBytes = 65536;  // ring length in bytes, a power of two
inline constexpr uint32_t kRingMask = kRingBytes - 1;
inline constexpr uint32_t kFrameBytes = 4;  // one stereo frame of two 16-bit samples
inline constexpr uint32_t kBytesPerSecond = kSampleRate * kFrameBytes;  // 176400

enum class RingDeviceKind : uint8_t { none, output, clock, scripted, directSound };

enum class RingResult : uint8_t {
    ok,
    lost,    // the buffer was lost; restore it and try again
    failed,  // any other failure
};

// Where a lock lets the caller write: up to two stretches of the ring whose
// lengths add up to the byte count asked for (the second one starts at offset 0).
struct RingRegions {
    uint8_t* first = nullptr;   // nullptr when the lock failed
    uint32_t firstBytes = 0;    // 0..65536
    uint8_t* second = nullptr;  // nullptr unless the stretch wraps past the end
    uint32_t secondBytes = 0;   // 0..65536
};

// An open waits this long. Under Wine the first DirectSound open of a session
// takes over 3 s (a real Windows answers at once), so Windows waits longer.
#if defined(_WIN32)
inline constexpr std::chrono::milliseconds kDeviceOpenLimit{6000};
#else
inline constexpr std::chrono::milliseconds kDeviceOpenLimit{3000};
#endif
// An open that may go on late (keepLate) is waited for this long: a sound
// card that has not answered by then is waited for beside the clock.
inline constexpr std::chrono::milliseconds kDeviceAnswerLimit{1000};
inline constexpr std::chrono::milliseconds kDeviceCloseLimit{150};  // a close waits this long

struct PortAudioOutput;
struct PortAudioOpen;

inline constexpr uint32_t kDeviceNameBytes = 256;  // room for an output device's name

struct RingDevice {
    RingDeviceKind kind = RingDeviceKind::none;  // which device is open; none when closed
    alignas(64) uint8_t ring[kRingBytes] = {};   // the frames, little-endian 16-bit, left first

    std::atomic<uint32_t> committed{0};  // bumped by every unlock; orders the writes before copies

    // output and directSound
    char outputName[kDeviceNameBytes] = {};  // set before the open: the device by name; "" default

    // output
    PortAudioOutput* soundCard = nullptr;      // the open stream; null unless kind is output
    std::shared_ptr<PortAudioOpen> reopening;  // a reopen under way, or null

    // The sound card given up by switchToClock, which a reopen opens again;
    // none while the device in use was never lost.
    RingDeviceKind lostKind = RingDeviceKind::none;

    // directSound
    DirectSoundOutput* directSound = nullptr;  // the open device; null unless kind is directSound
    std::shared_ptr<DirectSoundOpen> directSoundOpening;  // a late open or a reopen, or null
    void* window = nullptr;                          // set before open: for the cooperative level
    DirectSoundFactory createDirectSound = nullptr;  // set before open: null for the system's

    // clock
    std::chrono::steady_clock::time_point clockStart{};  // when the clock started
    uint32_t clockStartBytes = 0;  // the play position at clockStart, a multiple of 4

    // scripted
    std::atomic<uint32_t> scriptPosition{0};  // play position in bytes, 0..65535, set by the test
    uint32_t loseReads = 0;                   // that many next position reads report a lost buffer
    uint32_t failReads = 0;                   // that many next position reads fail
    uint32_t loseLocks = 0;                   // that many next locks report a lost buffer
    uint32_t failLocks = 0;                   // that many next locks fail
    bool lost = false;                      // lost and not yet restored: reads and locks report it
    std::atomic<bool> scriptEnded{false};   // set by the test: the device has stopped for good
    std::atomic<bool> scriptAnswers{true};  // set by the test: a reopen succeeds
    // Set by the test: the position stands for real time, as a sound card's
    // does, so that the time it stands still is caught up; by default it is
    // moved by hand, and standing still between moves means nothing.
    bool scriptKeepsTime = false;
    uint32_t positionReads = 0;  // position reads made (any outcome)
    uint32_t lockCount = 0;      // locks made (any outcome)
    uint32_t restoreCount = 0;   // restores made
};

// Opens the device of `kind` with the ring cleared and playing from offset 0.
// On failure returns false, leaves nothing open and, when `reason` is given,
// writes a short reason (at most reasonSize bytes including the terminator).
// An open that has not finished within `limit` counts as failed; with
// `keepLate` (DirectSound) it goes on, for clockBeside.
bool openRingDevice(RingDevice& device, RingDeviceKind kind, char* reason = nullptr,
                    uint32_t reasonSize = 0, std::chrono::milliseconds limit = kDeviceOpenLimit,
                    bool keepLate = false);
// After a failed open of `kind`: the clock device, and beside it the open of
// `kind` that went on late, if any, as a reopen (finishReopen takes the
// device over once it answers). True when such an open goes on.
bool clockBeside(RingDevice& device, RingDeviceKind kind);
// Stops the device and releases what it holds; safe on a closed device. True
// when that finished within `limit`; a release still under way goes on alone.
bool closeRingDevice(RingDevice& device, std::chrono::milliseconds limit = kDeviceCloseLimit);

// True once the device has stopped for good and will not play again.
bool ringDeviceEnded(const RingDevice& device);
// Lets go of the device without waiting for it and goes on with the clock
// device from play position `position` (a byte offset in the ring); the ring
// keeps its contents.
void switchToClock(RingDevice& device, uint32_t position);

// Starts to open the device that switchToClock gave up, on a thread of its
// own; the clock goes on meanwhile. False when there is nothing to reopen,
// an earlier attempt is still under way, or none can be started.
bool beginReopen(RingDevice& device);
// Whether an attempt is under way (it may have finished and await finishReopen).
bool reopenUnderWay(const RingDevice& device);
// Looks at the attempt without waiting for it. Once it has finished: when
// it succeeded, the device is the sound card again, its play position
// going on from `position` (a byte offset in the ring, where the clock
// stands), and the result is true; when it failed, the device stays the
// clock, and the next beginReopen may try again. False while it is under way.
bool finishReopen(RingDevice& device, uint32_t position);

// The play position as a byte offset within the ring, a multiple of 4.
RingResult readPlayPosition(RingDevice& device, uint32_t& position);
// The ring offset up to which the device may already have taken frames on
// their way to being heard: the play position for the clock and the scripted
// device; for the output, the end of the last buffer its callback copied plus
// one more buffer, which a callback may be copying right now; for DirectSound,
// its write cursor. Frames from there on may still be rewritten. Fails for an
// output that has not yet copied from the ring.
RingResult readTakenPosition(RingDevice& device, uint32_t& position);
// Makes `bytes` (1..65536) bytes from `offset` writable.
RingResult lockRing(RingDevice& device, uint32_t offset, uint32_t bytes, RingRegions& regions);
// Ends a write begun by lockRing; regions without pointers are allowed.
void unlockRing(RingDevice& device, const RingRegions& regions);
// Makes a lost buffer usable again.
void restoreRing(RingDevice& device);

// The names of the output devices the sound card's library offers (those
// with two or more output channels; on Windows every device DirectSound
// lists), and which of them is the default (-1: none). False, with a short reason in `reason`, when
// they cannot be listed.
struct OutputDeviceList {
    std::vector<std::string> names;
    int defaultIndex = -1;
};
bool listOutputDevices(OutputDeviceList& list, char* reason, uint32_t reasonSize);

}  // namespace viradaz
