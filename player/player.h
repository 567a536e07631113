// Player: a Playback delivered in an output format, for programs that embed
// the song (the C interface, the page, plugins): a sample rate, mono or
// stereo, interleaved or planar, float or 16-bit samples.
//
// At 44100 Hz the samples are the Playback's, untouched: those of `ktz render`.
// At any other rate from 8000 to 192000 they are the same song converted by
// the resampler (resample/resampler.h): output sample n is a function of n
// and of the song's samples around n * 44100 / rate, so rendering in any
// pieces and seeking anywhere give the samples of one uninterrupted render.
// Positions and counts are in output samples (frames: one value per
// channel).
//
// Mono is (left + right) * 0.5 in float, formed before the resampler (which
// then converts one channel). 16-bit samples are the floats converted as the
// audio output and `ktz render` convert them (engine/pcm.h).
//
// Memory: besides the Playback, a filter of about 150 KB, its coefficients
// for every phase where the ratio has few (48000: 92 KB; at most 512 KB),
// and a buffer of input. Everything is reserved by `open`; render and seek
// allocate nothing.
//
// Threads: as the Playback's (one thread renders and seeks; prepare may run
// beside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "player/seek.h"
#include "resample/resampler.h"

namespace viradaz {

enum class SampleType : uint8_t {
    float32 = 0,  // 1.0 is full scale
    int16 = 1,    // x * 32768 rounded to nearest, clipped to +-32600
};

struct PlayerConfig {
    PlaybackConfig playback;
    uint32_t sampleRate = kSampleRate;  // 44100, or kResampleRateMin .. kResampleRateMax
    uint32_t channels = 2;              // 2 (left, right) or 1 ((left + right) * 0.5)
    bool planar = false;  // formatted renders: each channel's samples together, not interleaved
};

inline constexpr uint32_t kPlayerChunk = 1024;  // frames converted or mixed at a time

struct Player {
    Playback playback;
    uint32_t sampleRate = kSampleRate;
    uint32_t channels = 2;
    bool planar = false;
    bool resampling = false;  // sampleRate is not 44100
    ResampleFilter filter;
    ResampleStream stream;
    std::unique_ptr<float[]> stereo;   // kPlayerChunk stereo frames: the song before mixing to mono
    std::unique_ptr<float[]> staging;  // kPlayerChunk frames of `channels`: before formatting
    uint64_t position = 0;             // the next output sample
};

// Whether `rate` is an output rate a player takes.
bool outputRateAllowed(uint32_t rate);

// Opens the player on a validated module image (not owned) at output sample
// 0. False when the rate is not allowed or memory cannot be reserved.
bool open(Player& player, const uint8_t* image, size_t size, const PlayerConfig& config);

void close(Player& player);

// Starts again at sample 0 with `seed` (unset: free-running seeds drawn anew).
void restart(Player& player, std::optional<uint32_t> seed);

// The next `count` output samples as interleaved floats of the player's
// channels into `out`.
void render(Player& player, float* out, uint32_t count);

// The next `count` output samples in the player's layout as `type` into
// frames `at` to `at + count - 1` of `buffer`, which holds `capacity` frames:
// interleaved, `channels` values a frame; planar, channel c's samples from
// value c * capacity on.
void renderFormatted(Player& player, void* buffer, size_t capacity, size_t at, uint32_t count,
                     SampleType type);

// Bytes the output format reserved beside the Playback: the resampler and
// the conversion buffers.
uint64_t outputBytes(const Player& player);

// Moves to output sample `sample`.
void seek(Player& player, uint64_t sample);

// Output samples at the player's rate for song samples at 44100 Hz, rounded
// down, and the other way round (rounded down).
uint64_t toOutputSamples(const Player& player, uint64_t songSamples);
uint64_t toSongSamples(const Player& player, uint64_t outputSamples);

}  // namespace viradaz
