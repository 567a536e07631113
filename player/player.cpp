#include "player/player.h"

namespace viradaz {

namespace {

constexpr uint32_t kStreamChunk = 1024;  // output samples the resampler makes a step

// The resampler's source: the song's next samples.
void songSamples(void* user, float* dest, uint32_t count) {
    render(static_cast<Player*>(user)->playback, dest, count);
}

}  // namespace

bool outputRateAllowed(uint32_t rate) {
    return rate == kSampleRate || (rate >= kResampleRateMin && rate <= kResampleRateMax);
}

bool open(Player& p, const uint8_t* image, size_t size, const PlayerConfig& config) {
    close(p);
    if (!outputRateAllowed(config.sampleRate)) return false;
    if (!open(p.playback, image, size, config.playback)) return false;
    p.sampleRate = config.sampleRate;
    p.resampling = config.sampleRate != kSampleRate;
    if (p.resampling) {
        if (!initResampleFilter(p.filter, kSampleRate, p.sampleRate) ||
            !openStream(p.stream, p.filter, 2, kStreamChunk)) {
            close(p);
            return false;
        }
        startStream(p.stream, 0);
    }
    p.position = 0;
    return true;
}

void close(Player& p) {
    close(p.playback);
    p.stream = ResampleStream{};
    p.filter = ResampleFilter{};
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
        pull(p.stream, out, count, songSamples, &p);
    } else {
        render(p.playback, out, count);
    }
    p.position += count;
}

void seek(Player& p, uint64_t sample) {
    if (p.resampling) {
        seek(p.playback, startStream(p.stream, sample));
    } else {
        seek(p.playback, sample);
    }
    p.position = sample;
}

uint64_t resamplerBytes(const Player& p) {
    if (!p.resampling) return 0;
    const ResampleFilter& f = p.filter;
    uint64_t floats = resampleTableEntries() + uint64_t{p.stream.capacity} * p.stream.channels;
    if (f.bank) floats += uint64_t{f.up} * f.taps;
    if (p.stream.scratch) floats += f.taps;
    return floats * sizeof(float);
}

uint64_t toOutputSamples(const Player& p, uint64_t songSamples) {
    return p.resampling ? songSamples * p.filter.up / p.filter.down : songSamples;
}

uint64_t toSongSamples(const Player& p, uint64_t outputSamples) {
    return p.resampling ? outputSamples * p.filter.down / p.filter.up : outputSamples;
}

}  // namespace viradaz
