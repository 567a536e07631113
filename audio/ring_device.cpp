#include "audio/ring_device.h"

#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include "audio/portaudio_output.h"
#endif

namespace viradaz {

namespace {

void setReason(char* reason, uint32_t reasonSize, const char* text) {
    if (reason && reasonSize > 0) std::snprintf(reason, reasonSize, "%s", text);
}

// Turns the time since `clockStart` into a ring offset, on top of the offset the clock started
// from. After exactly one second, 1000000 µs give 44100 frames or 176400 bytes, which from start 0
// wraps to 45328.
uint32_t clockPosition(const RingDevice& device) {
    auto elapsed = std::chrono::steady_clock::now() - device.clockStart;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns < 0) ns = 0;
    // Whole frames only: 44100 frames a second.
    uint64_t frames = static_cast<uint64_t>(ns) / 1000u * kSampleRate / 1000000u;
    // Narrowing to 32 bits before the mask loses nothing that matters, since the ring length
    // divides 2^32.
    return (device.clockStartBytes + static_cast<uint32_t>(frames * kFrameBytes)) & kRingMask;
}

#if defined(_WIN32)
// The lost code is tested first so that it is told apart from other failures; for the rest the
// sign decides.
RingResult ringResultOf(long code) {
    if (code == kBufferLostResult) return RingResult::lost;
    return code >= 0 ? RingResult::ok : RingResult::failed;
}
#endif

// Lets go of the sound card, waiting for it at most `limit`.
bool releaseSoundCard(RingDevice& device, std::chrono::milliseconds limit) {
    bool closed = true;
#if defined(_WIN32)
    closed = releaseDirectSoundOutput(device.directSound, limit);
    // The pointer is dropped even when the close timed out, because the release has taken the link
    // over and may free it at any time.
    device.directSound = nullptr;
#else
    closed = releasePortAudioOutput(device.soundCard, limit);
    device.soundCard = nullptr;
#endif
    return closed;
}

}  // namespace

bool openRingDevice(RingDevice& device, RingDeviceKind kind, char* reason, uint32_t reasonSize,
                    std::chrono::milliseconds limit, bool keepLate) {
    closeRingDevice(device);
    std::memset(device.ring, 0, sizeof device.ring);
    device.lost = false;
    device.scriptEnded.store(false);
    device.scriptKeepsTime = false;
    switch (kind) {
        case RingDeviceKind::output:
#if defined(_WIN32)
            setReason(reason, reasonSize, "no such device here");
            return false;
#else
            static_cast<void>(keepLate);  // a late PortAudio open is not waited for
            device.soundCard = openPortAudioOutput(device, limit, reason, reasonSize);
            if (!device.soundCard) return false;
            break;
#endif
        case RingDeviceKind::directSound:
#if defined(_WIN32)
            device.directSound = openDirectSoundOutput(
                device.createDirectSound, device.outputName, device.window, limit, reason,
                reasonSize, keepLate ? &device.directSoundOpening : nullptr);
            if (!device.directSound) return false;
            break;
#else
            setReason(reason, reasonSize, "no such device here");
            return false;
#endif
        case RingDeviceKind::clock:
            device.clockStart = std::chrono::steady_clock::now();
            device.clockStartBytes = 0;
            break;
        case RingDeviceKind::scripted:
            break;
        case RingDeviceKind::none:
            setReason(reason, reasonSize, "no device chosen");
            return false;
    }
    device.kind = kind;
    return true;
}

bool closeRingDevice(RingDevice& device, std::chrono::milliseconds limit) {
#if defined(_WIN32)
    if (device.directSoundOpening) abandonDirectSoundOpen(*device.directSoundOpening);
    device.directSoundOpening.reset();
#else
    if (device.reopening) abandonPortAudioOpen(*device.reopening);
    device.reopening.reset();
#endif
    bool closed = releaseSoundCard(device, limit);
    device.kind = RingDeviceKind::none;
    device.lostKind = RingDeviceKind::none;
    return closed;
}

bool ringDeviceEnded(const RingDevice& device) {
    switch (device.kind) {
        case RingDeviceKind::output:
#if !defined(_WIN32)
            return portAudioEnded(*device.soundCard);
#else
            break;
#endif
        case RingDeviceKind::scripted:
            return device.scriptEnded.load();
        case RingDeviceKind::directSound:
        case RingDeviceKind::clock:
        case RingDeviceKind::none:
            break;
    }
    return false;
}

void switchToClock(RingDevice& device, uint32_t position) {
    if (device.kind != RingDeviceKind::clock) device.lostKind = device.kind;
    releaseSoundCard(device, std::chrono::milliseconds(0));
    device.lost = false;
    device.clockStart = std::chrono::steady_clock::now();
    device.clockStartBytes = position & kRingMask & ~(kFrameBytes - 1u);
    device.kind = RingDeviceKind::clock;
}

bool clockBeside(RingDevice& device, RingDeviceKind kind) {
    std::shared_ptr<DirectSoundOpen> late = std::move(device.directSoundOpening);
    openRingDevice(device, RingDeviceKind::clock);
    if (!late) return false;
    device.directSoundOpening = std::move(late);
    device.lostKind = kind;
    return true;
}

bool beginReopen(RingDevice& device) {
    if (device.kind != RingDeviceKind::clock || reopenUnderWay(device)) return false;
    switch (device.lostKind) {
        case RingDeviceKind::output:
#if !defined(_WIN32)
            device.reopening = beginPortAudioOpen(device);
            return device.reopening != nullptr;
#else
            return false;
#endif
        case RingDeviceKind::scripted:
            return true;  // answered at once, as scriptAnswers says
        case RingDeviceKind::directSound:
#if defined(_WIN32)
            // Its ring is its own buffer: the new one is given the clock's
            // when it is taken over.
            device.directSoundOpening =
                beginDirectSoundOpen(device.createDirectSound, device.outputName, device.window);
            return device.directSoundOpening != nullptr;
#else
            return false;
#endif
        case RingDeviceKind::clock:
        case RingDeviceKind::none:
            break;
    }
    return false;
}

bool reopenUnderWay(const RingDevice& device) {
    return device.reopening != nullptr || device.directSoundOpening != nullptr;
}

bool finishReopen(RingDevice& device, uint32_t position) {
    if (device.kind != RingDeviceKind::clock) return false;
    position &= kRingMask & ~(kFrameBytes - 1u);
    if (device.lostKind == RingDeviceKind::scripted) {
        if (!device.scriptAnswers.load()) return false;
        device.scriptEnded.store(false);
        device.scriptPosition.store(position);
        device.kind = RingDeviceKind::scripted;
        device.lostKind = RingDeviceKind::none;
        return true;
    }
#if !defined(_WIN32)
    if (!device.reopening || !portAudioOpenFinished(*device.reopening)) return false;
    PortAudioOutput* link = takePortAudioOpen(*device.reopening, nullptr, 0);
    device.reopening.reset();
    if (!link) return false;
    attachPortAudioOutput(*link, position / kFrameBytes);
    device.soundCard = link;
    device.kind = RingDeviceKind::output;
    device.lostKind = RingDeviceKind::none;
    return true;
#else
    if (!device.directSoundOpening || !directSoundOpenFinished(*device.directSoundOpening))
        return false;
    // The new buffer gets the clock's ring and plays on from its position.
    DirectSoundOutput* output =
        takeDirectSoundOpen(*device.directSoundOpening, device.ring, position);
    device.directSoundOpening.reset();
    if (!output) return false;
    device.directSound = output;
    device.kind = RingDeviceKind::directSound;
    device.lostKind = RingDeviceKind::none;
    return true;
#endif
}

RingResult readPlayPosition(RingDevice& device, uint32_t& position) {
    switch (device.kind) {
        case RingDeviceKind::output:
#if !defined(_WIN32)
            // The frame index keeps growing while the ring repeats every 16384 frames: frame 20000
            // is byte 80000, which is offset 14464.
            position = static_cast<uint32_t>(portAudioHeardFrame(*device.soundCard) * kFrameBytes) &
                       kRingMask;
            return RingResult::ok;
#else
            break;
#endif
        case RingDeviceKind::directSound: {
#if defined(_WIN32)
            uint32_t cursor = 0;
            RingResult r = ringResultOf(directSoundPosition(*device.directSound, cursor));
            if (r == RingResult::ok) position = cursor & kRingMask & ~(kFrameBytes - 1u);
            return r;
#else
            break;
#endif
        }
        case RingDeviceKind::clock:
            position = clockPosition(device);
            return RingResult::ok;
        case RingDeviceKind::scripted:
            ++device.positionReads;
            // A loss sticks until restoreRing, a reopen or switchToClock clears it. While it
            // lasts, reads return before the failure count below is touched.
            if (device.loseReads > 0) {
                --device.loseReads;
                device.lost = true;
            }
            if (device.lost) return RingResult::lost;
            if (device.failReads > 0) {
                --device.failReads;
                return RingResult::failed;
            }
            position = device.scriptPosition.load(std::memory_order_relaxed) & kRingMask;
            return RingResult::ok;
        case RingDeviceKind::none:
            break;
    }
    return RingResult::failed;
}

RingResult readTakenPosition(RingDevice& device, uint32_t& position) {
    switch (device.kind) {
        case RingDeviceKind::output: {
#if !defined(_WIN32)
            uint64_t frame = 0;
            // Before the first copy the buffer size is unknown, so no offset can be called free to
            // rewrite.
            if (!portAudioTakenFrame(*device.soundCard, frame)) return RingResult::failed;
            position = static_cast<uint32_t>(frame * kFrameBytes) & kRingMask;
            return RingResult::ok;
#else
            return RingResult::failed;
#endif
        }
        case RingDeviceKind::directSound: {
#if defined(_WIN32)
            uint32_t play = 0;
            uint32_t write = 0;
            RingResult r = ringResultOf(directSoundPosition(*device.directSound, play, &write));
            if (r == RingResult::ok) position = write & kRingMask & ~(kFrameBytes - 1u);
            return r;
#else
            return RingResult::failed;
#endif
        }
        case RingDeviceKind::clock:
        case RingDeviceKind::scripted:
        case RingDeviceKind::none:
            break;
    }
    // For the scripted kind this counts as a position read and uses up its pending losses and
    // failures.
    return readPlayPosition(device, position);
}

RingResult lockRing(RingDevice& device, uint32_t offset, uint32_t bytes, RingRegions& regions) {
    regions = RingRegions{};
    if (device.kind == RingDeviceKind::none || bytes == 0 || bytes > kRingBytes)
        return RingResult::failed;
    if (device.kind == RingDeviceKind::scripted) {
        ++device.lockCount;
        if (device.loseLocks > 0) {
            --device.loseLocks;
            device.lost = true;
        }
        if (device.lost) return RingResult::lost;
        if (device.failLocks > 0) {
            --device.failLocks;
            return RingResult::failed;
        }
    }
    // Wrapped before the run is measured, so the run is at least one byte.
    offset &= kRingMask;
#if defined(_WIN32)
    if (device.kind == RingDeviceKind::directSound) {
        void* first = nullptr;
        void* second = nullptr;
        RingResult r =
            ringResultOf(directSoundLock(*device.directSound, offset, bytes, &first,
                                         &regions.firstBytes, &second, &regions.secondBytes));
        if (r != RingResult::ok) {
            // Discards whatever the failed call stored, so the caller finds no pointers or lengths
            // to write through.
            regions = RingRegions{};
            return r;
        }
        regions.first = static_cast<uint8_t*>(first);
        regions.second = static_cast<uint8_t*>(second);
        if (!regions.first) regions.firstBytes = 0;
        if (!regions.second) regions.secondBytes = 0;
        return r;
    }
#endif
    // Bytes left before the ring's end. A lock of 1000 bytes at offset 65000 gets 536 there and
    // the other 464 from offset 0.
    uint32_t run = kRingBytes - offset;
    regions.first = device.ring + offset;
    if (bytes <= run) {
        regions.firstBytes = bytes;
    } else {
        regions.firstBytes = run;
        regions.second = device.ring;
        regions.secondBytes = bytes - run;
    }
    return RingResult::ok;
}

void unlockRing(RingDevice& device, const RingRegions& regions) {
#if defined(_WIN32)
    if (device.kind == RingDeviceKind::directSound)
        directSoundUnlock(*device.directSound, regions.first, regions.firstBytes, regions.second,
                          regions.secondBytes);
#else
    static_cast<void>(regions);
#endif
    // Pairs with the acquire load at the start of the callback's copy: a callback that sees this
    // count also sees the samples written before it.
    device.committed.fetch_add(1, std::memory_order_release);
}

void restoreRing(RingDevice& device) {
    if (device.kind == RingDeviceKind::scripted) ++device.restoreCount;
#if defined(_WIN32)
    if (device.kind == RingDeviceKind::directSound) directSoundRestore(*device.directSound);
#endif
    // Until this is cleared, scripted reads and locks go on reporting the loss.
    device.lost = false;
}

}  // namespace viradaz
