/* viradaz.h: the C interface of the viradaz library.
 *
 * Plays KTZ modules into the caller's buffers: load a module (from memory or
 * from a file; it is validated, and a refusal says why), ask what it holds,
 * open a player on it and render interleaved stereo at 44100 Hz (or at any
 * rate from 8000 to 192000), as 32-bit floats (1.0 is full scale) or as
 * 16-bit integers, in chunks of any size. At 44100 Hz the samples are those
 * of `ktz render` with the same seed (0 unless the options say otherwise, as
 * in ktz render), bit for bit; at other rates they are those samples through
 * the library's resampler, the same bits on every platform. They do not
 * depend on how the render is split into calls; the 16-bit samples are those
 * of the floats as ktz render converts them (x * 32768 rounded to nearest,
 * clipped to +-32600).
 *
 * Seeking is exact: after vz_seek(player, n) the next sample rendered is
 * sample n of an uninterrupted render from the start, whatever came before.
 * While it renders, a player keeps snapshots of its whole state at intervals
 * in a store reserved when it opens; a seek restores the nearest snapshot at
 * or before the target and renders the rest of the way without output. A
 * full store drops every second snapshot and doubles the interval, so the
 * memory never grows past what the options reserve (vz_player_stats reports
 * it). A seek beyond everything rendered so far renders up to the target,
 * several hundred times faster than real time on a current machine.
 *
 * Memory: a player reserves everything when it opens: about 2.7 MB for the
 * engine and its state, plus the snapshot store (64 MiB by default, at least
 * vz_snapshot_memory_min(), about 5.4 MiB). Rendering, seeking, restarting
 * and the summaries allocate nothing.
 *
 * Errors: every function that can fail returns a vz_status, VZ_OK (0) on
 * success and a negative code otherwise; vz_status_text names the code. The
 * load and open functions also fill a caller-provided vz_error (when not
 * NULL) with a one-line message, and a player keeps the message of its last
 * failed call (vz_player_error). Nothing aborts and no C++ exception leaves
 * the library. Nothing in the library is global: every state lives in a
 * handle the caller owns.
 *
 * Threads: a player is used by one thread at a time (calls on one player
 * must not overlap); different players may render at the same time on
 * different threads. A module is never changed after loading: any number of
 * players on any threads may use one module at once, and vz_module_info may
 * be called meanwhile.
 *
 * Samples: one sample is one left/right pair; a player's positions and
 * counts are in samples at its output rate (vz_player_options.sample_rate),
 * a module's figures in samples at 44100 Hz, and both in seconds. Sample 0 is
 * the song's first event: ticks before it take no time.
 *
 * File names are UTF-8 on every platform. On Windows the library opens the
 * file by its UTF-16 name, so that any name opens whatever code page the
 * program has; a name that is not valid UTF-8 is taken in the ANSI code page,
 * as fopen takes it.
 *
 * Windows: the library is viradaz.dll, with the import library
 * libviradaz.dll.a for MinGW and viradaz.def, from which other toolchains
 * make theirs (lib /def:viradaz.def /machine:x64 /out:viradaz.lib). The DLL
 * needs nothing beyond Windows itself. VZ_API marks the functions for import
 * from it; a program that links the static library instead defines VZ_STATIC
 * before including this header (the CMake target viradaz::viradaz_static
 * does it).
 */
#ifndef VIRADAZ_VIRADAZ_H
#define VIRADAZ_VIRADAZ_H

#include <stddef.h>
#include <stdint.h>

#include "viradaz/version.h"

/* Exported from the shared library and imported by its users (Windows), or
 * visible in it (elsewhere); plain in the static library on Windows. */
#if defined(_WIN32) && !defined(VZ_STATIC)
#if defined(VZ_BUILDING_LIBRARY)
#define VZ_API __declspec(dllexport)
#else
#define VZ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VZ_API __attribute__((visibility("default")))
#else
#define VZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ------------------------------------------------------------ */

typedef enum vz_status {
    VZ_OK = 0,
    VZ_ERROR_ARGUMENT = -1,         /* a null pointer or a value out of range */
    VZ_ERROR_BUFFER_TOO_SMALL = -2, /* a buffer or record smaller than the call needs */
    VZ_ERROR_CANNOT_OPEN = -3,      /* the file cannot be opened */
    VZ_ERROR_READ = -4,             /* the file cannot be read (or is a directory) */
    VZ_ERROR_EMPTY = -5,            /* the file or memory holds no bytes */
    VZ_ERROR_INVALID_MODULE = -6,   /* the bytes are not a valid module */
    VZ_ERROR_NO_MEMORY = -7,        /* memory could not be reserved */
    VZ_ERROR_INTERNAL = -8          /* a fault in the library; the message says which */
} vz_status;

#define VZ_MESSAGE_CAPACITY 512

/* What went wrong, for the calls that take one. */
typedef struct vz_error {
    vz_status status; /* the value the call returned */
    uint64_t offset;  /* VZ_ERROR_INVALID_MODULE: the byte offset the message names; else 0 */
    /* One line without a line break, NUL-terminated; empty after success. A
     * file's refusal starts with its path: "PATH: what is wrong". */
    char message[VZ_MESSAGE_CAPACITY];
} vz_error;

/* A constant text for a status code ("invalid module", ...), "unknown
 * status" for any other value; never NULL. */
VZ_API const char* vz_status_text(int status);

/* The library's release, "MAJOR.MINOR.PATCH"; VIRADAZ_VERSION is the release
 * of the headers the caller was built with. */
VZ_API const char* vz_version(void);

/* ---- modules ------------------------------------------------------------ */

/* A validated module image. Immutable; it stays alive while a player uses it,
 * even after vz_module_free. */
typedef struct vz_module vz_module;

/* Copies and validates `size` bytes at `data`. On success *module is the new
 * module; on failure it is NULL and `error` (when not NULL) says why:
 * VZ_ERROR_EMPTY for size 0, VZ_ERROR_INVALID_MODULE with the validator's
 * reason and the byte offset it names. */
VZ_API vz_status vz_module_load_memory(const void* data, size_t size, vz_module** module,
                                       vz_error* error);

/* Reads and validates the file at `path` (UTF-8, see above), as
 * vz_module_load_memory does; also VZ_ERROR_CANNOT_OPEN and VZ_ERROR_READ.
 * The message starts with the path as given. */
VZ_API vz_status vz_module_load_file(const char* path, vz_module** module, vz_error* error);

/* Gives the module up; its players keep it until they close. NULL is
 * accepted. */
VZ_API void vz_module_free(vz_module* module);

/* What a module holds. */
typedef struct vz_info {
    uint32_t sample_rate;    /* always 44100 */
    uint32_t time_division;  /* ticks per quarter note, 1..429496 */
    uint32_t length_ticks;   /* tick of the last event; 0 without events */
    uint32_t channel_mask;   /* bit c set: MIDI channel c (0..15, named c + 1) has notes */
    uint64_t length_samples; /* sample at which the last event is served; 0 without events (the
                                audible end, after the tail: vz_module_length) */
    double length_seconds;   /* length_samples / 44100 */
    uint32_t channel_count;  /* channels with notes, 0..16 */
    uint32_t program_count;  /* entries in programs, 1..128 */
    uint8_t programs[128];   /* the programs played, ascending: 0 and every program selected */
} vz_info;

/* Fills `info`; `info_size` is sizeof(vz_info) as the caller knows it. A
 * later release may add fields at the end and fills only the first
 * `info_size` bytes; a size smaller than the first release's vz_info is
 * VZ_ERROR_BUFFER_TOO_SMALL. */
VZ_API vz_status vz_module_info(const vz_module* module, vz_info* info, size_t info_size);

/* The song's length, as every viradaz program shows it. */
typedef struct vz_length {
    /* The audible end: the samples `ktz render` writes by default, with seed
     * 0. The song is rendered until its last event has been served and then
     * the 16-bit output has been 0 on both sides for one second (that second
     * included), or until 30 seconds after the last event if the sound has
     * not died away by then (tail_limited). */
    uint64_t end_samples;
    double end_seconds;          /* end_samples / 44100 */
    uint64_t last_event_samples; /* where the last event is served: vz_info.length_samples */
    double last_event_seconds;   /* last_event_samples / 44100 */
    uint32_t tail_limited;       /* 1: the end is the 30-second limit after the last event */
} vz_length;

/* Fills `length`; `length_size` is sizeof(vz_length) as the caller knows it
 * (as with vz_module_info). Finding the end renders the whole song once,
 * without output, with an engine of its own (about 2.6 MB, released
 * afterwards): about 300 times faster than real time on a current machine, a
 * second for five minutes of a busy song. The module keeps the result, so
 * only the first call costs; calls on other threads meanwhile wait for it.
 * Call it before playing or on a thread of its own, never on an audio
 * thread. */
VZ_API vz_status vz_module_length(const vz_module* module, vz_length* length, size_t length_size);

/* ---- players ------------------------------------------------------------ */

typedef struct vz_player vz_player;

/* Where the random generators of the oscillators and LFOs get their seeds.
 * (Fields and arguments that take one are ints: any value can be passed, and
 * one that is none of these is refused.) */
typedef enum vz_seed_mode {
    VZ_SEED_FREE = 0,  /* from a free-running counter: every open or restart sounds different,
                          as ktz render --seed random */
    VZ_SEED_FIXED = 1, /* from `seed`: the same samples every time, as ktz render --seed */
    VZ_SEED_KEEP = 2   /* vz_restart only: the mode and seed the player has */
} vz_seed_mode;

/* How vz_render lays out and writes samples. (The fields that take them
 * are ints, as the seed mode's.) */
typedef enum vz_layout {
    VZ_INTERLEAVED = 0, /* one frame after another: left, right, left, right, ... */
    VZ_PLANAR = 1       /* each channel's samples together: channel c from value c * capacity */
} vz_layout;

typedef enum vz_sample_format {
    VZ_FORMAT_FLOAT32 = 0, /* float, 1.0 full scale */
    VZ_FORMAT_INT16 = 1    /* int16_t: x * 32768 rounded to nearest, clipped to +-32600 */
} vz_sample_format;

/* Options for vz_player_open. The record grows at its end from release to
 * release: `size` says how much of it the caller knows (what
 * vz_player_options_init sets), and the library takes the defaults for the
 * rest. */
typedef struct vz_player_options {
    size_t size;                /* sizeof(vz_player_options), set by vz_player_options_init */
    int seed_mode;              /* VZ_SEED_FIXED (default) or VZ_SEED_FREE */
    uint32_t seed;              /* any value (default 0); used with VZ_SEED_FIXED */
    uint64_t snapshot_memory;   /* bytes reserved for seek snapshots (default 64 MiB); raised
                                   to vz_snapshot_memory_min() when smaller */
    uint32_t snapshot_interval; /* samples between snapshots to start with, 1 or more (default
                                   44100); doubles each time the store fills */
    uint32_t reserved;          /* 0; ignored (the 0.9 layout ends before it) */
    /* Since 0.10. */
    uint32_t sample_rate; /* output samples per second: 44100 (the default, also for 0), the
                             samples of ktz render; or 8000 to 192000, the same song through
                             the library's resampler (see vz_player_open) */
    uint32_t channels;    /* 2 (the default, also for 0): left and right; or 1, mono:
                             (left + right) * 0.5 in float, before the resampler */
    int layout;           /* VZ_INTERLEAVED (default) or VZ_PLANAR, for every render call */
    int format;           /* VZ_FORMAT_FLOAT32 (default) or VZ_FORMAT_INT16: what vz_render
                             writes (vz_render_float and vz_render_int16 say it themselves) */
} vz_player_options;

/* Sets the defaults for a record of `options_size` bytes (sizeof as the
 * caller knows vz_player_options) and its `size` field. Bindings that
 * cannot use the macro below call this. */
VZ_API void vz_player_options_init_size(vz_player_options* options, size_t options_size);

/* The defaults: seed 0 (ktz render's default), 64 MiB of snapshots 44100
 * samples apart, 44100 Hz, interleaved stereo floats. (A macro over
 * vz_player_options_init_size with
 * this header's record; the function of this name is the 0.9 one, which
 * knows the 0.9 record only.) */
VZ_API void(vz_player_options_init)(vz_player_options* options);
#define vz_player_options_init(options) \
    vz_player_options_init_size((options), sizeof(vz_player_options))

/* The least snapshot memory a player reserves: two snapshots of the largest
 * possible state. */
VZ_API uint64_t vz_snapshot_memory_min(void);

/* Opens a player at sample 0 of `module`, with `options` (NULL: the
 * defaults). This is where the player reserves all its memory. On failure
 * *player is NULL and `error` (when not NULL) says why.
 *
 * At an output rate other than 44100 the song's samples at 44100 Hz pass
 * through a windowed-sinc resampler of the library's own, in single
 * precision, whose samples are the same bits on every platform: passband to
 * 0.4535 of the lower of the two rates (20 kHz at 44100) flat within
 * 0.0001 dB, stopband from 0.5 of it attenuated by at least 104 dB, images
 * and aliases at least 112 dB below the signal; 144 taps at the lower rate
 * (each output sample also depends on the song 1.6 ms after it). It costs
 * about 1.2 ms of a current processor per second of stereo output at 48000
 * (4.7 ms at 192000; rates whose ratio to 44100 has a large denominator,
 * such as 44101, about 9 ms), against about 3 ms for rendering the song,
 * and up to 0.7 MB more memory. Output sample n stands at song time
 * n / sample_rate; rendering in pieces and seeking stay exact. */
VZ_API vz_status vz_player_open(const vz_module* module, const vz_player_options* options,
                                vz_player** player, vz_error* error);

/* Releases the player and everything it reserved. NULL is accepted. */
VZ_API void vz_player_close(vz_player* player);

/* Renders the next `samples` samples (frames: one value per channel) into
 * `buffer`, overwriting it, in the player's channels and layout;
 * `capacity` is how many frames the buffer holds: interleaved, channels *
 * capacity values; planar, a plane of `capacity` values per channel, the
 * left (or only) one first. A null buffer, or a capacity below `samples`, is
 * refused and nothing is rendered. 0 samples renders nothing. vz_render
 * writes the options' format; *rendered (when not NULL) is the frames
 * rendered. */
VZ_API vz_status vz_render(vz_player* player, void* buffer, size_t capacity, size_t samples,
                           size_t* rendered);
VZ_API vz_status vz_render_float(vz_player* player, float* buffer, size_t capacity, size_t samples);
VZ_API vz_status vz_render_int16(vz_player* player, int16_t* buffer, size_t capacity,
                                 size_t samples);

/* The largest sample vz_seek accepts at 44100 Hz: 2^32 - 1, a little over
 * 27 hours; at other rates the sample at the same time. */
#define VZ_SEEK_MAX 0xFFFFFFFFu

/* Moves to `sample` (0 to VZ_SEEK_MAX at 44100 Hz; at other rates, output
 * samples up to the same time): the next sample rendered is that sample of
 * an uninterrupted render from the start, before the first note, across
 * tempo changes or long after the last event alike. */
VZ_API vz_status vz_seek(vz_player* player, uint64_t sample);

/* vz_seek to `seconds` of song time: the output sample seconds * rate,
 * rounded to nearest. */
VZ_API vz_status vz_seek_seconds(vz_player* player, double seconds);

/* The next sample the player renders, at its output rate; 0 for NULL. */
VZ_API uint64_t vz_position(const vz_player* player);

/* Starts the song again at sample 0 as a fresh open would, in the memory the
 * player has (every snapshot is dropped). `seed_mode` VZ_SEED_FIXED takes
 * `seed`; VZ_SEED_FREE draws new free-running seeds; VZ_SEED_KEEP keeps the
 * player's mode and seed (a fixed seed replays the same samples, free-running
 * seeds are drawn anew). */
VZ_API vz_status vz_restart(vz_player* player, int seed_mode, uint32_t seed);

/* A player's position and memory. Positions are in output samples. */
typedef struct vz_stats {
    uint64_t position;          /* the next sample rendered */
    uint64_t memory_reserved;   /* bytes the player reserved when it opened, store included */
    uint64_t snapshot_memory;   /* bytes of the snapshot store: what seeking can ever use */
    uint64_t snapshot_used;     /* bytes of it in use */
    uint64_t snapshot_interval; /* current spacing of the snapshots, samples */
    uint64_t snapshot_last;     /* sample of the last snapshot: seeks before it are fast */
    uint32_t snapshot_count;    /* snapshots kept */
    uint32_t seed_mode;         /* VZ_SEED_FREE or VZ_SEED_FIXED */
    uint32_t seed;              /* the seed, with VZ_SEED_FIXED */
    /* Since 0.10. */
    uint32_t sample_rate;    /* the output rate */
    double position_seconds; /* position / sample_rate: the song time of the next sample */
} vz_stats;

/* Fills `stats`; `stats_size` as with vz_module_info (a 0.9 program's
 * smaller record gets the 0.9 fields). */
VZ_API vz_status vz_player_stats(const vz_player* player, vz_stats* stats, size_t stats_size);

/* ---- channels and meters --------------------------------------------------- */

/* Every MIDI channel at once, for the three calls below. */
#define VZ_ALL_CHANNELS 0xFFFFFFFFu

/* Channel controls, by MIDI channel 0 to 15 (named 1 to 16) or
 * VZ_ALL_CHANNELS. Unlike every other call, these three may be called from
 * any thread while another renders: they act from the next render call on,
 * and they leave the player's message alone. A muted channel, and while any
 * channel is soloed every channel that is not, is left out of the mix: its
 * voices and its strip run on as in the song, but neither its output nor its
 * two effect sends reach the mix. A volume (0 to 4, 1 as the song) scales what
 * the channel adds to the mix and its sends. Once every channel is heard at
 * volume 1 again, the output goes on with the song's own samples, exactly:
 * the next render restores a snapshot and renders up to its position first,
 * as a seek does. */
VZ_API vz_status vz_set_mute(vz_player* player, uint32_t channel, int muted);
VZ_API vz_status vz_set_solo(vz_player* player, uint32_t channel, int soloed);
VZ_API vz_status vz_set_volume(vz_player* player, uint32_t channel, float volume);

/* What was rendered since the last vz_player_levels call (or the open, a
 * restart). Channel figures are of what each strip added to the mix, times
 * its volume, both sides together; output figures are of the samples
 * delivered, per output channel (mono: both entries the same). */
typedef struct vz_levels {
    float channel_peak[16]; /* largest |sample|; 0 for a channel left out */
    float channel_rms[16];  /* root mean square */
    float peak[2];          /* largest |sample| of each output channel */
    float rms[2];           /* root mean square of each output channel */
    uint32_t voices;        /* voices sounding at the position, 0 to 16 */
    uint32_t voices_max;    /* most voices sounding at once meanwhile */
    uint64_t samples;       /* output samples the figures cover */
} vz_levels;

/* Fills `levels` and starts the meters anew; `levels_size` as with
 * vz_module_info. On the rendering thread. */
VZ_API vz_status vz_player_levels(vz_player* player, vz_levels* levels, size_t levels_size);

/* The message of the player's last failed call; "" once a later call has
 * succeeded, and for NULL. Valid until the next call on the player. */
VZ_API const char* vz_player_error(const vz_player* player);

#ifdef __cplusplus
}
#endif

#endif
