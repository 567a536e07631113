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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "player/seek.h"
#include "player/song_map.h"
#include "resample/resampler.h"

namespace viradaz {

enum class SampleType : uint8_t {
    float32 = 0,  // 1.0 is full scale
    int16 = 1,    // x * 32768 rounded to nearest, clipped to +-32600
};

inline constexpr int64_t kLoopForever = -1;

struct PlayerConfig {
    PlaybackConfig playback;
    uint32_t sampleRate = kSampleRate;  // 44100, or kResampleRateMin .. kResampleRateMax
    uint32_t channels = 2;              // 2 (left, right) or 1 ((left + right) * 0.5)
    bool planar = false;  // formatted renders: each channel's samples together, not interleaved
    // The end (see render): with stopAtEnd or loops, the output ends at the
    // song's end (player/song_length.h), after `loops` returns (kLoopForever:
    // for ever) from loopEnd (0: the song's end) to loopStart, in output
    // samples. Without either it goes on past the end as the engine sounds.
    bool stopAtEnd = false;
    int64_t loops = 0;
    uint64_t loopStart = 0;
    uint64_t loopEnd = 0;
};

inline constexpr uint32_t kPlayerChunk = 1024;  // frames converted or mixed at a time

// What the output and each channel carried since the meters were last read.
struct PlayerLevels {
    float channelPeak[kChannels] = {};  // largest |sample| strip ch added to the mix
    float channelRms[kChannels] = {};   // RMS of what it added, both sides together
    float peak[2] = {};                 // largest |sample| of each output channel
    float rms[2] = {};                  // RMS of each output channel
    uint32_t voices = 0;                // voices sounding at the song position
    uint32_t voicesMax = 0;             // most voices sounding in a block meanwhile
    uint64_t frames = 0;                // output frames the figures cover
};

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

    // Channel controls, set from any thread, applied by the next render:
    // bit ch of `muted` and `soloed` for channel ch; a solo leaves out every
    // channel not soloed. Volumes are the Playback's.
    std::atomic<uint32_t> muted{0};
    std::atomic<uint32_t> soloed{0};

    // Meters of what render delivers (the rendering thread's).
    float channelPeaks[kChannels] = {};
    double channelEnergy[kChannels] = {};
    uint64_t songSamples = 0;  // samples at 44100 Hz behind channelEnergy
    float peak[2] = {};
    double energy[2] = {};
    uint64_t frames = 0;  // output frames behind peak and energy
    uint32_t voicesMax = 0;
    bool metering = false;  // true while render renders (the probe counts voices then)

    // The end and the loop.
    bool stopAtEnd = false;
    int64_t loops = 0;
    uint64_t loopStart = 0;
    uint64_t loopEnd = 0;
    int64_t loopsLeft = 0;  // returns still to make (kLoopForever: for ever)
    uint64_t loopsDone = 0;
    bool ended = false;  // at the end: renders deliver nothing and write zeros

    // Musical time: the song's map and a sequencer without an engine kept at
    // the song sample of the position when asked (the rendering thread's).
    SongMap map;
    std::unique_ptr<ModulePlayer> clock;
    uint64_t clockSample = 0;  // the song sample the clock stands at
    bool clockValid = false;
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
// channels into `out`. Returns the samples delivered: `count`, or with the
// end on (stopAtEnd or loops) the samples before the end, the rest of `out`
// then being zeros, as is every later render's until a seek or a restart.
// When the end is not yet known, the render that passes it finds it, and
// renders a little past it (at most kPlayerChunk samples) before it cuts.
uint32_t render(Player& player, float* out, uint32_t count);

// The next `count` output samples in the player's layout as `type` into
// frames `at` to `at + count - 1` of `buffer`, which holds `capacity` frames:
// interleaved, `channels` values a frame; planar, channel c's samples from
// value c * capacity on. Returns the samples delivered, as render.
uint32_t renderFormatted(Player& player, void* buffer, size_t capacity, size_t at, uint32_t count,
                         SampleType type);

// The song's end in output samples, once a render or prepare has passed it;
// kEndUnknown before.
uint64_t endSample(const Player& player);

// Whether the end is on (stopAtEnd or loops).
inline bool endOn(const Player& player) {
    return player.stopAtEnd || player.loops != 0;
}

// Renders ahead on the calling thread (another than the rendering one), so
// that seeks anywhere in the song become short: at most `budget` song
// samples (44100 Hz) a call, or until `stop` turns true. True once the
// snapshots reach the song's end. Makes the second engine on its first call
// (false without memory: then `failed` is set).
bool prepare(Player& player, uint64_t budget, const std::atomic<bool>* stop, bool& failed);

// Output samples up to which seeks are short (at most one snapshot interval
// of rendering after a restore).
uint64_t preparedUntil(Player& player);

// The musical position at the player's position: tempo, time signature,
// bar, beat and tick. On the rendering thread.
struct MusicalPosition {
    MusicalPlace place;
    uint32_t tempo = 0;  // microseconds per quarter note
};
MusicalPosition musicalPosition(Player& player);

// Channel controls, safe on any thread while another renders; they act
// from the next render on. A channel that is muted, or not soloed while
// others are, is left out; a volume other than 1 scales what the channel
// adds to the mix and its sends (0 to kMaxChannelVolume). When every channel
// is heard at volume 1 again, the next render goes on with the song itself,
// exactly, after restoring a snapshot (the cost of a seek).
inline constexpr float kMaxChannelVolume = 4.0f;
void setMuted(Player& player, uint32_t channel, bool muted);
void setSoloed(Player& player, uint32_t channel, bool soloed);
void setVolume(Player& player, uint32_t channel, float volume);
// Every channel heard at volume 1, none soloed.
void resetChannels(Player& player);

// The meters since the last call, which starts them anew. On the rendering
// thread.
PlayerLevels readLevels(Player& player);

// Bytes the output format reserved beside the Playback: the resampler and
// the conversion buffers.
uint64_t outputBytes(const Player& player);

// Moves to output sample `sample`. With the end on, a sample beyond the
// song's end, once it is known, is the end (nothing more is rendered).
void seek(Player& player, uint64_t sample);

// Output samples at the player's rate for song samples at 44100 Hz, rounded
// down, and the other way round (rounded down).
uint64_t toOutputSamples(const Player& player, uint64_t songSamples);
uint64_t toSongSamples(const Player& player, uint64_t outputSamples);

}  // namespace viradaz
