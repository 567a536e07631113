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
 * in its store; a seek restores the nearest snapshot at or before the target
 * (about 40 us) and renders the rest of the way without output. A full store
 * drops every second snapshot and doubles the interval, so the memory never
 * grows past what the options ask for (vz_player_stats reports it). A seek
 * beyond everything rendered so far renders up to the target, several
 * hundred times faster than real time on a current machine; vz_prepare,
 * on a thread of its own, renders ahead so that no seek has to.
 *
 * Memory: a player holds about 2.7 MB for the engine and its state (2.7 MB
 * more once vz_prepare makes its second engine), up to 0.7 MB for a
 * resampler, and the snapshot store. The store's size (64 MiB by default,
 * at least vz_snapshot_memory_min(), about 8.3 MiB) is address space
 * reserved when the player opens and committed as snapshots fill it, a
 * megabyte at a time: vz_stats.snapshot_memory is the reservation,
 * snapshot_committed what is in memory so far (the most that can be
 * resident), memory_reserved and memory_committed the same for the whole
 * player. When the system refuses the address space asked for (a limit such
 * as ulimit -v, a 32-bit process), the player opens with a smaller store, down
 * to the least; seeks then become slower sooner (snapshots lie further
 * apart), nothing else changes. In WebAssembly the store is allocated whole
 * when the player opens. Rendering, seeking, restarting and the summaries
 * allocate nothing; committing the store's memory as it fills is the
 * system's.
 *
 * Errors: every function that can fail returns a vz_status, VZ_OK (0) on
 * success and a negative code otherwise; vz_status_text names the code. The
 * load and open functions also fill a caller-provided vz_error (when not
 * NULL) with a one-line message, and a player keeps the message of its last
 * failed call (vz_player_error). Nothing aborts and no C++ exception leaves
 * the library. Nothing in the library is global: every state lives in a
 * handle the caller owns; a free-running seed's counter too (see
 * vz_seed_mode).
 *
 * Threads: a player is used by one thread at a time (calls on one player,
 * vz_position and the summaries included, must not overlap), with three
 * exceptions: vz_set_mute, vz_set_solo and vz_set_volume may be called from
 * any thread, and one vz_prepare at a time may run on another thread while
 * the player's thread renders (see each). Different players may render at
 * the same time on different threads. A module is never changed after
 * loading: any number of players on any threads may use one module at once,
 * and vz_module_info may be called meanwhile.
 *
 * ABI: a program built against this header keeps working with the library
 * of any later 0.x release (docs/abi.md): records grow at their end and
 * carry their size, functions are only added, and with default options the
 * samples never change.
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

/* The library's release as VIRADAZ_VERSION_NUMBER gives the headers':
 * MAJOR * 1000000 + MINOR * 1000 + PATCH. A program built with a header of
 * an earlier 0.x release runs with a later library (docs/abi.md); one that
 * uses calls or fields added since checks vz_version_number() >= the
 * release that added them (each says "Since"). */
VZ_API uint32_t vz_version_number(void);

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
    /* Since 0.10. */
    uint32_t tempo_mark_count; /* entries of the tempo and time-signature map, 1 or more
                                  (vz_module_tempo_map) */
    /* Per channel with notes, the program its first note plays (0 for the
     * channels without notes). The module format holds no patch names: a
     * program is a number, and names are the song file's (ktz export
     * gives them back as program numbers too). */
    uint8_t channel_program[16];
} vz_info;

/* Fills `info`; `info_size` is sizeof(vz_info) as the caller knows it. A
 * later release may add fields at the end and fills only the first
 * `info_size` bytes; a size smaller than the first release's vz_info is
 * VZ_ERROR_BUFFER_TOO_SMALL. */
VZ_API vz_status vz_module_info(const vz_module* module, vz_info* info, size_t info_size);

/* Where the tempo or the time signature changes, as the player serves it:
 * from `sample` on, `tempo` and `numerator`/`denominator` hold. The first
 * mark is at sample 0 (the song's first event). Bars are counted from tick 0
 * (ticks before the first event too), in 4/4 until the first time
 * signature; a time signature inside a bar starts a new bar there. */
typedef struct vz_tempo_mark {
    uint64_t sample;      /* at 44100 Hz */
    double seconds;       /* sample / 44100 */
    uint64_t tick;        /* the song tick served there */
    uint32_t bar;         /* from 1 */
    uint32_t beat;        /* from 1, in notes of the denominator */
    uint32_t tempo;       /* microseconds per quarter note */
    double bpm;           /* quarter notes per minute: 60000000 / tempo */
    uint32_t numerator;   /* the time signature, as the file holds it */
    uint32_t denominator; /* the plain note value: 4 is a quarter */
} vz_tempo_mark;

/* Copies up to `capacity` marks of the map into `marks` (each record
 * `mark_size` bytes, sizeof(vz_tempo_mark) as the caller knows it; a later
 * release may add fields at the end); *count (when not NULL) is the number of
 * marks the map has. `marks` may be NULL with capacity 0 to ask for the
 * count. */
VZ_API vz_status vz_module_tempo_map(const vz_module* module, vz_tempo_mark* marks, size_t capacity,
                                     size_t mark_size, size_t* count);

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
                          as ktz render --seed random. The counter is the processor's
                          time-stamp counter (elsewhere a steady clock), read anew for each of
                          the 80 generators when the player opens or restarts; nothing of it
                          is kept in the library. The seeds are not one number and cannot be
                          read back (vz_stats.seed is 0), so another player cannot reproduce
                          such a render; its own player's seeks stay exact. */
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
    /* The end (see vz_render). Without stop_at_end or a loop count the
     * output goes on past the song's end as before (the engine's tail, then
     * its silence). */
    int stop_at_end;     /* 1: the output ends at the song's audible end (vz_length):
                            fewer samples rendered, then exact zeros */
    int loop_count;      /* 0 (default): once; n: n more times; -1: for ever. Implies the end */
    uint64_t loop_start; /* the output sample each loop goes back to (default 0) */
    uint64_t loop_end;   /* the output sample at which it goes back; 0 (default): the
                            song's audible end. After the last loop the output ends at the
                            song's end */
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
 * rendered.
 *
 * With stop_at_end or a loop count the song's audible end (vz_length) ends
 * the output: the call that reaches it renders fewer frames (*rendered) and
 * fills the rest of the buffer with exact zeros, as every later call does
 * (*rendered 0, vz_stats.ended 1) until a seek or a restart. A loop goes back
 * to loop_start at loop_end (or at the end) without a gap: the frames after
 * it are those of an uninterrupted render from loop_start. The end is found
 * by rendering (by the render that reaches it, or by vz_prepare before); a
 * render that finds it renders at most 1024 frames past it, which it does
 * not deliver. With channels muted or at another volume the player's own
 * render does not watch for the end (vz_prepare does). Without either option
 * the output goes on past the end. */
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
    uint64_t memory_reserved;   /* bytes the player holds, the store's whole address space
                                   included (and the second engine, once vz_prepare made it) */
    uint64_t snapshot_memory;   /* bytes of the snapshot store: what seeking can ever use */
    uint64_t snapshot_used;     /* bytes of it in use */
    uint64_t snapshot_interval; /* current spacing of the snapshots, samples */
    uint64_t snapshot_last;     /* sample of the last snapshot: seeks before it are fast */
    uint32_t snapshot_count;    /* snapshots kept */
    uint32_t seed_mode;         /* VZ_SEED_FREE or VZ_SEED_FIXED */
    uint32_t seed;              /* the seed, with VZ_SEED_FIXED */
    /* Since 0.10. */
    uint32_t sample_rate;        /* the output rate */
    double position_seconds;     /* position / sample_rate: the song time of the next sample */
    uint64_t end;                /* the song's audible end in output samples, once a render or
                                    vz_prepare has passed it (or vz_module_length measured it,
                                    with seed 0); VZ_END_UNKNOWN before */
    uint32_t ended;              /* 1: the output has ended (stop_at_end or a loop count) */
    uint32_t loops_done;         /* returns to loop_start so far */
    uint64_t prepared_until;     /* seeks up to this output sample are short */
    uint32_t prepared;           /* 1: the snapshots reach the song's end (vz_prepare) */
    uint64_t snapshot_committed; /* bytes of the store in memory so far (resident at most) */
    uint64_t memory_committed;   /* bytes of the whole player in memory so far: memory_reserved
                                    but for the store's part not yet committed */
} vz_stats;

#define VZ_END_UNKNOWN UINT64_MAX

/* Fills `stats`; `stats_size` as with vz_module_info (a 0.9 program's
 * smaller record gets the 0.9 fields). */
VZ_API vz_status vz_player_stats(const vz_player* player, vz_stats* stats, size_t stats_size);

/* ---- preparing seeks on another thread --------------------------------------- */

/* Renders the song ahead with a second engine and fills in the snapshots
 * that seeks restore, so that later seeks anywhere in the song are short.
 * Returns after at most `max_samples` song samples (44100 Hz; 0: no limit)
 * or about `max_seconds` of the calling thread's time (0: no limit),
 * whichever comes first, so that it can run in slices; *complete (when not
 * NULL) is 1 once the snapshots reach the song's end, after which it does
 * nothing. This is the one call that may run on another thread while the
 * player's own thread renders, seeks and asks for figures; one vz_prepare
 * at a time, and not during vz_restart or vz_player_close. The first call
 * makes the second engine (about 2.7 MB). A slice holds the store's lock only
 * for short steps (the render thread waits at most one snapshot's restore or
 * bookkeeping, microseconds), and takes the snapshots as the render thread
 * would: seeks stay exact. Once complete, a seek to any sample of the song
 * restores a snapshot (about 40 us) and renders at most one snapshot
 * interval (vz_stats.snapshot_interval) without output: about 3 ms per second
 * of interval for a busy song on a current machine. */
VZ_API vz_status vz_prepare(vz_player* player, uint64_t max_samples, double max_seconds,
                            int* complete);

/* ---- musical position ----------------------------------------------------------- */

/* The musical position of the next sample rendered. Ticks between events
 * are counted in proportion to the samples of the gap, so every event's
 * tick is exact at its sample. */
typedef struct vz_music {
    uint64_t tick;           /* the song tick (ticks before the first event included) */
    uint32_t bar;            /* from 1 (see vz_tempo_mark) */
    uint32_t beat;           /* from 1, in notes of the denominator */
    uint32_t tick_in_beat;   /* 0 to ticks_per_beat - 1 */
    uint32_t ticks_per_beat; /* time_division * 4 / denominator, at least 1 */
    uint32_t numerator;      /* the time signature in force */
    uint32_t denominator;
    uint32_t tempo; /* microseconds per quarter note */
    double bpm;     /* quarter notes per minute */
} vz_music;

/* Fills `music`; `music_size` as with vz_module_info. */
VZ_API vz_status vz_music_position(vz_player* player, vz_music* music, size_t music_size);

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
