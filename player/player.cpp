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
    p.position = 0;
    p.playback.channelPeaks = p.channelPeaks;
    p.playback.channelEnergy = p.channelEnergy;
    p.playback.main.engine->probe = RenderProbe{&p, nullptr, countVoices};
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
}

void restart(Player& p, std::optional<uint32_t> seed) {
    restart(p.playback, seed);
    readLevels(p);
    if (p.resampling) startStream(p.stream, 0);
    p.position = 0;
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

void render(Player& p, float* out, uint32_t count) {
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
    meterOutput(p, out, count);
    p.position += count;
}

void renderFormatted(Player& p, void* buffer, size_t capacity, size_t at, uint32_t count,
                     SampleType type) {
    const bool direct = type == SampleType::float32 && (!p.planar || p.channels == 1);
    if (direct) {
        render(p, static_cast<float*>(buffer) + at * p.channels, count);
        return;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kPlayerChunk);
        render(p, p.staging.get(), n);
        writeFrames(p.staging.get(), p.channels, p.planar, buffer, capacity, at + done, n, type);
        done += n;
    }
}

void seek(Player& p, uint64_t sample) {
    if (p.resampling) {
        seek(p.playback, startStream(p.stream, sample));
    } else {
        seek(p.playback, sample);
    }
    p.position = sample;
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
