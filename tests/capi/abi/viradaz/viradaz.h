/* The C interface of viradaz 0.9.0 as it was released, kept unchanged (but
 * for this note and the release number written in below) so that
 * tests/capi/test_abi_0_9.c is a program built against it: the library of
 * today must keep it working.
 *
 * viradaz.h: the C interface of the viradaz library.
 *
 * Plays KTZ modules into the caller's buffers: load a module (from memory or
 * from a file; it is validated, and a refusal says why), ask what it holds,
 * open a player on it and render interleaved stereo at 44100 Hz, as 32-bit
 * floats (1.0 is full scale) or as 16-bit integers, in chunks of any size.
 * The samples are those of `ktz render` with the same seed (0 unless the
 * options say otherwise, as in ktz render), bit for bit, and do not depend on
 * how the render is split into calls; the 16-bit samples are those of its
 * 16-bit output (x * 32768 rounded to nearest, clipped to +-32600).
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
 * Samples: one sample is one left/right pair; positions and counts are in
 * samples at 44100 Hz. Sample 0 is the song's first event: ticks before it
 * take no time.
 */
#ifndef VIRADAZ_VIRADAZ_H
#define VIRADAZ_VIRADAZ_H

#include <stddef.h>
#include <stdint.h>

#define VIRADAZ_VERSION "0.9.0"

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

/* Reads and validates the file at `path`, as vz_module_load_memory does;
 * also VZ_ERROR_CANNOT_OPEN and VZ_ERROR_READ. The message starts with the
 * path. */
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
    uint64_t length_samples; /* sample at which the last event is served; 0 without events */
    double length_seconds;   /* length_samples / 44100 */
    uint32_t channel_count;  /* channels with notes, 0..16 */
    uint32_t program_count;  /* entries in programs, 1..128 */
    uint8_t programs[128];   /* the programs played, ascending: 0 and every program selected */
} vz_info;

/* Fills `info`; `info_size` is sizeof(vz_info) as the caller knows it. A
 * later release may add fields at the end and fills only the first
 * `info_size` bytes; a size smaller than this release's vz_info is
 * VZ_ERROR_BUFFER_TOO_SMALL. */
VZ_API vz_status vz_module_info(const vz_module* module, vz_info* info, size_t info_size);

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

typedef struct vz_player_options {
    size_t size;                /* sizeof(vz_player_options), set by vz_player_options_init */
    int seed_mode;              /* VZ_SEED_FIXED (default) or VZ_SEED_FREE */
    uint32_t seed;              /* any value (default 0); used with VZ_SEED_FIXED */
    uint64_t snapshot_memory;   /* bytes reserved for seek snapshots (default 64 MiB); raised
                                   to vz_snapshot_memory_min() when smaller */
    uint32_t snapshot_interval; /* samples between snapshots to start with, 1 or more (default
                                   44100); doubles each time the store fills */
} vz_player_options;

/* The defaults: seed 0 (ktz render's default), 64 MiB of snapshots 44100
 * samples apart. */
VZ_API void vz_player_options_init(vz_player_options* options);

/* The least snapshot memory a player reserves: two snapshots of the largest
 * possible state. */
VZ_API uint64_t vz_snapshot_memory_min(void);

/* Opens a player at sample 0 of `module`, with `options` (NULL: the
 * defaults). This is where the player reserves all its memory. On failure
 * *player is NULL and `error` (when not NULL) says why. */
VZ_API vz_status vz_player_open(const vz_module* module, const vz_player_options* options,
                                vz_player** player, vz_error* error);

/* Releases the player and everything it reserved. NULL is accepted. */
VZ_API void vz_player_close(vz_player* player);

/* Renders the next `samples` samples into `buffer`, interleaved left, right,
 * overwriting it; `capacity` is how many samples (pairs) the buffer holds.
 * A null buffer, or a capacity below `samples`, is refused and nothing is
 * rendered. 0 samples renders nothing. */
VZ_API vz_status vz_render_float(vz_player* player, float* buffer, size_t capacity, size_t samples);
VZ_API vz_status vz_render_int16(vz_player* player, int16_t* buffer, size_t capacity,
                                 size_t samples);

/* The largest sample vz_seek accepts: 2^32 - 1, a little over 27 hours. */
#define VZ_SEEK_MAX 0xFFFFFFFFu

/* Moves to `sample` (0..VZ_SEEK_MAX): the next sample rendered is that sample
 * of an uninterrupted render from the start, before the first note, across
 * tempo changes or long after the last event alike. */
VZ_API vz_status vz_seek(vz_player* player, uint64_t sample);

/* The next sample the player renders; 0 for NULL. */
VZ_API uint64_t vz_position(const vz_player* player);

/* Starts the song again at sample 0 as a fresh open would, in the memory the
 * player has (every snapshot is dropped). `seed_mode` VZ_SEED_FIXED takes
 * `seed`; VZ_SEED_FREE draws new free-running seeds; VZ_SEED_KEEP keeps the
 * player's mode and seed (a fixed seed replays the same samples, free-running
 * seeds are drawn anew). */
VZ_API vz_status vz_restart(vz_player* player, int seed_mode, uint32_t seed);

/* A player's position and memory. */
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
} vz_stats;

/* Fills `stats`; `stats_size` as with vz_module_info. */
VZ_API vz_status vz_player_stats(const vz_player* player, vz_stats* stats, size_t stats_size);

/* The message of the player's last failed call; "" once a later call has
 * succeeded, and for NULL. Valid until the next call on the player. */
VZ_API const char* vz_player_error(const vz_player* player);

#ifdef __cplusplus
}
#endif

#endif
