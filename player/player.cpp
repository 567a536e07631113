#include "player/player.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/pcm.h"
#include "engine/synth_engine.h"

namespace viradaz {

namespace {

constexpr uint32_t kStreamChunk = 1024;  // output samples the resampler makes a step

// The probe of the main engine: the voices of each block while rendering.
void countVoices(void* context, uint32_t) {
    auto& p = *static_cast<Player*>(context);
    if (!p.metering) return;
    const SynthEngine& engine = *p.playback.main.engine;
    uint32_t voices = 0;
    for (uint32_t v = 0; v < kVoices; ++v) voices += engine.voiceChannel[v] >= 0 ? 1u : 0u;
    p.voicesMax = std::max(p.voicesMax, voices);
}

// The song's next samples in the player's channels: stereo as it is, mono
// mixed from stereo.
void songSamples(Player& p, float* dest, uint32_t count) {
    p.songSamples += count;
    if (p.channels == 2) {
        render(p.playback, dest, count);
        return;
    }
    while (count > 0) {
        const uint32_t n = std::min(count, kPlayerChunk);
        const float* lr = p.stereo.get();
        render(p.playback, p.stereo.get(), n);
        for (uint32_t i = 0; i < n; ++i) dest[i] = (lr[2 * i] + lr[2 * i + 1]) * 0.5f;
        dest += n;
        count -= n;
    }
}

// The resampler's source.
void resamplerSource(void* user, float* dest, uint32_t count) {
    songSamples(*static_cast<Player*>(user), dest, count);
}

// `count` frames of `channels` interleaved floats into the caller's buffer
// at frame `at`, in its layout and type.
void writeFrames(const float* src, uint32_t channels, bool planar, void* buffer, size_t capacity,
                 size_t at, uint32_t count, SampleType type) {
    if (type == SampleType::float32) {
        auto* out = static_cast<float*>(buffer);
        if (!planar || channels == 1) {
            std::memcpy(out + at * channels, src, sizeof(float) * count * channels);
            return;
        }
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < count; ++i) out[c * capacity + at + i] = src[i * channels + c];
        return;
    }
    auto* out = static_cast<int16_t*>(buffer);
    if (!planar || channels == 1) {
        convertSamples(src, out + at * channels, size_t{count} * channels, kPcmFullScale);
        return;
    }
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < count; ++i)
            out[c * capacity + at + i] = convertSample(src[i * channels + c], kPcmFullScale);
}

}  // namespace

namespace {

// The end and loop state as a fresh open has it.
void startOver(Player& p) {
    p.loopsLeft = p.loops;
    p.loopsDone = 0;
    p.ended = false;
    p.clockValid = false;
}

}  // namespace

bool outputRateAllowed(uint32_t rate) {
    return rate == kSampleRate || (rate >= kResampleRateMin && rate <= kResampleRateMax);
}

bool open(Player& p, const uint8_t* image, size_t size, const PlayerConfig& config) {
    close(p);
    if (!outputRateAllowed(config.sampleRate)) return false;
    if (config.channels != 1 && config.channels != 2) return false;
    if (!open(p.playback, image, size, config.playback)) return false;
    p.sampleRate = config.sampleRate;
    p.channels = config.channels;
    p.planar = config.planar;
    p.resampling = config.sampleRate != kSampleRate;
    p.stereo.reset(new (std::nothrow) float[2 * kPlayerChunk]);
    p.staging.reset(new (std::nothrow) float[2 * kPlayerChunk]);
    bool ok = p.stereo && p.staging;
    if (ok && p.resampling) {
        ok = initResampleFilter(p.filter, kSampleRate, p.sampleRate) &&
             openStream(p.stream, p.filter, p.channels, kStreamChunk);
        if (ok) startStream(p.stream, 0);
    }
    if (!ok) {
        close(p);
        return false;
    }
    try {
        p.map = buildSongMap(p.playback.main.player->module);
        p.clock = std::make_unique<ModulePlayer>();
    } catch (const std::bad_alloc&) {
        close(p);
        return false;
    }
    const Module& module = p.playback.main.player->module;
    open(*p.clock, module.image, module.size, nullptr);
    p.position = 0;
    p.playback.channelPeaks = p.channelPeaks;
    p.playback.channelEnergy = p.channelEnergy;
    p.playback.main.engine->probe = RenderProbe{&p, nullptr, countVoices};
    p.stopAtEnd = config.stopAtEnd;
    p.loops = config.loops;
    p.loopStart = config.loopStart;
    p.loopEnd = config.loopEnd;
    if (p.loops != 0 && p.loopStart > 0)
        pinSnapshot(p.playback, p.resampling ? startStream(p.stream, p.loopStart) : p.loopStart);
    if (p.resampling) startStream(p.stream, 0);
    startOver(p);
    resetChannels(p);
    readLevels(p);
    return true;
}

void close(Player& p) {
    close(p.playback);
    p.stream = ResampleStream{};
    p.filter = ResampleFilter{};
    p.stereo.reset();
    p.staging.reset();
    p.resampling = false;
    p.sampleRate = kSampleRate;
    p.position = 0;
    p.clock.reset();
    p.map = SongMap{};
}

void restart(Player& p, std::optional<uint32_t> seed) {
    restart(p.playback, seed);
    const uint64_t pin = p.playback.pinSample;
    if (pin != kNoPin) pinSnapshot(p.playback, pin);
    readLevels(p);
    if (p.resampling) startStream(p.stream, 0);
    p.position = 0;
    startOver(p);
}

// The output meters over `count` frames.
void meterOutput(Player& p, const float* out, uint32_t count) {
    const uint32_t ch = p.channels;
    for (uint32_t c = 0; c < ch; ++c) {
        float largest = p.peak[c];
        double squares = 0.0;
        for (uint32_t i = 0; i < count; ++i) {
            const float x = out[i * ch + c];
            largest = std::max(largest, std::fabs(x));
            squares += static_cast<double>(x) * x;
        }
        p.peak[c] = largest;
        p.energy[c] += squares;
    }
    p.frames += count;
}

// The next `count` output samples, with no regard for the end.
void renderSamples(Player& p, float* out, uint32_t count) {
    const uint32_t solo = p.soloed.load(std::memory_order_relaxed);
    const uint32_t leftOut = p.muted.load(std::memory_order_relaxed) | (solo != 0 ? ~solo : 0u);
    p.playback.mutedChannels.store(leftOut & 0xFFFFu, std::memory_order_relaxed);
    p.metering = true;
    if (p.resampling) {
        pull(p.stream, out, count, resamplerSource, &p);
    } else {
        songSamples(p, out, count);
    }
    p.metering = false;
    p.position += count;
}

// Moves to output sample `sample`, with no regard for the end.
void seekSamples(Player& p, uint64_t sample) {
    if (p.resampling) {
        seek(p.playback, startStream(p.stream, sample));
    } else {
        seek(p.playback, sample);
    }
    p.position = sample;
    p.clockValid = p.clockValid && p.clockSample <= toSongSamples(p, sample);
}

// Where the output stops next: the loop's end while returns are left, else
// the song's end; kEndUnknown while that is not yet known.
uint64_t stopAt(const Player& p) {
    if (p.loopsLeft != 0 && p.loopEnd != 0) return p.loopEnd;
    return endSample(p);
}

uint32_t render(Player& p, float* out, uint32_t count) {
    const uint32_t ch = p.channels;
    if (!endOn(p)) {
        renderSamples(p, out, count);
        meterOutput(p, out, count);
        return count;
    }
    uint32_t delivered = 0;
    while (delivered < count) {
        if (p.ended) {
            std::memset(out + size_t{delivered} * ch, 0, sizeof(float) * (count - delivered) * ch);
            break;
        }
        const uint64_t stop = stopAt(p);
        if (stop != kEndUnknown && p.position >= stop) {
            const uint64_t songEnd = endSample(p);
            // Back to the loop's start, while returns are left and the start
            // lies before the stop; else the end.
            if (p.loopsLeft != 0 && p.loopStart < stop &&
                (songEnd == kEndUnknown || p.loopStart < songEnd)) {
                if (p.loopsLeft > 0) --p.loopsLeft;
                ++p.loopsDone;
                seekSamples(p, p.loopStart);
                continue;
            }
            p.loopsLeft = 0;
            p.ended = true;
            p.position = stop;
            continue;
        }
        uint32_t n = std::min(count - delivered, kPlayerChunk);
        if (stop != kEndUnknown)
            n = static_cast<uint32_t>(std::min<uint64_t>(n, stop - p.position));
        float* at = out + size_t{delivered} * ch;
        renderSamples(p, at, n);
        // The end may have come to light in this step: what lies past it is
        // not delivered (the next step writes over it).
        const uint64_t now = stopAt(p);
        if (now != kEndUnknown && p.position > now) {
            n -= static_cast<uint32_t>(std::min<uint64_t>(n, p.position - now));
            p.position = now;
        }
        meterOutput(p, at, n);
        delivered += n;
    }
    return delivered;
}

uint32_t renderFormatted(Player& p, void* buffer, size_t capacity, size_t at, uint32_t count,
                         SampleType type) {
    const bool direct = type == SampleType::float32 && (!p.planar || p.channels == 1);
    if (direct) return render(p, static_cast<float*>(buffer) + at * p.channels, count);
    uint32_t delivered = 0;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kPlayerChunk);
        delivered += render(p, p.staging.get(), n);
        writeFrames(p.staging.get(), p.channels, p.planar, buffer, capacity, at + done, n, type);
        done += n;
    }
    return delivered;
}

void seek(Player& p, uint64_t sample) {
    p.ended = false;
    if (endOn(p)) {
        const uint64_t end = endSample(p);
        if (end != kEndUnknown && sample >= end) {
            p.position = end;
            p.ended = true;
            p.loopsLeft = 0;
            return;
        }
    }
    seekSamples(p, sample);
    if (endOn(p)) {
        const uint64_t end = endSample(p);
        if (end != kEndUnknown && p.position >= end) {
            p.position = end;
            p.ended = true;
            p.loopsLeft = 0;
        }
    }
}

uint64_t endSample(const Player& p) {
    const uint64_t end = songEnd(p.playback);
    if (end == kEndUnknown || !p.resampling) return end;
    return outputSamplesFor(p.filter, end);
}

bool prepare(Player& p, uint64_t budget, const std::atomic<bool>* stop, bool& failed) {
    failed = false;
    if (!makeAhead(p.playback)) {
        failed = true;
        return false;
    }
    prepare(p.playback, ~0ull, stop, budget);
    return preparedToEnd(p.playback);
}

uint64_t preparedUntil(Player& p) {
    return toOutputSamples(p, fastSeeksUntil(p.playback));
}

MusicalPosition musicalPosition(Player& p) {
    ModulePlayer& c = *p.clock;
    const uint64_t s = toSongSamples(p, p.position);
    if (!p.clockValid || p.clockSample > s) {
        uint64_t at = 0;
        PlayerState state{};
        if (playerStateAt(p.playback, s, state, at)) {
            restoreState(c, state);
            p.clockSample = at;
        } else {
            play(c);
            p.clockSample = 0;
        }
        p.clockValid = true;
    }
    serveDueEvents(c);
    while (p.clockSample < s) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(s - p.clockSample, 1u << 30));
        renderAudio(&c, nullptr, n);
        p.clockSample += n;
    }
    // The first events are served with the first sample; before any is,
    // the position is theirs.
    // Between two events, the ticks in proportion to the gap's samples;
    // after the last, by the tempo (tempoSamples / tickScale samples a tick).
    uint64_t tick = c.curTime;
    const uint32_t elapsed = c.samplesRendered.load() - c.gapStart;
    if (c.playing.load() != 0 && c.gapLength != 0 && c.gapLength != kNoPendingEvent) {
        tick += uint64_t{elapsed} * (c.nextTime - c.curTime) / c.gapLength;
    } else if (c.playing.load() == 0 && c.tempoSamples != 0) {
        tick += uint64_t{elapsed} * c.tickScale / c.tempoSamples;
    }
    MusicalPosition m;
    m.place = placeAtTick(p.map, tick);
    m.tempo = c.tempoSamples / kTempoScale;
    return m;
}

namespace {

void setBit(std::atomic<uint32_t>& mask, uint32_t channel, bool on) {
    const uint32_t bit = 1u << channel;
    if (on) {
        mask.fetch_or(bit);
    } else {
        mask.fetch_and(~bit);
    }
}

}  // namespace

void setMuted(Player& p, uint32_t channel, bool muted) {
    if (channel < kChannels) setBit(p.muted, channel, muted);
}

void setSoloed(Player& p, uint32_t channel, bool soloed) {
    if (channel < kChannels) setBit(p.soloed, channel, soloed);
}

void setVolume(Player& p, uint32_t channel, float volume) {
    if (channel < kChannels && volume >= 0.0f && volume <= kMaxChannelVolume)
        p.playback.channelVolumes[channel].store(volume);
}

void resetChannels(Player& p) {
    p.muted.store(0);
    p.soloed.store(0);
    for (auto& v : p.playback.channelVolumes) v.store(1.0f);
}

PlayerLevels readLevels(Player& p) {
    PlayerLevels l;
    for (int ch = 0; ch < kChannels; ++ch) {
        l.channelPeak[ch] = p.channelPeaks[ch];
        if (p.songSamples > 0)
            l.channelRms[ch] = static_cast<float>(
                std::sqrt(p.channelEnergy[ch] / (2.0 * static_cast<double>(p.songSamples))));
        p.channelPeaks[ch] = 0.0f;
        p.channelEnergy[ch] = 0.0;
    }
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t from = c < p.channels ? c : 0;
        l.peak[c] = p.peak[from];
        if (p.frames > 0)
            l.rms[c] =
                static_cast<float>(std::sqrt(p.energy[from] / static_cast<double>(p.frames)));
    }
    for (uint32_t c = 0; c < 2; ++c) {
        p.peak[c] = 0.0f;
        p.energy[c] = 0.0;
    }
    const SynthEngine& engine = *p.playback.main.engine;
    for (uint32_t v = 0; v < kVoices; ++v) l.voices += engine.voiceChannel[v] >= 0 ? 1u : 0u;
    l.voicesMax = std::max(p.voicesMax, l.voices);
    l.frames = p.frames;
    p.voicesMax = 0;
    p.songSamples = 0;
    p.frames = 0;
    return l;
}

uint64_t outputBytes(const Player& p) {
    uint64_t floats = 4 * uint64_t{kPlayerChunk};  // stereo and staging
    if (p.resampling) {
        const ResampleFilter& f = p.filter;
        floats += resampleTableEntries() + uint64_t{p.stream.capacity} * p.stream.channels;
        if (f.bank) floats += uint64_t{f.up} * f.taps;
        if (p.stream.scratch) floats += f.taps;
    }
    return floats * sizeof(float);
}

uint64_t toOutputSamples(const Player& p, uint64_t songSamples) {
    return p.resampling ? songSamples * p.filter.up / p.filter.down : songSamples;
}

uint64_t toSongSamples(const Player& p, uint64_t outputSamples) {
    return p.resampling ? outputSamples * p.filter.down / p.filter.up : outputSamples;
}

}  // namespace viradaz
