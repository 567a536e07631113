#include "player/player.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/pcm.h"

namespace viradaz {

namespace {

constexpr uint32_t kStreamChunk = 1024;  // output samples the resampler makes a step

// The song's next samples in the player's channels: stereo as it is, mono
// mixed from stereo.
void songSamples(Player& p, float* dest, uint32_t count) {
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
    if (p.resampling) startStream(p.stream, 0);
    p.position = 0;
}

void render(Player& p, float* out, uint32_t count) {
    if (p.resampling) {
        pull(p.stream, out, count, resamplerSource, &p);
    } else {
        songSamples(p, out, count);
    }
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
