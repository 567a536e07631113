#include "audio/audio_stream.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>

#include "audio/quiet_thread.h"
#include "engine/pcm.h"

namespace viradaz {

namespace {

constexpr auto kWatchGap = std::chrono::seconds(1);  // fills this far apart: the thread was held

// Fills one region from `src`: L bytes take L / 2 floats.
void convertRegion(uint8_t* dest, uint32_t bytes, const float* src, float gain) {
    uint32_t count = bytes / 2;
    for (uint32_t i = 0; i < count; ++i) {
        auto v = static_cast<uint16_t>(convertSample(src[i], gain));
        dest[2 * i] = static_cast<uint8_t>(v & 0xFFu);
        dest[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Converts the floats at `src` for `bytes` bytes of a locked stretch, from
// byte `offset` of it on: region 1 first, then region 2.
void convertStretch(const RingRegions& r, uint32_t offset, uint32_t bytes, const float* src,
                    float gain) {
    if (r.first && offset < r.firstBytes) {
        const uint32_t part = bytes < r.firstBytes - offset ? bytes : r.firstBytes - offset;
        convertRegion(r.first + offset, part, src, gain);
        offset += part;
        bytes -= part;
        src += part / 2;
    }
    if (r.second && bytes > 0) convertRegion(r.second + (offset - r.firstBytes), bytes, src, gain);
}

// Bytes from the start of a region up to and including its last non-zero
// sample; 0 when the region is silent.
uint32_t soundedBytes(const uint8_t* region, uint32_t bytes) {
    for (uint32_t b = bytes & ~1u; b >= 2; b -= 2)
        if (region[b - 2] != 0 || region[b - 1] != 0) return b;
    return 0;
}

// Reads the play position into playCursor; a lost buffer is restored and read
// once more; any other failure keeps the previous reading.
void readCursor(AudioStream& s) {
    uint32_t position = 0;
    RingResult r = readPlayPosition(s.device, position);
    if (r == RingResult::lost) {
        restoreRing(s.device);
        r = readPlayPosition(s.device, position);
    }
    if (r == RingResult::ok) s.playCursor = position;
}

// Whether the time a device's position stands still is song time lost: for
// every device that plays in real time.
bool keepsTime(const RingDevice& device) {
    return device.kind != RingDeviceKind::scripted || device.scriptKeepsTime;
}

// Adds `bytes` of song to render and drop before the next fill (at most
// kLostCatchUpMs worth in all), in whole fill steps.
void addCatchUp(AudioStream& s, int64_t bytes) {
    if (bytes <= 0) return;
    uint64_t total = s.catchUpBytes + static_cast<uint64_t>(bytes);
    const uint64_t most = uint64_t{kLostCatchUpMs} * kBytesPerSecond / 1000;
    if (total > most) total = most;
    s.catchUpBytes = static_cast<uint32_t>(total) & ~(kFillStepBytes - 1u);
}

int64_t microsecondsOf(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Brings the song's lag behind the clock up to date at `now`, `sinceLast`
// after the last look, and once it is `threshold` bytes or more, sets all of
// it to be caught up. What is left of the lag carries over to the next look.
void keepClock(AudioStream& s, std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::duration sinceLast, int64_t threshold) {
    // The produced bytes once the fill due now has been made: where the
    // song is heard, in the units of bytesWritten.
    const uint32_t heard = static_cast<uint32_t>(s.bytesWritten) +
                           (((s.playCursor & ~(kFillStepBytes - 1u)) - s.writePos) & kRingMask);
    int64_t lag = 0;
    // Not before the device has begun to play (the song begins at its start),
    // nor for the scripted device moved by hand.
    if (s.cursorHasMoved && keepsTime(s.device)) {
        const int64_t byClock = microsecondsOf(now - s.clockMark) * kBytesPerSecond / 1000000;
        const int64_t moved = static_cast<int32_t>(heard - static_cast<uint32_t>(s.clockMarkBytes));
        lag = byClock - moved - s.catchUpBytes;
        if (lag > 0 && sinceLast.count() > 0)
            lag -= microsecondsOf(sinceLast) * kLagForgivenUs / 1000 * kBytesPerSecond / 1000000000;
        if (lag < 0) lag = 0;  // ahead of the clock: the device's own pace counts
        if (lag >= threshold) {
            const uint32_t before = s.catchUpBytes;
            addCatchUp(s, lag);
            lag -= s.catchUpBytes - before;
        }
    }
    s.clockMarkBytes = static_cast<int32_t>(heard + s.catchUpBytes);
    s.clockMark = now - std::chrono::microseconds(lag * 1000000 / kBytesPerSecond);
}

// Gives up a device that has stopped for good or whose play position has not
// moved for lostAfterMs, and goes on with the clock from that position.
void watchForLoss(AudioStream& s) {
    auto now = std::chrono::steady_clock::now();
    // Time in which the fill thread did not run (the process was stopped with
    // Ctrl-Z) says nothing about the device, nor moves the song: it does not count.
    const auto sinceLast = now - s.lastWatchAt;
    if (sinceLast > kWatchGap) {
        s.cursorMovedAt += sinceLast;
        s.clockMark += sinceLast;
    }
    s.lastWatchAt = now;
    if (s.playCursor != s.watchedCursor) {
        s.cursorHasMoved = true;
        s.watchedCursor = s.playCursor;
        s.cursorMovedAt = now;
    }
    keepClock(s, now, sinceLast,
              int64_t{kLagCatchUpMs} * kBytesPerSecond / 1000 & ~int64_t{kFillStepBytes - 1});
    RingDeviceKind kind = s.device.kind;
    if (kind != RingDeviceKind::output && kind != RingDeviceKind::directSound &&
        kind != RingDeviceKind::scripted)
        return;
    if (!ringDeviceEnded(s.device) &&
        now - s.cursorMovedAt < std::chrono::milliseconds(s.lostAfterMs))
        return;
    // The song goes on by the clock from where it would be by now, had the
    // device played on: whatever it lags is caught up.
    keepClock(s, now, {}, kFillStepBytes);
    switchToClock(s.device, s.playCursor);
    s.deviceKind.store(RingDeviceKind::clock);
    s.outputLost.store(true);
    s.outputLosses.fetch_add(1);
    s.reopenBegun = false;
    s.reopenTriedAt = now;
}

// Renders the song time the stream lags behind the clock, and drops it: the
// position and the song move on by as much.
void catchUp(AudioStream& s) {
    const uint32_t most = s.callbackSamples != 0 && s.callbackSamples < kRingBytes / 2 / kFrameBytes
                              ? s.callbackSamples * kFrameBytes
                              : kRingBytes / 2;
    while (s.catchUpBytes > 0) {
        const uint32_t bytes = s.catchUpBytes < most ? s.catchUpBytes : most;
        if (s.callback) s.callback(s.user, s.floatBuffer, bytes / kFrameBytes);
        s.bytesWritten = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) + bytes);
        s.catchUpBytes -= bytes;
    }
}

// While a lost sound card is replaced by the clock: tries to open it again
// every reopenEveryMs, each attempt on a thread of its own; once one has
// succeeded, the sound card takes over from the clock's position.
void tendReopen(AudioStream& s) {
    if (s.reopenEveryMs == 0 || s.device.kind != RingDeviceKind::clock ||
        s.device.lostKind == RingDeviceKind::none)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (s.reopenBegun) {
        if (finishReopen(s.device, s.playCursor)) {
            s.reopenBegun = false;
            s.watchedCursor = s.playCursor;
            s.cursorMovedAt = now;
            s.deviceKind.store(s.device.kind);
            s.outputLost.store(false);
            s.outputReturns.fetch_add(1);
        } else if (!reopenUnderWay(s.device)) {
            s.reopenBegun = false;  // it failed: the next try a period from now
            s.reopenTriedAt = now;
        }
        return;
    }
    if (now - s.reopenTriedAt < std::chrono::milliseconds(s.reopenEveryMs)) return;
    s.reopenTriedAt = now;
    s.reopenBegun = beginReopen(s.device);
}

// Runs at a raised priority where the system allows it: the best a normal
// thread can have, without real-time scheduling. Failure is fine.
void raiseThreadPriority() {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
#else
    raiseThisThread();
#endif
}

void fillThread(AudioStream* s) {
    raiseThreadPriority();
    while (!s->exitRequested.load(std::memory_order_acquire)) {
        {
            std::unique_lock<std::mutex> guard(s->wakeEvent.mutex);
            s->wakeEvent.condition.wait_for(guard, std::chrono::milliseconds(kFillPeriodMs),
                                            [s] { return s->wakeEvent.signalled; });
            s->wakeEvent.signalled = false;
        }
        fillOnce(*s);
    }
    std::lock_guard<std::mutex> guard(s->doneMutex);
    s->threadDone = true;
    s->doneCondition.notify_all();
}

}  // namespace

void fillOnce(AudioStream& s) {
    s.regions = RingRegions{};
    std::lock_guard<std::mutex> guard(s.lock);
    for (;;) {
        readCursor(s);
        watchForLoss(s);
        catchUp(s);
        tendReopen(s);
        uint32_t newPos = s.playCursor & ~(kFillStepBytes - 1u);
        if (newPos == s.writePos) return;
        uint32_t n = (newPos - s.writePos) & kRingMask;
        s.bytesWritten = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) + n);
        s.blockGain = s.volumeGain.load(std::memory_order_relaxed);
        uint32_t from = s.writePos;
        // The stretch is heard one whole turn after the byte now playing.
        uint32_t stretchStart = static_cast<uint32_t>(s.bytesWritten) - n + kRingBytes;
        s.writePos = newPos;
        RingResult r = lockRing(s.device, from, n, s.regions);
        if (r == RingResult::lost) {
            // The stretch is skipped: not rendered, not written, yet counted.
            restoreRing(s.device);
            continue;
        }
        // Rendered and converted in pieces when asked to, so that the first
        // of them reaches the ring early in a long fill.
        const uint32_t samples = n / kFrameBytes;
        const uint32_t piece = s.callbackSamples != 0 ? s.callbackSamples : samples;
        for (uint32_t done = 0; done < samples;) {
            const uint32_t count = samples - done < piece ? samples - done : piece;
            float* floats = s.floatBuffer + 2 * size_t{done};
            if (s.callback) s.callback(s.user, floats, count);
            convertStretch(s.regions, done * kFrameBytes, count * kFrameBytes, floats, s.blockGain);
            done += count;
            if (done < samples) s.device.committed.fetch_add(1, std::memory_order_release);
        }
        uint32_t sounded = 0;
        if (s.regions.second) sounded = soundedBytes(s.regions.second, s.regions.secondBytes);
        if (sounded != 0)
            sounded += s.regions.firstBytes;
        else if (s.regions.first)
            sounded = soundedBytes(s.regions.first, s.regions.firstBytes);
        if (sounded != 0)
            s.soundEnd.store(static_cast<int32_t>(stretchStart + sounded),
                             std::memory_order_relaxed);
        unlockRing(s.device, s.regions);
        return;
    }
}

bool start(AudioStream& s, RenderCallback callback, void* user) {
    close(s);
    s.callback = callback;
    s.user = user;
    s.fallbackReason[0] = '\0';
    s.deviceKind.store(RingDeviceKind::none);
    s.outputLost.store(false);
    s.outputLosses.store(0);
    s.outputReturns.store(0);
    s.reopenBegun = false;
    s.catchUpBytes = 0;
    s.cursorHasMoved = false;
    s.volumeGain.store(0.0f);
    s.blockGain = 0.0f;
    s.exitRequested.store(false);
    s.regions = RingRegions{};
    s.playCursor = 0;
    s.writePos = 0;
    s.watchedCursor = 0;
    s.wakeEvent.signalled = false;
    s.threadDone = false;
    std::memset(s.floatBuffer, 0, sizeof s.floatBuffer);

    RingDeviceKind kind = kSoundCardKind;
    switch (s.deviceChoice) {
        case AudioDeviceChoice::automatic:
        case AudioDeviceChoice::output:
            kind = kSoundCardKind;
            break;
        case AudioDeviceChoice::clock:
            kind = RingDeviceKind::clock;
            break;
        case AudioDeviceChoice::scripted:
            kind = RingDeviceKind::scripted;
            break;
    }
    s.device.window = s.window;
    // Chosen automatically, DirectSound is waited for a moment only: one that
    // has not answered by then is waited for beside the clock, counted as
    // lost from the start, and takes over from the clock once it answers.
    const bool keepLate =
        s.deviceChoice == AudioDeviceChoice::automatic && kind == RingDeviceKind::directSound;
    bool opened = openRingDevice(s.device, kind, s.fallbackReason, sizeof s.fallbackReason,
                                 keepLate ? kDeviceAnswerLimit : kDeviceOpenLimit, keepLate);
    if (!opened && s.deviceChoice == AudioDeviceChoice::automatic) {
        if (clockBeside(s.device, kind)) {
            s.outputLost.store(true);
            s.outputLosses.store(1);
            s.reopenBegun = true;
        }
        kind = RingDeviceKind::clock;
        opened = s.device.kind == kind;
    } else if (opened) {
        s.fallbackReason[0] = '\0';
    }
    if (!opened) {
        close(s);
        return false;
    }
    s.deviceKind.store(kind);
    s.bytesWritten = kInitialPosition;
    s.lastPosition = kInitialPosition;
    s.soundEnd.store(kInitialPosition);
    s.volumeGain.store(kPcmFullScale);
    s.cursorMovedAt = std::chrono::steady_clock::now();
    s.lastWatchAt = s.cursorMovedAt;
    s.clockMark = s.cursorMovedAt;
    s.clockMarkBytes = s.bytesWritten;
    s.started = true;
    if (s.runFillThread) s.thread = startQuietThread([&s] { fillThread(&s); });
    return true;
}

bool close(AudioStream& s) {
    s.exitRequested.store(true, std::memory_order_release);
    if (s.thread.joinable()) {
        wake(s);
        std::unique_lock<std::mutex> guard(s.doneMutex);
        if (!s.doneCondition.wait_for(guard, std::chrono::milliseconds(1000),
                                      [&s] { return s.threadDone; })) {
            std::fputs("viradaz: the audio thread has not ended after 1 s; waiting for it\n",
                       stderr);
            s.doneCondition.wait(guard, [&s] { return s.threadDone; });
        }
        guard.unlock();
        s.thread.join();
    }
    bool closed = closeRingDevice(s.device);
    s.started = false;
    return closed;
}

int32_t getPosition(AudioStream& s) {
    if (!s.started) return s.lastPosition;
    uint32_t position = 0;
    uint32_t writePos = 0;
    int32_t bytesWritten = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (readPlayPosition(s.device, position) == RingResult::ok)
            s.playCursor = position;
        else
            position = s.playCursor;
        writePos = s.writePos;
        bytesWritten = s.bytesWritten;
    }
    uint32_t d = (position - writePos) & kRingMask;
    if (d < kPositionHoldBytes)
        s.lastPosition = static_cast<int32_t>(static_cast<uint32_t>(bytesWritten) + d);
    return s.lastPosition;
}

uint32_t discardQueued(AudioStream& s, uint32_t marginBytes) {
    if (!s.started) return 0;
    uint32_t play = 0;
    uint32_t taken = 0;
    if (readPlayPosition(s.device, play) != RingResult::ok ||
        readTakenPosition(s.device, taken) != RingResult::ok)
        return 0;
    // Rendered and not yet heard; right after a fill that is the whole ring.
    uint32_t queued = (s.writePos - play) & kRingMask;
    if (queued == 0) queued = kRingBytes;
    // Kept up to the first fill step of the ring at or past the margin, so
    // that fills stay on whole steps.
    const uint32_t ahead = ((taken - play) & kRingMask) + marginBytes;
    const uint32_t keep = ahead + ((0u - (play + ahead)) & (kFillStepBytes - 1));
    if (keep >= queued) return 0;
    const uint32_t dropped = queued - keep;
    s.writePos = (s.writePos - dropped) & kRingMask;
    s.bytesWritten = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) - dropped);
    // Whatever sounded in the dropped stretch is sound no more.
    const auto writeEnd = static_cast<int32_t>(static_cast<uint32_t>(s.bytesWritten) + kRingBytes);
    if (static_cast<int32_t>(static_cast<uint32_t>(s.soundEnd.load()) -
                             static_cast<uint32_t>(writeEnd)) > 0)
        s.soundEnd.store(writeEnd);
    return dropped;
}

void setVolume(AudioStream& s, float volume) {
    s.volumeGain.store(volume * kPcmFullScale, std::memory_order_relaxed);
}

void wake(AudioStream& s) {
    {
        std::lock_guard<std::mutex> guard(s.wakeEvent.mutex);
        s.wakeEvent.signalled = true;
    }
    s.wakeEvent.condition.notify_one();
}

}  // namespace viradaz
