// Player: a Playback delivered at an output sample rate, for programs that
// embed the song (the C interface, the page, plugins).
//
// At 44100 Hz the samples are the Playback's, untouched: those of `ktz render`.
// At any other rate from 8000 to 192000 they are the same song converted by
// the resampler (resample/resampler.h): output sample n is a function of n
// and of the song's samples around n * 44100 / rate, so rendering in any
// pieces and seeking anywhere give the samples of one uninterrupted render.
// Positions and counts are in output samples.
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
#include <optional>

#include "player/seek.h"
#include "resample/resampler.h"

namespace viradaz {

struct PlayerConfig {
    PlaybackConfig playback;
    uint32_t sampleRate = kSampleRate;  // 44100, or kResampleRateMin .. kResampleRateMax
};

struct Player {
    Playback playback;
    uint32_t sampleRate = kSampleRate;
    bool resampling = false;  // sampleRate is not 44100
    ResampleFilter filter;
    ResampleStream stream;
    uint64_t position = 0;  // the next output sample
};

// Whether `rate` is an output rate a player takes.
bool outputRateAllowed(uint32_t rate);

// Opens the player on a validated module image (not owned) at output sample
// 0. False when the rate is not allowed or memory cannot be reserved.
bool open(Player& player, const uint8_t* image, size_t size, const PlayerConfig& config);

void close(Player& player);

// Starts again at sample 0 with `seed` (unset: free-running seeds drawn anew).
void restart(Player& player, std::optional<uint32_t> seed);

// The next `count` output samples, interleaved stereo floats, into `out`.
void render(Player& player, float* out, uint32_t count);

// Moves to output sample `sample`.
void seek(Player& player, uint64_t sample);

// Bytes the output rate's conversion reserved (0 at 44100).
uint64_t resamplerBytes(const Player& player);

// Output samples at the player's rate for song samples at 44100 Hz, rounded
// down, and the other way round (rounded down).
uint64_t toOutputSamples(const Player& player, uint64_t songSamples);
uint64_t toSongSamples(const Player& player, uint64_t outputSamples);

}  // namespace viradaz
