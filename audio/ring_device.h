// The ring device: a looping 65536-byte buffer of 16-bit stereo frames at
// 44100 Hz that plays on and on from offset 0. It is cleared when it opens,
// written in place behind its play position, and its play position can be
// read at any time as a byte offset. Three kinds sit behind one record:
//
// - output: the sound card through PortAudio. Its callback copies frames from
//   the ring and advances a copy position; the play position it reports is the
//   frame being heard, derived from the callback's DAC times, so it trails the
//   copy position by the output latency.
// - clock: no sound; the play position advances with a monotonic clock at
//   176400 bytes per second.
// - scripted: for tests; the play position is set by hand and reads and locks
//   can be made to report a lost buffer or to fail.
//
// The stream serialises every call on one device (position reads, locks,
// unlocks and restores) under its own lock; only the output's callback runs
// beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/patch_layout.h"

namespace viradaz {

inline constexpr uint32_t kRingBytes = 65536;  // ring length in bytes, a power of two
inline constexpr uint32_t kRingMask = kRingBytes - 1;
inline constexpr uint32_t kFrameBytes = 4;  // one stereo frame of two 16-bit samples
inline constexpr uint32_t kBytesPerSecond = kSampleRate * kFrameBytes;  // 176400

enum class RingDeviceKind : uint8_t { none, output, clock, scripted };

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

// The state the output's callback publishes for position reads (seqlock).
struct OutputTiming {
    std::atomic<uint32_t> sequence{0};    // odd while the callback updates the fields
    std::atomic<uint64_t> firstFrame{0};  // absolute index of the first frame of the last buffer
    std::atomic<uint32_t> frameCount{0};  // frames in that buffer
    std::atomic<double> dacTime{0.0};     // stream time at which its first frame is heard
    std::atomic<bool> started{false};     // the callback has run at least once
};

inline constexpr uint32_t kDeviceNameBytes = 256;  // room for an output device's name

struct RingDevice {
    RingDeviceKind kind = RingDeviceKind::none;  // which device is open; none when closed
    alignas(64) uint8_t ring[kRingBytes] = {};   // the frames, little-endian 16-bit, left first

    // output
    char outputName[kDeviceNameBytes] = {};  // set before the open: the device by name; "" default
    void* paStream = nullptr;                // the PortAudio stream (PaStream*)
    bool paInitialised = false;              // Pa_Initialize succeeded and needs Pa_Terminate
    uint64_t copyFrame = 0;              // callback only: absolute index of the next frame to copy
    std::atomic<uint32_t> committed{0};  // bumped by every unlock; orders the writes before copies
    OutputTiming timing;                 // published by the callback
    uint64_t lastHeardFrame = 0;  // position reads only: keeps the reported position monotonic

    // clock
    std::chrono::steady_clock::time_point clockStart{};  // when the ring started playing

    // scripted
    std::atomic<uint32_t> scriptPosition{0};  // play position in bytes, 0..65535, set by the test
    uint32_t loseReads = 0;                   // that many next position reads report a lost buffer
    uint32_t failReads = 0;                   // that many next position reads fail
    uint32_t loseLocks = 0;                   // that many next locks report a lost buffer
    uint32_t failLocks = 0;                   // that many next locks fail
    bool lost = false;           // lost and not yet restored: reads and locks report it
    uint32_t positionReads = 0;  // position reads made (any outcome)
    uint32_t lockCount = 0;      // locks made (any outcome)
    uint32_t restoreCount = 0;   // restores made
};

// Opens the device of `kind` with the ring cleared and playing from offset 0.
// On failure returns false, leaves nothing open and, when `reason` is given,
// writes a short reason (at most reasonSize bytes including the terminator).
bool openRingDevice(RingDevice& device, RingDeviceKind kind, char* reason = nullptr,
                    uint32_t reasonSize = 0);
// Stops the device and releases what it holds; safe on a closed device.
void closeRingDevice(RingDevice& device);

// The play position as a byte offset within the ring, a multiple of 4.
RingResult readPlayPosition(RingDevice& device, uint32_t& position);
// The ring offset up to which the device may already have taken frames on
// their way to being heard: the play position for the clock and the scripted
// device; for the output, the end of the last buffer its callback copied plus
// one more buffer, which a callback may be copying right now. Frames from
// there on may still be rewritten.
RingResult readTakenPosition(RingDevice& device, uint32_t& position);
// Makes `bytes` (1..65536) bytes from `offset` writable.
RingResult lockRing(RingDevice& device, uint32_t offset, uint32_t bytes, RingRegions& regions);
// Ends a write begun by lockRing; regions without pointers are allowed.
void unlockRing(RingDevice& device, const RingRegions& regions);
// Makes a lost buffer usable again.
void restoreRing(RingDevice& device);

// The names of the output devices the sound card's library offers (those
// with two or more output channels), and which of them is the default
// (-1: none). False, with a short reason in `reason`, when they cannot be
// listed.
struct OutputDeviceList {
    std::vector<std::string> names;
    int defaultIndex = -1;
};
bool listOutputDevices(OutputDeviceList& list, char* reason, uint32_t reasonSize);

}  // namespace viradaz
