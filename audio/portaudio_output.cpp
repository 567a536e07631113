#include "audio/portaudio_output.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "audio/quiet_thread.h"
#include "audio/ring_device.h"
#if defined(VIRADAZ_HAVE_JACK)
#include <jack/jack.h>
#endif

namespace viradaz {

namespace {

// About 100 ms: a loaded machine may hold the callback's thread, or the sound
// server's, for tens of milliseconds, and the stream must not run dry then
// ("now playing" allows for the latency, and the ring is 0.37 s).
constexpr double kSuggestedLatency = 0.100;
constexpr double kLongestLead = 2.0;  // seconds; a longer reported latency is taken as this
// A stream whose play position moves this much faster than the sample rate
// over a whole window has lost its device.
constexpr double kRunawayPace = 1.5;
constexpr int64_t kPaceWindowNs = 1000000000;

// Where the callback may copy from: nowhere until the opener hands the link
// over, the ring while attached, nowhere again once detached.
enum LinkState : uint32_t { kPending, kAttached, kDetached };

// What the callback publishes for position reads (a seqlock).
struct OutputTiming {
    std::atomic<uint32_t> sequence{0};    // odd while the callback updates the fields
    std::atomic<uint64_t> firstFrame{0};  // absolute index of the first frame of the last buffer
    std::atomic<uint32_t> frameCount{0};  // frames in that buffer
    std::atomic<int64_t> heardAtNs{0};    // monotonic time at which its first frame is heard
    std::atomic<bool> started{false};     // the callback has published at least once
};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setReason(char* reason, uint32_t reasonSize, const char* text) {
    if (reason && reasonSize > 0) std::snprintf(reason, reasonSize, "%s", text);
}

// PortAudio's set-up and tear-down are not safe to run on two threads at once.
std::mutex& libraryLock() {
    static std::mutex lock;
    return lock;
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

}  // namespace

struct PortAudioOutput {
    PaStream* stream = nullptr;          // the open stream; null until Pa_OpenStream succeeded
    bool initialised = false;            // Pa_Initialize succeeded and needs Pa_Terminate
    double latency = kSuggestedLatency;  // seconds from a callback to its first frame being heard,
                                         // for host APIs that report no DAC time
    RingDevice* device = nullptr;        // the ring; read by the callback only while attached
    PortAudioRender render = nullptr;    // or what renders in the callback instead of a ring
    void* renderUser = nullptr;          // passed to render
    double askedLatency = kSuggestedLatency;  // seconds of buffer asked for
    char outputName[256] = {};                // the device by name, copied at the start; "" default
    char deviceName[256] = {};                // the name of the device opened
    std::atomic<uint32_t> state{kPending};
    std::atomic<bool> inCallback{false};  // the callback is past its state check and not done
    std::atomic<bool> ended{false};       // the stream has stopped (the finished callback ran)
    uint64_t copyFrame = 0;               // callback only: absolute index of the next frame
    OutputTiming timing;                  // published by the callback
    uint64_t lastHeardFrame = 0;          // position reads only: keeps the position monotonic
    int64_t paceFromNs = 0;               // position reads only: the start of the pace window
    uint64_t paceFromFrame = 0;           // and the frame heard then
    std::atomic<bool> runaway{false};     // it played far faster than the sample rate
};

namespace {

// Copies the frames at the copy position and advances it; publishes when the
// first of them reaches the converter.
int outputCallback(const void*, void* output, unsigned long frameCount,
                   const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags,
                   void* user) {
    PortAudioOutput& link = *static_cast<PortAudioOutput*>(user);
    auto* out = static_cast<uint8_t*>(output);
    uint64_t bytes = static_cast<uint64_t>(frameCount) * kFrameBytes;
    link.inCallback.store(true);
    if (link.state.load() != kAttached) {
        link.inCallback.store(false);
        std::memset(out, 0, bytes);
        return paContinue;
    }
    uint64_t first = link.copyFrame;
    if (link.render) {
        link.render(link.renderUser, static_cast<int16_t*>(output), frameCount,
                    (flags & paOutputUnderflow) != 0);
    } else {
        RingDevice& device = *link.device;
        device.committed.load(std::memory_order_acquire);
        uint32_t offset = static_cast<uint32_t>(first * kFrameBytes) & kRingMask;
        while (bytes > 0) {
            uint32_t run = kRingBytes - offset;
            if (run > bytes) run = static_cast<uint32_t>(bytes);
            std::memcpy(out, device.ring + offset, run);
            out += run;
            bytes -= run;
            offset = (offset + run) & kRingMask;
        }
    }
    link.copyFrame = first + frameCount;

    // How long until the first frame is heard: the DAC time is on the stream's
    // own clock, so only its distance from the callback's time is used.
    double lead = link.latency;
    if (timeInfo && timeInfo->outputBufferDacTime > 0.0)
        lead = timeInfo->outputBufferDacTime - timeInfo->currentTime;
    if (!(lead >= 0.0)) lead = 0.0;
    if (lead > kLongestLead) lead = kLongestLead;
    int64_t heardAt = steadyNs() + static_cast<int64_t>(lead * 1e9);

    OutputTiming& t = link.timing;
    uint32_t seq = t.sequence.load(std::memory_order_relaxed);
    t.sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    t.firstFrame.store(first, std::memory_order_relaxed);
    t.frameCount.store(static_cast<uint32_t>(frameCount), std::memory_order_relaxed);
    t.heardAtNs.store(heardAt, std::memory_order_relaxed);
    t.started.store(true, std::memory_order_relaxed);
    t.sequence.store(seq + 2, std::memory_order_release);
    link.inCallback.store(false, std::memory_order_release);
    return paContinue;
}

void onStreamFinished(void* user) {
    static_cast<PortAudioOutput*>(user)->ended.store(true);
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

// Starts the sound library, quietly; false with the reason. Under libraryLock.
bool initialiseLibrary(char* reason, uint32_t reasonSize) {
    silenceSoundLibraries();
    if (!soundConfigurationUsable(reason, reasonSize)) return false;
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    return true;
}

// Everything that may wait on the sound server; runs under libraryLock.
bool openStream(PortAudioOutput& link, char* reason, uint32_t reasonSize) {
    if (!initialiseLibrary(reason, reasonSize)) return false;
    link.initialised = true;
    PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (link.outputName[0] != '\0') {
        index = namedOutput(link.outputName);
        if (index == paNoDevice) {
            char text[160];
            std::snprintf(text, sizeof text, "no output device named \"%.120s\"", link.outputName);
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
    params.suggestedLatency = link.askedLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &params, kSampleRate,
                                paFramesPerBufferUnspecified, paNoFlag, outputCallback, &link);
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    link.stream = stream;
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index))
        std::snprintf(link.deviceName, sizeof link.deviceName, "%s", info->name ? info->name : "");
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream))
        if (info->outputLatency > 0.0 && info->outputLatency < kLongestLead)
            link.latency = info->outputLatency;
    Pa_SetStreamFinishedCallback(stream, onStreamFinished);
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        setReason(reason, reasonSize, Pa_GetErrorText(err));
        return false;
    }
    return true;
}

// Closes whatever `link` holds and frees it; may wait on the sound server.
void closeLink(PortAudioOutput* link) {
    {
        std::lock_guard<std::mutex> guard(libraryLock());
        if (link->stream) {
            Pa_AbortStream(link->stream);
            Pa_CloseStream(link->stream);
        }
        if (link->initialised) Pa_Terminate();
    }
    delete link;
}

// One side of a hand-over between a caller that waits with a limit and a
// thread that may never return: whoever is last frees it.
struct HandOver {
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false;   // the thread is done
    bool abandoned = false;  // the caller stopped waiting
    PortAudioOutput* link = nullptr;
    char reason[160] = {};
};

}  // namespace

struct PortAudioOpen : HandOver {};

namespace {

// Opens `link` on a thread of its own.
std::shared_ptr<PortAudioOpen> beginOpen(PortAudioOutput* link) {
    auto task = std::make_shared<PortAudioOpen>();
    try {
        startQuietThread([task, link]() mutable {
            // The sound library's threads, started by the open (the one that
            // runs the callback, the one that talks to the sound server),
            // have the priority of this one.
            raiseThisThread();
            char why[sizeof task->reason] = "";
            bool ok = false;
            {
                std::lock_guard<std::mutex> guard(libraryLock());
                ok = openStream(*link, why, sizeof why);
            }
            if (!ok) {
                closeLink(link);
                link = nullptr;
            }
            bool abandoned = false;
            {
                std::lock_guard<std::mutex> guard(task->mutex);
                abandoned = task->abandoned;
                task->link = abandoned ? nullptr : link;
                std::memcpy(task->reason, why, sizeof why);
                task->finished = true;
            }
            task->condition.notify_all();
            // Too late: the caller went on without it, and never saw the ring played.
            if (abandoned && link) closeLink(link);
        }).detach();
    } catch (...) {
        delete link;
        return nullptr;
    }
    return task;
}

}  // namespace

std::shared_ptr<PortAudioOpen> beginPortAudioOpen(RingDevice& device) {
    auto* link = new (std::nothrow) PortAudioOutput;
    if (!link) return nullptr;
    link->device = &device;
    std::memcpy(link->outputName, device.outputName, sizeof link->outputName);
    link->outputName[sizeof link->outputName - 1] = '\0';
    return beginOpen(link);
}

std::shared_ptr<PortAudioOpen> beginPortAudioOpen(const PortAudioRendering& rendering) {
    auto* link = new (std::nothrow) PortAudioOutput;
    if (!link) return nullptr;
    link->render = rendering.render;
    link->renderUser = rendering.user;
    link->askedLatency = rendering.latency;
    link->latency = rendering.latency;
    std::snprintf(link->outputName, sizeof link->outputName, "%s",
                  rendering.outputName ? rendering.outputName : "");
    return beginOpen(link);
}

double portAudioLatency(const PortAudioOutput& link) {
    return link.latency;
}

const char* portAudioDeviceName(const PortAudioOutput& link) {
    return link.deviceName;
}

bool portAudioOpenFinished(PortAudioOpen& task) {
    std::lock_guard<std::mutex> guard(task.mutex);
    return task.finished;
}

PortAudioOutput* takePortAudioOpen(PortAudioOpen& task, char* reason, uint32_t reasonSize) {
    std::lock_guard<std::mutex> guard(task.mutex);
    PortAudioOutput* link = std::exchange(task.link, nullptr);
    if (!link) setReason(reason, reasonSize, task.reason);
    return link;
}

void abandonPortAudioOpen(PortAudioOpen& task) {
    PortAudioOutput* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(task.mutex);
        task.abandoned = true;
        link = std::exchange(task.link, nullptr);
    }
    if (link) releasePortAudioOutput(link, std::chrono::milliseconds(0));
}

void attachPortAudioOutput(PortAudioOutput& link, uint64_t startFrame) {
    link.copyFrame = startFrame;
    link.lastHeardFrame = startFrame;
    link.state.store(kAttached);
}

PortAudioOutput* openPortAudioOutput(RingDevice& device, std::chrono::milliseconds limit,
                                     char* reason, uint32_t reasonSize) {
    std::shared_ptr<PortAudioOpen> task = beginPortAudioOpen(device);
    if (!task) {
        setReason(reason, reasonSize, "cannot start a thread for the sound output");
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> guard(task->mutex);
        if (!task->condition.wait_for(guard, limit, [&] { return task->finished; })) {
            task->abandoned = true;
            setReason(reason, reasonSize, "the sound server did not answer");
            return nullptr;
        }
    }
    PortAudioOutput* link = takePortAudioOpen(*task, reason, reasonSize);
    if (link) attachPortAudioOutput(*link, 0);
    return link;
}

bool releasePortAudioOutput(PortAudioOutput* link, std::chrono::milliseconds limit) {
    if (!link) return true;
    // From here on the callback plays zeros; one already copying finishes first.
    link->state.store(kDetached);
    while (link->inCallback.load()) std::this_thread::yield();
    auto task = std::make_shared<HandOver>();
    try {
        startQuietThread([task, link] {
            closeLink(link);
            {
                std::lock_guard<std::mutex> guard(task->mutex);
                task->finished = true;
            }
            task->condition.notify_all();
        }).detach();
    } catch (...) {
        return false;  // left open, playing zeros, until the process ends
    }
    std::unique_lock<std::mutex> guard(task->mutex);
    return task->condition.wait_for(guard, limit, [&] { return task->finished; });
}

// The frame being heard now: the callback's last buffer reaches the converter
// at its published time, and frames follow each other at the sample rate.
uint64_t portAudioHeardFrame(PortAudioOutput& link) {
    OutputTiming& t = link.timing;
    uint64_t first = 0;
    uint32_t count = 0;
    int64_t heardAt = 0;
    bool started = false;
    for (;;) {
        uint32_t seq = t.sequence.load(std::memory_order_acquire);
        if (seq & 1u) continue;
        first = t.firstFrame.load(std::memory_order_relaxed);
        count = t.frameCount.load(std::memory_order_relaxed);
        heardAt = t.heardAtNs.load(std::memory_order_relaxed);
        started = t.started.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.sequence.load(std::memory_order_relaxed) == seq) break;
    }
    const int64_t now = steadyNs();
    if (!started) {
        return link.lastHeardFrame;
    }
    double frames =
        static_cast<double>(first) + static_cast<double>(now - heardAt) * 1e-9 * kSampleRate;
    double last = static_cast<double>(first + count);
    if (frames > last) frames = last;  // nothing beyond what was copied is heard
    uint64_t heard = frames > 0.0 ? static_cast<uint64_t>(frames) : 0;
    if (heard < link.lastHeardFrame) heard = link.lastHeardFrame;
    link.lastHeardFrame = heard;
    // A stream that plays far faster than the sample rate, second after
    // second, has lost its device (its sink went away under it).
    if (link.paceFromNs == 0 || heard < link.paceFromFrame) {
        link.paceFromNs = now;
        link.paceFromFrame = heard;
    } else if (now - link.paceFromNs >= kPaceWindowNs) {
        const double pace = static_cast<double>(heard - link.paceFromFrame) /
                            (static_cast<double>(now - link.paceFromNs) * 1e-9 * kSampleRate);
        if (pace > kRunawayPace) link.runaway.store(true);
        link.paceFromNs = now;
        link.paceFromFrame = heard;
    }
    return heard;
}

bool portAudioTakenFrame(PortAudioOutput& link, uint64_t& frame) {
    OutputTiming& t = link.timing;
    for (;;) {
        uint32_t seq = t.sequence.load(std::memory_order_acquire);
        if (seq & 1u) continue;
        const uint64_t end = t.firstFrame.load(std::memory_order_relaxed) +
                             2 * uint64_t{t.frameCount.load(std::memory_order_relaxed)};
        const bool started = t.started.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.sequence.load(std::memory_order_relaxed) != seq) continue;
        frame = end;
        return started;
    }
}

bool listOutputDevices(OutputDeviceList& list, char* reason, uint32_t reasonSize) {
    list = OutputDeviceList{};
    std::lock_guard<std::mutex> guard(libraryLock());
    if (!initialiseLibrary(reason, reasonSize)) return false;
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

bool portAudioEnded(const PortAudioOutput& link) {
    return link.ended.load() || link.runaway.load();
}

}  // namespace viradaz
