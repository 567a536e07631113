#include "audio/ring_device.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdio>
#include <cstring>
#if defined(VIRADAZ_HAVE_JACK)
#include <jack/jack.h>
#endif

namespace viradaz {

namespace {

// About 40 ms: few callbacks a second, yet "now playing" stays close to what is heard.
constexpr double kSuggestedLatency = 0.040;

void setReason(char* reason, uint32_t reasonSize, const char* text) {
    if (reason && reasonSize > 0) std::snprintf(reason, reasonSize, "%s", text);
}

// The sound libraries below PortAudio print their own diagnostics on standard
// error; the user should see only ours.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
#if defined(VIRADAZ_HAVE_JACK)
void quietJack(const char*) {}
#endif

void silenceSoundLibraries() {
    snd_lib_error_set_handler(quietAlsa);
#if defined(VIRADAZ_HAVE_JACK)
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
#endif
}

// Copies the frames at the copy position and advances it; publishes when the
// first of them reaches the converter.
int outputCallback(const void*, void* output, unsigned long frameCount,
                   const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags, void* user) {
    RingDevice& device = *static_cast<RingDevice*>(user);
    device.committed.load(std::memory_order_acquire);
    auto* out = static_cast<uint8_t*>(output);
    uint64_t first = device.copyFrame;
    uint32_t offset = static_cast<uint32_t>(first * kFrameBytes) & kRingMask;
    uint64_t bytes = static_cast<uint64_t>(frameCount) * kFrameBytes;
    while (bytes > 0) {
        uint32_t run = kRingBytes - offset;
        if (run > bytes) run = static_cast<uint32_t>(bytes);
        std::memcpy(out, device.ring + offset, run);
        out += run;
        bytes -= run;
        offset = (offset + run) & kRingMask;
    }
    device.copyFrame = first + frameCount;

    double dac = timeInfo ? timeInfo->outputBufferDacTime : 0.0;
    if (dac <= 0.0) {
        // Some host APIs leave the DAC time out: estimate it from the latency.
        const PaStreamInfo* info = Pa_GetStreamInfo(static_cast<PaStream*>(device.paStream));
        dac = Pa_GetStreamTime(static_cast<PaStream*>(device.paStream)) +
              (info ? info->outputLatency : kSuggestedLatency);
    }
    OutputTiming& t = device.timing;
    uint32_t seq = t.sequence.load(std::memory_order_relaxed);
    t.sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    t.firstFrame.store(first, std::memory_order_relaxed);
    t.frameCount.store(static_cast<uint32_t>(frameCount), std::memory_order_relaxed);
    t.dacTime.store(dac, std::memory_order_relaxed);
    t.started.store(true, std::memory_order_relaxed);
    t.sequence.store(seq + 2, std::memory_order_release);
    return paContinue;
}

// The sound library's device list is built from its configuration; with no
// output devices configured at all its enumeration fails on an assertion
// instead of reporting an error, so that case is caught first.
bool soundConfigurationUsable(char* reason, uint32_t reasonSize) {
    if (snd_config_update() < 0 || snd_config == nullptr) {
        setReason(reason, reasonSize, "the sound configuration cannot be read");
        return false;
    }
    snd_config_t* pcm = nullptr;
    if (snd_config_search(snd_config, "pcm", &pcm) < 0) {
        setReason(reason, reasonSize, "the sound configuration defines no output devices");
        return false;
    }
    return true;
}

// Output devices with room for stereo.
bool stereoOutput(const PaDeviceInfo* info) {
    return info && info->maxOutputChannels >= 2 && info->name;
}

// The output device whose name is `name`, or paNoDevice.
PaDeviceIndex namedOutput(const char* name) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (stereoOutput(info) && std::strcmp(info->name, name) == 0) return i;
    }
    return paNoDevice;
}

bool openOutput(RingDevice& device, char* reason, uint32_t reasonSize) {
    silenceSoundLibraries();
    if (!soundConfigurationUsable(reason, reasonSize)) return false;
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    device.paInitialised = true;
    PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (device.outputName[0] != '\0') {
        index = namedOutput(device.outputName);
        if (index == paNoDevice) {
            char text[kDeviceNameBytes + 32];
            std::snprintf(text, sizeof text, "no output device named \"%s\"", device.outputName);
            setReason(reason, reasonSize, text);
            return false;
        }
    }
    if (index == paNoDevice) {
        setReason(reason, reasonSize, "no default output device");
        return false;
    }
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = 2;
    params.sampleFormat = paInt16;
    params.suggestedLatency = kSuggestedLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    PaStream* stream = nullptr;
    err = Pa_OpenStream(&stream, nullptr, &params, kSampleRate, paFramesPerBufferUnspecified,
                        paNoFlag, outputCallback, &device);
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    device.paStream = stream;
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    return true;
}

// The frame being heard now: the callback's last buffer reaches the converter
// at its DAC time, and frames follow each other at the sample rate.
uint64_t heardFrame(RingDevice& device) {
    OutputTiming& t = device.timing;
    uint64_t first = 0;
    uint32_t count = 0;
    double dac = 0.0;
    bool started = false;
    for (;;) {
        uint32_t seq = t.sequence.load(std::memory_order_acquire);
        if (seq & 1u) continue;
        first = t.firstFrame.load(std::memory_order_relaxed);
        count = t.frameCount.load(std::memory_order_relaxed);
        dac = t.dacTime.load(std::memory_order_relaxed);
        started = t.started.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.sequence.load(std::memory_order_relaxed) == seq) break;
    }
    if (!started) return 0;
    double now = Pa_GetStreamTime(static_cast<PaStream*>(device.paStream));
    double frames = static_cast<double>(first) + (now - dac) * kSampleRate;
    double last = static_cast<double>(first + count);
    if (frames > last) frames = last;  // nothing beyond what was copied is heard
    uint64_t heard = frames > 0.0 ? static_cast<uint64_t>(frames) : 0;
    if (heard < device.lastHeardFrame) heard = device.lastHeardFrame;
    device.lastHeardFrame = heard;
    return heard;
}

uint32_t clockPosition(const RingDevice& device) {
    auto elapsed = std::chrono::steady_clock::now() - device.clockStart;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns < 0) ns = 0;
    // Whole frames only: 44100 frames a second.
    uint64_t frames = static_cast<uint64_t>(ns) / 1000u * kSampleRate / 1000000u;
    return static_cast<uint32_t>(frames * kFrameBytes) & kRingMask;
}

}  // namespace

bool openRingDevice(RingDevice& device, RingDeviceKind kind, char* reason, uint32_t reasonSize) {
    closeRingDevice(device);
    std::memset(device.ring, 0, sizeof device.ring);
    device.copyFrame = 0;
    device.lastHeardFrame = 0;
    device.timing.started.store(false);
    device.lost = false;
    switch (kind) {
        case RingDeviceKind::output:
            if (!openOutput(device, reason, reasonSize)) {
                closeRingDevice(device);
                return false;
            }
            break;
        case RingDeviceKind::clock:
            device.clockStart = std::chrono::steady_clock::now();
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

void closeRingDevice(RingDevice& device) {
    if (device.paStream) {
        auto* stream = static_cast<PaStream*>(device.paStream);
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        device.paStream = nullptr;
    }
    if (device.paInitialised) {
        Pa_Terminate();
        device.paInitialised = false;
    }
    device.kind = RingDeviceKind::none;
}

RingResult readPlayPosition(RingDevice& device, uint32_t& position) {
    switch (device.kind) {
        case RingDeviceKind::output:
            position = static_cast<uint32_t>(heardFrame(device) * kFrameBytes) & kRingMask;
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
    OutputTiming& t = device.timing;
    uint64_t end = 0;
    for (;;) {
        uint32_t seq = t.sequence.load(std::memory_order_acquire);
        if (seq & 1u) continue;
        end = t.firstFrame.load(std::memory_order_relaxed) +
              2 * uint64_t{t.frameCount.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.sequence.load(std::memory_order_relaxed) == seq) break;
    }
    position = static_cast<uint32_t>(end * kFrameBytes) & kRingMask;
    return RingResult::ok;
}

bool listOutputDevices(OutputDeviceList& list, char* reason, uint32_t reasonSize) {
    list = OutputDeviceList{};
    silenceSoundLibraries();
    if (!soundConfigurationUsable(reason, reasonSize)) return false;
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    const PaDeviceIndex standard = Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!stereoOutput(info)) continue;
        if (i == standard) list.defaultIndex = static_cast<int>(list.names.size());
        list.names.emplace_back(info->name);
    }
    Pa_Terminate();
    return true;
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
