#include "audio/ring_device.h"

#include <cstdio>
#include <cstring>

#include "audio/portaudio_output.h"

namespace viradaz {

namespace {

void setReason(char* reason, uint32_t reasonSize, const char* text) {
    if (reason && reasonSize > 0) std::snprintf(reason, reasonSize, "%s", text);
}

uint32_t clockPosition(const RingDevice& device) {
    auto elapsed = std::chrono::steady_clock::now() - device.clockStart;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns < 0) ns = 0;
    // Whole frames only: 44100 frames a second.
    uint64_t frames = static_cast<uint64_t>(ns) / 1000u * kSampleRate / 1000000u;
    return (device.clockStartBytes + static_cast<uint32_t>(frames * kFrameBytes)) & kRingMask;
}

}  // namespace

bool openRingDevice(RingDevice& device, RingDeviceKind kind, char* reason, uint32_t reasonSize,
                    std::chrono::milliseconds limit) {
    closeRingDevice(device);
    std::memset(device.ring, 0, sizeof device.ring);
    device.lost = false;
    device.scriptEnded.store(false);
    switch (kind) {
        case RingDeviceKind::output:
            device.soundCard = openPortAudioOutput(device, limit, reason, reasonSize);
            if (!device.soundCard) return false;
            break;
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
    bool closed = releasePortAudioOutput(device.soundCard, limit);
    device.soundCard = nullptr;
    device.kind = RingDeviceKind::none;
    return closed;
}

bool ringDeviceEnded(const RingDevice& device) {
    switch (device.kind) {
        case RingDeviceKind::output:
            return portAudioEnded(*device.soundCard);
        case RingDeviceKind::scripted:
            return device.scriptEnded.load();
        case RingDeviceKind::clock:
        case RingDeviceKind::none:
            break;
    }
    return false;
}

void switchToClock(RingDevice& device, uint32_t position) {
    releasePortAudioOutput(device.soundCard, std::chrono::milliseconds(0));
    device.soundCard = nullptr;
    device.lost = false;
    device.clockStart = std::chrono::steady_clock::now();
    device.clockStartBytes = position & kRingMask & ~(kFrameBytes - 1u);
    device.kind = RingDeviceKind::clock;
}

RingResult readPlayPosition(RingDevice& device, uint32_t& position) {
    switch (device.kind) {
        case RingDeviceKind::output:
            position = static_cast<uint32_t>(portAudioHeardFrame(*device.soundCard) * kFrameBytes) &
                       kRingMask;
            return RingResult::ok;
        case RingDeviceKind::clock:
            position = clockPosition(device);
            return RingResult::ok;
        case RingDeviceKind::scripted:
            ++device.positionReads;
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
    if (device.kind != RingDeviceKind::output) return readPlayPosition(device, position);
    uint64_t frame = 0;
    if (!portAudioTakenFrame(*device.soundCard, frame)) return RingResult::failed;
    position = static_cast<uint32_t>(frame * kFrameBytes) & kRingMask;
    return RingResult::ok;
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
    offset &= kRingMask;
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

void unlockRing(RingDevice& device, const RingRegions&) {
    device.committed.fetch_add(1, std::memory_order_release);
}

void restoreRing(RingDevice& device) {
    if (device.kind == RingDeviceKind::scripted) ++device.restoreCount;
    device.lost = false;
}

}  // namespace viradaz
