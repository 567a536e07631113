#include "ktz/play/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/pcm.h"
#include "platform/console.h"
#include "player/song_length.h"

namespace viradaz::ktz::play {

namespace {

bool silentSample(const float* lr) {
    return convertSample(lr[0], kPcmFullScale) == 0 && convertSample(lr[1], kPcmFullScale) == 0;
}

uint8_t voicesInUse(const SynthEngine& engine) {
    uint8_t n = 0;
    for (uint32_t v = 0; v < kVoices; ++v) n += engine.voiceChannel[v] >= 0 ? 1 : 0;
    return n;
}

LogEntry& newestEntry(Session& s) {
    return s.log[(s.logNext + kLogEntries - 1) % kLogEntries];
}

// The song ends at `pos` + `keep`: loop, or hold the end.
void reachEnd(Session& s, Playback& pb, uint64_t end) {
    s.silentRun = 0;
    s.fadeLeft = 0;
    if (s.loopSong) {
        seek(pb, 0);
        if (s.transport != Transport::fadingOut) s.transport = Transport::playing;
        return;
    }
    s.transport = Transport::ended;
    s.pausedAt = end;
}

// Renders the next piece of at most `n` samples at `out`, logs it and
// returns how many samples it covers (1..n).
uint32_t renderPiece(Session& s, float* out, uint32_t n) {
    LogEntry& e = s.log[s.logNext];
    e = LogEntry{};
    e.streamStart = s.produced;
    e.generation = s.current ? s.current->generation : 0;
    e.transport = s.transport;
    uint32_t keep = n;
    const bool sounding =
        s.current && (s.transport == Transport::playing || s.transport == Transport::fadingIn ||
                      s.transport == Transport::fadingOut);
    if (!sounding) {
        std::fill(out, out + 2 * size_t{n}, 0.0f);
        e.songStart = s.pausedAt;
        if (s.current) e.voices = voicesInUse(*s.current->playback.main.engine);
    } else {
        Version& v = *s.current;
        Playback& pb = v.playback;
        const uint64_t pos = playbackPosition(pb);
        if (pos >= v.endLimit) {
            // Moved to the very end (or past it): the song is over here.
            reachEnd(s, pb, pos);
            return 0;
        }
        uint32_t m = n;
        if (s.transport != Transport::playing) m = std::min(m, s.fadeLeft);
        m = static_cast<uint32_t>(std::min<uint64_t>(m, v.endLimit - pos));
        std::fill(std::begin(s.piecePeaks), std::end(s.piecePeaks), 0.0f);
        pb.channelPeaks = s.piecePeaks;
        render(pb, out, m);
        pb.channelPeaks = nullptr;

        // The end, decided sample by sample on the unfaded output.
        keep = m;
        bool end = false;
        const uint64_t last = v.file.facts.lastEventSample;
        for (uint64_t i = last > pos ? last - pos : 0; i < m; ++i) {
            s.silentRun = silentSample(out + 2 * i) ? s.silentRun + 1 : 0;
            if (s.silentRun == kEndSilenceSamples) {
                keep = static_cast<uint32_t>(i + 1);
                end = true;
                break;
            }
        }
        if (pos + m == v.endLimit) end = true;

        if (s.transport == Transport::fadingOut || s.transport == Transport::fadingIn) {
            const uint32_t done = kFadeSamples - s.fadeLeft;
            const bool in = s.transport == Transport::fadingIn;
            for (uint32_t i = 0; i < keep; ++i) {
                const uint32_t k = done + i;
                const float gain = static_cast<float>(in ? k + 1 : kFadeSamples - 1 - k) /
                                   static_cast<float>(kFadeSamples);
                out[2 * i] *= gain;
                out[2 * i + 1] *= gain;
            }
            s.fadeLeft -= keep;
            if (s.fadeLeft == 0) s.transport = in ? Transport::playing : Transport::paused;
        }
        e.songStart = pos;
        e.advancing = true;
        std::copy(std::begin(s.piecePeaks), std::end(s.piecePeaks), e.channelPeaks);
        float peak = 0.0f;
        for (uint32_t i = 0; i < 2 * keep; ++i) peak = std::max(peak, std::fabs(out[i]));
        e.masterPeak = peak;
        // What the output clips, at the volume it plays at.
        const float limit = (kPcmLimit + 0.5f) / s.stream->volumeGain.load();
        if (peak > limit)
            for (uint32_t i = 0; i < keep; ++i)
                s.clipped += std::fabs(out[2 * i]) > limit || std::fabs(out[2 * i + 1]) > limit;
        e.voices = voicesInUse(*pb.main.engine);
        if (end) reachEnd(s, pb, pos + keep);
    }
    e.clipped = s.clipped;
    e.count = keep;
    s.produced += keep;
    s.logNext = (s.logNext + 1) % kLogEntries;
    s.logCount = std::min(s.logCount + 1, kLogEntries);
    return keep;
}

// Where the song stands at stream index `index` by the log, for `version`;
// nothing when the log has no piece of it there or after it.
std::optional<uint64_t> loggedPosition(Session& s, int64_t index, const Version* version) {
    if (!version) return std::nullopt;
    std::optional<uint64_t> found;
    for (uint32_t k = 0; k < s.logCount; ++k) {
        const LogEntry& e = s.log[(s.logNext + kLogEntries - 1 - k) % kLogEntries];
        if (e.streamStart + e.count <= index) break;
        if (e.generation != version->generation) continue;
        if (e.streamStart <= index)
            return e.advancing ? e.songStart + static_cast<uint64_t>(index - e.streamStart)
                               : e.songStart;
        found = e.songStart;  // a later piece: the version starts there
    }
    return found;
}

// The song position of the next sample the fill would render.
uint64_t naturalPosition(Session& s) {
    if (!s.current) return 0;
    if (s.transport == Transport::paused || s.transport == Transport::ended) return s.pausedAt;
    return playbackPosition(s.current->playback);
}

// Takes back what the device has not taken and drops it from the log;
// returns the song position at the new write point.
uint64_t takeBack(Session& s) {
    const uint32_t dropped = discardQueued(*s.stream, kDiscardMarginBytes);
    if (dropped == 0) return naturalPosition(s);
    s.produced -= dropped / kFrameBytes;
    const std::optional<uint64_t> logged = loggedPosition(s, s.produced, s.current);
    while (s.logCount > 0) {
        LogEntry& last = newestEntry(s);
        if (last.streamStart >= s.produced) {
            s.logNext = (s.logNext + kLogEntries - 1) % kLogEntries;
            --s.logCount;
            continue;
        }
        if (last.streamStart + last.count > s.produced)
            last.count = static_cast<uint32_t>(s.produced - last.streamStart);
        break;
    }
    return logged ? *logged : naturalPosition(s);
}

// Goes on from song sample `at` in the transport state as it stands: a fade
// in progress goes on where `at` lies within it.
void restartAt(Session& s, uint64_t at) {
    if (!s.current) return;
    Playback& pb = s.current->playback;
    switch (s.transport) {
        case Transport::paused:
        case Transport::ended:
            return;
        case Transport::playing:
            seek(pb, at);
            return;
        case Transport::fadingOut:
        case Transport::fadingIn: {
            const uint64_t into = at >= s.pausedAt ? at - s.pausedAt : 0;
            if (into >= kFadeSamples) {
                s.transport =
                    s.transport == Transport::fadingIn ? Transport::playing : Transport::paused;
                s.fadeLeft = 0;
            } else {
                s.fadeLeft = kFadeSamples - static_cast<uint32_t>(into);
            }
            if (s.transport != Transport::paused) seek(pb, at);
            return;
        }
    }
}

// A seek of the current version to `at`; a paused one stays paused there.
void moveLocked(Session& s, uint64_t at) {
    if (!s.current) return;
    s.silentRun = 0;
    s.fadeLeft = 0;
    if (s.transport == Transport::paused || s.transport == Transport::fadingOut) {
        s.transport = Transport::paused;
        s.pausedAt = at;
    } else {
        s.transport = Transport::playing;
        seek(s.current->playback, at);
    }
}

}  // namespace

PlaybackConfig playbackConfigFor(uint64_t samples, std::optional<uint32_t> seed) {
    PlaybackConfig c;
    c.seed = seed;
    c.prepareEngine = true;
    c.snapshotInterval = kSnapshotInterval;
    const uint64_t intervals = samples / kSnapshotInterval + 2;
    c.snapshotMemory =
        std::clamp(intervals * kSnapshotBytesPerInterval, kMinSnapshotMemory, kMaxSnapshotMemory);
    return c;
}

namespace {

// Finds where the version's sound ends, as ktz render ends it; without the
// memory for an engine of its own the length stays unknown.
void measureLength(Version& v, std::optional<uint32_t> seed) {
    std::unique_ptr<SynthEngine> engine(new (std::nothrow) SynthEngine);
    if (!engine) return;
    SongLengthOptions how;
    how.seed = seed.value_or(0);
    how.tailSamples = kTailSamples;
    how.stop = &v.stopMeasuring;
    const SongLength l = measureSongLength(v.file.image.data(), v.file.image.size(), *engine, how);
    if (l.complete) v.length.store(std::max<uint64_t>(l.endSample, 1));
}

}  // namespace

std::unique_ptr<Version> makeVersion(LoadedFile file, uint32_t generation,
                                     std::optional<uint32_t> seed) {
    auto v = std::make_unique<Version>();
    v->file = std::move(file);
    v->generation = generation;
    v->endLimit = v->file.facts.lastEventSample + kTailSamples;
    if (!open(v->playback, v->file.image.data(), v->file.image.size(),
              playbackConfigFor(v->endLimit, seed)))
        return nullptr;
    Version* raw = v.get();
    // The length is measured and the snapshots filled in on threads of their
    // own. Where no thread can be started (the address space is short), the
    // length is measured here before playing, and every seek is made at once,
    // rendering on from the nearest snapshot.
    try {
        v->measurer = std::thread([raw, seed] {
            platform::lowerThreadPriority();
            measureLength(*raw, seed);
        });
    } catch (const std::system_error&) {
        measureLength(*raw, seed);
    }
    try {
        v->preparer = std::thread([raw] {
            platform::lowerThreadPriority();  // it yields to the fill thread and to the keys
            const uint64_t last = prepare(raw->playback, raw->endLimit, &raw->stopPreparing);
            raw->prepared.store(last >= raw->endLimit);
        });
    } catch (const std::system_error&) {
        raw->prepared.store(true);
    }
    return v;
}

Version::~Version() {
    stopPreparing.store(true);
    stopMeasuring.store(true);
    if (preparer.joinable()) preparer.join();
    if (measurer.joinable()) measurer.join();
    close(playback);
}

void dropVersion(std::unique_ptr<Version>& v) {
    v.reset();
}

bool seekIsShort(Version& v, uint64_t sample) {
    return v.prepared.load() || sample <= preparedUntil(v.playback) + kSnapshotInterval;
}

void fillCallback(void* user, float* buffer, uint32_t count) {
    Session& s = *static_cast<Session*>(user);
    const auto began = std::chrono::steady_clock::now();
    for (uint32_t done = 0; done < count;)
        done += renderPiece(s, buffer + 2 * size_t{done}, std::min(count - done, kPieceSamples));
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double audio = static_cast<double>(count) / kSampleRate;
    const double weight = std::min(1.0, audio / 0.5);  // about half a second of memory
    const double load = s.load.load(std::memory_order_relaxed);
    s.load.store(static_cast<float>(load + (spent / audio - load) * weight),
                 std::memory_order_relaxed);
}

void switchTo(Session& s, Version* version, std::optional<uint64_t> at, bool interrupt) {
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        const uint64_t here = interrupt ? takeBack(s) : naturalPosition(s);
        uint64_t start = at.value_or(here);
        s.current = version;
        s.silentRun = 0;
        s.fadeLeft = 0;
        s.clipped = 0;
        if (version) {
            start = std::min(start, version->file.facts.lastEventSample);
            seek(version->playback, start);
        }
        const bool ended = s.transport == Transport::ended;
        if (s.transport == Transport::paused || s.transport == Transport::fadingOut) {
            s.transport = Transport::paused;
        } else if (!(ended && !at)) {
            s.transport = Transport::playing;
        }
        s.pausedAt = start;
        if (ended && !at && version) s.pausedAt = version->file.facts.lastEventSample;
    }
    wake(*s.stream);
}

void seekTo(Session& s, uint64_t at) {
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        takeBack(s);
        moveLocked(s, at);
    }
    wake(*s.stream);
}

uint64_t seekBy(Session& s, int64_t delta, uint64_t limit) {
    uint64_t at = 0;
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        const auto here = static_cast<int64_t>(takeBack(s));
        at = static_cast<uint64_t>(
            std::clamp<int64_t>(here + delta, 0, static_cast<int64_t>(limit)));
        moveLocked(s, at);
    }
    wake(*s.stream);
    return at;
}

void setPaused(Session& s, bool paused) {
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        const uint64_t at = takeBack(s);
        if (!s.current) return;
        Playback& pb = s.current->playback;
        const bool running =
            s.transport == Transport::playing || s.transport == Transport::fadingIn;
        if (paused && running) {
            seek(pb, at);
            s.transport = Transport::fadingOut;
            s.fadeLeft = kFadeSamples;
            s.pausedAt = at;
        } else if (!paused && !running && s.transport != Transport::ended) {
            seek(pb, s.pausedAt);
            s.transport = Transport::fadingIn;
            s.fadeLeft = kFadeSamples;
        }
    }
    wake(*s.stream);
}

void setMuted(Session& s, uint32_t mask) {
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        const uint64_t at = takeBack(s);
        if (s.current) {
            s.current->playback.mutedChannels.store(mask);
            restartAt(s, at);
        }
    }
    wake(*s.stream);
}

void setVolume(Session& s, float volume) {
    {
        std::lock_guard<std::mutex> guard(s.stream->lock);
        const uint64_t at = takeBack(s);
        viradaz::setVolume(*s.stream, volume);
        restartAt(s, at);
    }
    wake(*s.stream);
}

void setLoopSong(Session& s, bool loop) {
    std::lock_guard<std::mutex> guard(s.stream->lock);
    s.loopSong = loop;
}

uint64_t songPosition(Session& s) {
    std::lock_guard<std::mutex> guard(s.stream->lock);
    return naturalPosition(s);
}

bool isPaused(Session& s) {
    std::lock_guard<std::mutex> guard(s.stream->lock);
    return s.transport == Transport::paused || s.transport == Transport::fadingOut;
}

bool reachedEnd(Session& s) {
    std::lock_guard<std::mutex> guard(s.stream->lock);
    return s.current && s.transport == Transport::ended;
}

Heard heardNow(Session& s) {
    const int32_t position = getPosition(*s.stream);
    s.heardBytes += static_cast<int32_t>(static_cast<uint32_t>(position) -
                                         static_cast<uint32_t>(s.lastPosition));
    s.lastPosition = position;
    const int64_t h = s.heardBytes >= 0 ? s.heardBytes / kFrameBytes
                                        : -((-s.heardBytes + kFrameBytes - 1) / kFrameBytes);
    Heard heard;
    std::lock_guard<std::mutex> guard(s.stream->lock);
    bool found = false;
    for (uint32_t k = 0; k < s.logCount; ++k) {
        const LogEntry& e = s.log[(s.logNext + kLogEntries - 1 - k) % kLogEntries];
        if (e.streamStart > h) continue;
        if (e.streamStart + e.count + kMeterWindow <= h) break;
        if (e.generation != 0) {
            for (uint32_t ch = 0; ch < kStrips; ++ch)
                heard.channelPeaks[ch] = std::max(heard.channelPeaks[ch], e.channelPeaks[ch]);
            heard.masterPeak = std::max(heard.masterPeak, e.masterPeak);
        }
        if (!found) {
            found = true;
            heard.started = true;
            heard.generation = e.generation;
            heard.transport = e.transport;
            heard.voices = e.voices;
            heard.clipped = e.clipped;
            const int64_t into = std::min<int64_t>(h - e.streamStart, e.count);
            heard.position = e.advancing ? e.songStart + static_cast<uint64_t>(into) : e.songStart;
        }
    }
    if (!found && s.logCount > 0 && h >= 0) {
        // Older than the log reaches: its oldest piece.
        const LogEntry& e = s.log[(s.logNext + kLogEntries - s.logCount) % kLogEntries];
        heard.started = true;
        heard.generation = e.generation;
        heard.transport = e.transport;
        heard.position = e.songStart;
    }
    return heard;
}

}  // namespace viradaz::ktz::play
