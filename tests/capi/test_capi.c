/* The C interface from C: refusals with their codes and messages, bad
 * arguments and short buffers, the module summary, chunk-size invariance,
 * exact seeks (before the first note, across tempo changes, after the end,
 * with thinned snapshots and with free-running seeds), restarts and two
 * players rendering at once on two threads.
 *
 * Usage: test_capi MODULE. MODULE is tests/data/capi.song.json built: its
 * first note sounds 0.5 s after its first event, its tempo changes four times
 * and its noise oscillator makes the seeds audible. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "viradaz/viradaz.h"

#if defined(_WIN32)
#include <direct.h>
/* mkdtemp for Windows' C library, which has the pieces: the name made
 * unique, then the directory made. */
static char* mkdtemp(char* name) {
    return _mktemp(name) && _mkdir(name) == 0 ? name : NULL;
}
#define TEMP_DIR "test_capi.XXXXXX" /* in the working directory */
#else
#define TEMP_DIR "/tmp/test_capi.XXXXXX"
#endif

static int failures = 0;

#define CHECK(cond, ...)                                               \
    do {                                                               \
        if (!(cond)) {                                                 \
            ++failures;                                                \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                              \
            fputc('\n', stderr);                                       \
        }                                                              \
    } while (0)

#define MUST(call)                                                        \
    do {                                                                  \
        vz_status must_status_ = (call);                                  \
        if (must_status_ != VZ_OK) {                                      \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, \
                    vz_status_text(must_status_));                        \
            exit(1);                                                      \
        }                                                                 \
    } while (0)

/* The song: 720 ticks at 96 per quarter, the last event served at sample
 * 155352; REF_SAMPLES reach well into the silence after its tail. */
#define SONG_LAST_SAMPLE 155352u
#define REF_SAMPLES 300000u
#define FIRST_NOTE_SAMPLE 22050u /* one quarter at 120 BPM */
#define SEED 0xC0FFEEu
#define SEED0_SAMPLES 400000u /* past the song's end at seed 0 */

static const char* modulePath;
static unsigned char* moduleBytes;
static size_t moduleSize;
static vz_module* module;
/* Written by main before the first test and only read afterwards, so the two rendering threads can
   share it without a lock. */
static float* reference; /* REF_SAMPLES with SEED, rendered in one call */

static void readModule(void) {
    FILE* f = fopen(modulePath, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open\n", modulePath);
        exit(1);
    }
    /* The module must fit in 1 MiB, as fread takes no more than that. The bytes stay allocated
       until the end of main, because the refusal tests make their damaged copies from them. */
    moduleBytes = malloc(1 << 20);
    moduleSize = fread(moduleBytes, 1, 1 << 20, f);
    fclose(f);
    /* A count of 0 covers both an empty file and a failed read. Either way there is nothing to
       build the damaged copies from. */
    if (moduleSize == 0) exit(1);
}

/* Opens a player on the shared module with a fixed seed and ends the process if that fails, so
   callers need not test for NULL. The caller closes the player. A `memory` of 0 asks for the least
   snapshot memory the library accepts, as testSeekExact checks. */
static vz_player* openSeeded(uint32_t seed, uint64_t memory, uint32_t interval) {
    vz_player_options options;
    vz_player* player = NULL;
    vz_error error;
    /* Must come before the assignments: it fills in the size that vz_player_open checks and the
       defaults, and would overwrite fields set earlier. */
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FIXED;
    options.seed = seed;
    options.snapshot_memory = memory;
    options.snapshot_interval = interval;
    if (vz_player_open(module, &options, &player, &error) != VZ_OK) {
        fprintf(stderr, "open: %s\n", error.message);
        exit(1);
    }
    return player;
}

/* The first sample (index) where `a` and `b` differ, or -1. */
static long firstDifference(const float* a, const float* b, size_t samples) {
    size_t i;
    /* Compares bits, not values: 0.0 and -0.0 count as different, and a NaN equals the same NaN.
       The index runs over single values, two to a sample, so a difference at value 7 is reported
       as sample 3. */
    for (i = 0; i < 2 * samples; ++i)
        if (memcmp(&a[i], &b[i], sizeof(float)) != 0) return (long)(i / 2);
    return -1;
}

/* The 16-bit rule of ktz render: x * 32768 rounded to nearest, ties to even,
 * clipped to +-32600. */
static int16_t toPcm(float x) {
    float v = x * 32768.0f;
    /* NaN has to be caught first: both range comparisons below are false for it, and converting it
       to an integer is undefined. */
    if (isnan(v)) return 0;
    /* Clipping comes before the conversion, because a value outside the range of int16_t cannot be
       converted. An x of 1.0 gives 32768 and becomes 32600; 0.5 gives 16384 and passes unchanged. */
    if (v >= 32600.0f) return 32600;
    if (v <= -32600.0f) return -32600;
    /* nearbyintf follows the current rounding mode, which is to nearest with ties to even unless
       the program changes it: 2.5 becomes 2 and 3.5 becomes 4. */
    return (int16_t)nearbyintf(v);
}

/* Whether any of the samples is audible in 16 bits. */
static int sounding(const float* a, size_t samples) {
    size_t i;
    /* Silence means rounding to 0, not being exactly 0.0: a value up to half a 16-bit step,
       1/65536, still counts as quiet, so a faint remainder of a tail does not make this true. */
    for (i = 0; i < 2 * samples; ++i)
        if (toPcm(a[i]) != 0) return 1;
    return 0;
}

/* ---- versions and status texts --------------------------------------------- */

static void testVersionAndTexts(void) {
    /* A new status code has to be added here by hand, or its text is not compared with the others. */
    static const vz_status codes[] = {VZ_OK,
                                      VZ_ERROR_ARGUMENT,
                                      VZ_ERROR_BUFFER_TOO_SMALL,
                                      VZ_ERROR_CANNOT_OPEN,
                                      VZ_ERROR_READ,
                                      VZ_ERROR_EMPTY,
                                      VZ_ERROR_INVALID_MODULE,
                                      VZ_ERROR_NO_MEMORY,
                                      VZ_ERROR_INTERNAL};
    size_t i, j;
    /* The macro comes from the header this test was compiled with, the function from the library
       it runs with, so a mismatched pair shows up here. */
    CHECK(strcmp(vz_version(), VIRADAZ_VERSION) == 0, "library %s, headers %s", vz_version(),
          VIRADAZ_VERSION);
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        CHECK(vz_status_text(codes[i])[0] != '\0', "code %d", (int)codes[i]);
        /* Comparing with the earlier codes alone takes each pair once and keeps a code from being
           compared with itself. */
        for (j = 0; j < i; ++j)
            CHECK(strcmp(vz_status_text(codes[i]), vz_status_text(codes[j])) != 0,
                  "codes %d and %d share a text", (int)codes[i], (int)codes[j]);
    }
    CHECK(strcmp(vz_status_text(-99), "unknown status") == 0, "unknown code");
}

/* ---- refusals ------------------------------------------------------------------ */

static void writeFile(const char* path, const unsigned char* bytes, size_t size) {
    FILE* f = fopen(path, "wb");
    /* A size of 0 is fine: fwrite then returns 0, which equals the size, and an empty file is left
       behind. testFileRefusals relies on that. */
    if (!f || fwrite(bytes, 1, size, f) != size) exit(1);
    fclose(f);
}

/* Every way a file can be refused reaches the caller with its code and a
 * message that starts with the path. */
static void testFileRefusals(void) {
    char dir[] = TEMP_DIR;
    char missing[256], empty[256], damaged[256], good[256];
    unsigned char zero[4] = {0, 0, 0, 0};
    struct {
        const char* path;
        vz_status status;
        const char* text; /* the message, after "PATH: " */
    } cases[4];
    size_t i;
    unsigned char* copy;
    vz_module* m = (vz_module*)1;
    vz_error error;

    if (!mkdtemp(dir)) exit(1);
    snprintf(missing, sizeof missing, "%s/missing.ktz", dir);
    snprintf(empty, sizeof empty, "%s/empty.ktz", dir);
    snprintf(damaged, sizeof damaged, "%s/damaged.ktz", dir);
    snprintf(good, sizeof good, "%s/good.ktz", dir);
    writeFile(empty, zero, 0);
    copy = malloc(moduleSize);
    memcpy(copy, moduleBytes, moduleSize);
    memcpy(copy, zero, 4); /* time division 0 */
    writeFile(damaged, copy, moduleSize);
    writeFile(good, moduleBytes, moduleSize);
    free(copy);

    cases[0].path = missing, cases[0].status = VZ_ERROR_CANNOT_OPEN;
    cases[0].text = "cannot open the file: No such file or directory";
    cases[1].path = dir, cases[1].status = VZ_ERROR_READ,
    cases[1].text = "read failed: is a directory";
    cases[2].path = empty, cases[2].status = VZ_ERROR_EMPTY, cases[2].text = "the file is empty";
    cases[3].path = damaged, cases[3].status = VZ_ERROR_INVALID_MODULE;
    cases[3].text = "time division at offset 0 is 0";
    for (i = 0; i < 4; ++i) {
        char expected[VZ_MESSAGE_CAPACITY];
        m = (vz_module*)1;
        snprintf(expected, sizeof expected, "%s: %s", cases[i].path, cases[i].text);
        CHECK(vz_module_load_file(cases[i].path, &m, &error) == cases[i].status, "%s",
              cases[i].path);
        CHECK(error.status == cases[i].status, "%s", cases[i].path);
        CHECK(strcmp(error.message, expected) == 0, "got \"%s\", expected \"%s\"", error.message,
              expected);
        CHECK(m == NULL, "%s: no module after a refusal", cases[i].path);
        /* Without a vz_error the code alone comes back. */
        CHECK(vz_module_load_file(cases[i].path, &m, NULL) == cases[i].status, "%s", cases[i].path);
    }

    CHECK(vz_module_load_file(good, &m, &error) == VZ_OK, "%s", error.message);
    CHECK(m != NULL && error.status == VZ_OK && error.message[0] == '\0', "a clean vz_error");
    vz_module_free(m);
    CHECK(vz_module_load_file(NULL, &m, &error) == VZ_ERROR_ARGUMENT, "null path");
    CHECK(error.message[0] != '\0', "a message for a null path");
    CHECK(vz_module_load_file(good, NULL, &error) == VZ_ERROR_ARGUMENT, "null result");

    unlink(empty);
    unlink(damaged);
    unlink(good);
    rmdir(dir);
}

static void putLe32(unsigned char* p, uint32_t v) {
    /* Written byte by byte, so the image is little-endian whatever the host's byte order: 429497
       is 0x00068DB9 and is stored as B9 8D 06 00. */
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16), p[3] = (unsigned char)(v >> 24);
}

/* Damaged images in memory: the validator's reason and the offset it names
 * reach the caller. */
static void testMemoryRefusals(void) {
    /* The song has 5 tempo events: global track data at 12..62, channel 1's
     * note count at 62. */
    struct {
        /* The expected texts follow from the record sizes. A tempo event takes 10 bytes, so the
           song's 5 events end at 12 + 50 = 62, where channel 1's note count stands, and a count of
           1000 claims 10000 bytes. A note takes 5 bytes, so a count of 100000 claims 500000,
           starting right after the count at 62 + 4 = 66. */
        const char* what;
        size_t at; /* where the 32-bit value goes, or the truncated size */
        uint32_t value;
        int truncate; /* 1: keep only `at` bytes */
        /* What vz_error.offset must hold. It is compared for every case but the last. */
        uint64_t offset;
        const char* message;
    } cases[] = {
        {"header cut short", 11, 0, 1, 0,
         "header: 12 bytes at offset 0 run past the end of the file (11 bytes)"},
        {"time division 0", 0, 0, 0, 0, "time division at offset 0 is 0"},
        {"time division too large", 0, 429497, 0, 0,
         "time division 429497 at offset 0 is too large (at most 429496)"},
        {"tempo events past the end", 8, 1000, 0, 12,
         "tempo track: 10000 bytes of data at offset 12"},
        {"tempo too large", 12 + 15, 9739155, 0, 27,
         "tempo track event 0 at offset 27: tempo 9739155 is too large (at most 9739154 "
         "microseconds per quarter note)"},
        {"note count past the end", 62, 100000, 0, 66,
         "channel 1 note stream: 500000 bytes of data at offset 66"},
        {"patch map cut off", 0, 0, 1, 0, "PatchMap"},
    };
    size_t i, n = sizeof cases / sizeof cases[0];
    unsigned char* copy = malloc(moduleSize);
    vz_module* m = NULL;
    vz_error error;

    /* The cut depends on the module's size, which is known only at run time, so the table's last
       row is completed here. It has to stay the last row: the checks below treat index n - 1
       differently. */
    cases[n - 1].at = moduleSize - 40; /* inside program 5's patch */
    for (i = 0; i < n; ++i) {
        size_t size = moduleSize;
        /* Each case starts from an intact image, so the damage of one does not carry over and
           cause the refusal of the next. */
        memcpy(copy, moduleBytes, moduleSize);
        if (cases[i].truncate)
            size = cases[i].at;
        else
            putLe32(copy + cases[i].at, cases[i].value);
        CHECK(vz_module_load_memory(copy, size, &m, &error) == VZ_ERROR_INVALID_MODULE, "%s",
              cases[i].what);
        CHECK(m == NULL, "%s", cases[i].what);
        /* strstr returning the start of the message means that the message begins with the
           expected text. The last case is let through here and is searched for "program 5 patch"
           below instead. */
        CHECK(strstr(error.message, cases[i].message) == error.message || i == n - 1,
              "%s: got \"%s\"", cases[i].what, error.message);
        if (i < n - 1)
            CHECK(error.offset == cases[i].offset, "%s: offset %llu", cases[i].what,
                  (unsigned long long)error.offset);
        else
            CHECK(strstr(error.message, "program 5 patch") != NULL, "%s: got \"%s\"", cases[i].what,
                  error.message);
        CHECK(strchr(error.message, '\n') == NULL, "%s: one line", cases[i].what);
    }

    /* Every shorter image is refused, none crashes. */
    for (i = 1; i < moduleSize; ++i) {
        vz_status s = vz_module_load_memory(moduleBytes, i, &m, &error);
        CHECK(s == VZ_ERROR_INVALID_MODULE && error.message[0] != '\0' && m == NULL,
              "%zu bytes: %s", i, vz_status_text(s));
    }

    /* Size 0 has a status code of its own, which is why the loop above starts at 1. */
    CHECK(vz_module_load_memory(moduleBytes, 0, &m, &error) == VZ_ERROR_EMPTY, "size 0");
    CHECK(strcmp(error.message, "the module is empty (size 0)") == 0, "got %s", error.message);
    CHECK(vz_module_load_memory(NULL, 10, &m, &error) == VZ_ERROR_ARGUMENT, "null data");
    CHECK(vz_module_load_memory(moduleBytes, moduleSize, NULL, &error) == VZ_ERROR_ARGUMENT,
          "null result");

    /* The module keeps its own copy. */
    memcpy(copy, moduleBytes, moduleSize);
    MUST(vz_module_load_memory(copy, moduleSize, &m, &error));
    /* The caller's bytes are overwritten after the load and before the module is queried. A module
       still pointing at them would report a time division made of 0xEE bytes instead of 96. */
    memset(copy, 0xEE, moduleSize);
    {
        vz_info info;
        MUST(vz_module_info(m, &info, sizeof info));
        CHECK(info.time_division == 96, "the copy, not the caller's bytes");
    }
    vz_module_free(m);
    /* Freeing NULL must do nothing, as with free(). */
    vz_module_free(NULL);
    free(copy);
}

/* ---- the summary ---------------------------------------------------------------- */

static void testInfo(void) {
    vz_info info;
    unsigned char big[sizeof(vz_info) + 16];
    memset(&info, 0xAB, sizeof info);
    MUST(vz_module_info(module, &info, sizeof info));
    CHECK(info.sample_rate == 44100, "%u", info.sample_rate);
    CHECK(info.time_division == 96, "%u", info.time_division);
    CHECK(info.length_ticks == 720, "%u", info.length_ticks);
    CHECK(info.length_samples == SONG_LAST_SAMPLE, "%llu", (unsigned long long)info.length_samples);
    CHECK(fabs(info.length_seconds - SONG_LAST_SAMPLE / 44100.0) < 1e-12, "%f",
          info.length_seconds);
    CHECK(info.channel_mask == 0x5 && info.channel_count == 2, "channels 1 and 3: mask %x",
          info.channel_mask);
    CHECK(info.program_count == 2 && info.programs[0] == 0 && info.programs[1] == 5,
          "programs 0 and 5: %u programs", info.program_count);

    CHECK(vz_module_info(module, &info, offsetof(vz_info, programs)) == VZ_ERROR_BUFFER_TOO_SMALL,
          "smaller than any release's");
    CHECK(vz_module_info(NULL, &info, sizeof info) == VZ_ERROR_ARGUMENT, "null module");
    CHECK(vz_module_info(module, NULL, sizeof info) == VZ_ERROR_ARGUMENT, "null info");
    /* A caller that knows a longer record: the bytes past this release's are left alone. */
    memset(big, 0x5A, sizeof big);
    MUST(vz_module_info(module, (vz_info*)(void*)big, sizeof big));
    CHECK(big[sizeof(vz_info)] == 0x5A && big[sizeof big - 1] == 0x5A, "past the record");
}

/* ---- the song's length ------------------------------------------------------------- */

static void* lengthOnThread(void* arg) {
    vz_length* length = arg;
    MUST(vz_module_length(module, length, sizeof *length));
    return NULL;
}

/* The end is where one second of 16-bit silence after the last event is over,
 * with seed 0 (the default player's samples); two threads asking at once get
 * the same figures. */
static void testLength(void) {
    vz_length length, other;
    pthread_t thread;
    vz_player* player;
    float* out;
    uint64_t end;
    if (pthread_create(&thread, NULL, lengthOnThread, &other) != 0) exit(1);
    memset(&length, 0xAB, sizeof length);
    MUST(vz_module_length(module, &length, sizeof length));
    pthread_join(thread, NULL);
    CHECK(memcmp(&length, &other, sizeof length) == 0, "two threads, two answers");
    end = length.end_samples;
    CHECK(length.last_event_samples == SONG_LAST_SAMPLE, "%llu",
          (unsigned long long)length.last_event_samples);
    CHECK(end > SONG_LAST_SAMPLE + 44100 && end < SONG_LAST_SAMPLE + 30 * 44100, "end %llu",
          (unsigned long long)end);
    CHECK(length.tail_limited == 0, "the song dies away");
    CHECK(fabs(length.end_seconds - end / 44100.0) < 1e-12 &&
              fabs(length.last_event_seconds - SONG_LAST_SAMPLE / 44100.0) < 1e-12,
          "%f %f", length.end_seconds, length.last_event_seconds);
    if (end <= SONG_LAST_SAMPLE + 44100 || end >= SONG_LAST_SAMPLE + 30 * 44100) return;

    MUST(vz_player_open(module, NULL, &player, NULL));
    out = malloc(2 * sizeof(float) * end);
    MUST(vz_render_float(player, out, end, end));
    CHECK(sounding(out + 2 * (end - 44101), 1), "the last sound is the sample before the second");
    CHECK(!sounding(out + 2 * (end - 44100), 44100), "the last second is silent");
    vz_player_close(player);
    free(out);

    CHECK(vz_module_length(module, &length, sizeof length - 1) == VZ_ERROR_BUFFER_TOO_SMALL,
          "short");
    CHECK(vz_module_length(NULL, &length, sizeof length) == VZ_ERROR_ARGUMENT, "null module");
    CHECK(vz_module_length(module, NULL, sizeof length) == VZ_ERROR_ARGUMENT, "null length");
}

/* ---- players: arguments --------------------------------------------------------- */

static void testPlayerArguments(void) {
    vz_player_options options;
    vz_player* player = (vz_player*)1;
    vz_error error;
    float buffer[64];
    int16_t pcm[64];
    vz_stats stats;

    CHECK(vz_player_open(NULL, NULL, &player, &error) == VZ_ERROR_ARGUMENT, "null module");
    CHECK(player == NULL && error.message[0] != '\0', "no player, a message");
    CHECK(vz_player_open(module, NULL, NULL, &error) == VZ_ERROR_ARGUMENT, "null result");

    vz_player_options_init(&options);
    options.size = offsetof(vz_player_options, reserved);
    CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_BUFFER_TOO_SMALL,
          "options smaller than any release's");
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_KEEP;
    CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "seed mode");
    CHECK(strstr(error.message, "seed_mode") != NULL, "got %s", error.message);
    vz_player_options_init(&options);
    options.snapshot_interval = 0;
    CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "interval 0");

    player = openSeeded(SEED, 0, 4096);
    CHECK(vz_render_float(player, NULL, 32, 32) == VZ_ERROR_ARGUMENT, "null buffer");
    CHECK(strstr(vz_player_error(player), "NULL") != NULL, "got %s", vz_player_error(player));
    CHECK(vz_render_int16(player, NULL, 32, 32) == VZ_ERROR_ARGUMENT, "null buffer");
    CHECK(vz_render_float(player, buffer, 31, 32) == VZ_ERROR_BUFFER_TOO_SMALL, "short buffer");
    CHECK(strcmp(vz_player_error(player), "the buffer holds 31 samples; 32 were asked for") == 0,
          "got %s", vz_player_error(player));
    CHECK(vz_render_int16(player, pcm, 0, 1) == VZ_ERROR_BUFFER_TOO_SMALL, "short buffer");
    CHECK(vz_position(player) == 0, "a refused render renders nothing");
    CHECK(vz_seek(player, (uint64_t)VZ_SEEK_MAX + 1) == VZ_ERROR_ARGUMENT, "seek too far");
    CHECK(vz_restart(player, 7, 0) == VZ_ERROR_ARGUMENT, "restart mode");
    CHECK(vz_position(player) == 0, "nothing moved");
    MUST(vz_render_float(player, buffer, 32, 0));
    CHECK(vz_player_error(player)[0] == '\0', "a success clears the message");
    MUST(vz_render_float(player, buffer, 32, 32));
    CHECK(vz_position(player) == 32, "%llu", (unsigned long long)vz_position(player));

    CHECK(vz_render_float(NULL, buffer, 32, 32) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_render_int16(NULL, pcm, 32, 32) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_seek(NULL, 0) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_restart(NULL, VZ_SEED_KEEP, 0) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_player_stats(NULL, &stats, sizeof stats) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_player_stats(player, NULL, sizeof stats) == VZ_ERROR_ARGUMENT, "null stats");
    CHECK(vz_player_stats(player, &stats, offsetof(vz_stats, seed)) == VZ_ERROR_BUFFER_TOO_SMALL,
          "stats smaller than any release's");
    CHECK(vz_position(NULL) == 0 && vz_player_error(NULL)[0] == '\0', "null player");
    vz_player_close(player);
    vz_player_close(NULL);
}

/* ---- rendering ------------------------------------------------------------------- */

static void testChunkSizes(void) {
    static const size_t chunks[] = {1, 7, 255, 256, 257, 1411, 4096, 65537};
    float* out = malloc(2 * sizeof(float) * REF_SAMPLES);
    int16_t* pcm = malloc(2 * sizeof(int16_t) * REF_SAMPLES);
    size_t c, done, i;
    long at;

    /* These three checks guard the comparisons below: if the reference were silent throughout, a
       player rendering nothing but zeros would match it. */
    CHECK(!sounding(reference, FIRST_NOTE_SAMPLE - 1000), "quiet before the first note");
    CHECK(sounding(reference + 2 * FIRST_NOTE_SAMPLE, 1000), "the first note");
    CHECK(!sounding(reference + 2 * (REF_SAMPLES - 20000), 20000), "silent at the end");

    for (c = 0; c < sizeof chunks / sizeof chunks[0]; ++c) {
        vz_player* player = openSeeded(SEED, 0, 44100);
        /* Bytes of 0xFF make every float a NaN, so a sample the render calls skip cannot match the
           reference by chance. */
        memset(out, 0xFF, 2 * sizeof(float) * REF_SAMPLES);
        /* With a chunk of 7 the calls ask for 7, 8, 9, then 7 again: at 15 samples done, 15 / 7 is
           2, which adds 2. The last call is cut to what is left. */
        for (done = 0; done < REF_SAMPLES;) {
            /* chunk, then a few odd sizes, so no two chunks line up alike */
            size_t n = chunks[c] + (done / chunks[c]) % 3;
            if (n > REF_SAMPLES - done) n = REF_SAMPLES - done;
            MUST(vz_render_float(player, out + 2 * done, REF_SAMPLES - done, n));
            done += n;
        }
        at = firstDifference(out, reference, REF_SAMPLES);
        CHECK(at < 0, "chunk %zu: float samples differ from sample %ld", chunks[c], at);

        /* Keeping a fixed seed replays the same samples, so the 16-bit pass can be held against
           the same reference. Its remainder by 5 instead of 3 gives it other call sizes than the
           float pass. */
        MUST(vz_restart(player, VZ_SEED_KEEP, 0));
        for (done = 0; done < REF_SAMPLES;) {
            size_t n = chunks[c] + (done / chunks[c]) % 5;
            if (n > REF_SAMPLES - done) n = REF_SAMPLES - done;
            MUST(vz_render_int16(player, pcm + 2 * done, n, n));
            done += n;
        }
        for (i = 0; i < 2 * REF_SAMPLES; ++i)
            if (pcm[i] != toPcm(reference[i])) break;
        /* The loop stops at the first difference, so reaching the end means that all values match.
           The conditions in the arguments keep the index inside the arrays. */
        CHECK(i == 2 * REF_SAMPLES, "chunk %zu: 16-bit sample %zu is %d, not %d", chunks[c], i / 2,
              i < 2 * REF_SAMPLES ? pcm[i] : 0, i < 2 * REF_SAMPLES ? toPcm(reference[i]) : 0);
        vz_player_close(player);
    }
    free(out);
    free(pcm);
}

/* ---- seeking ---------------------------------------------------------------------- */

#define COMPARE 3000u

/* A small generator with a fixed start, so a failing run can be repeated with the same targets.
   The multiplication is meant to wrap at 32 bits, and the lowest 8 bits are dropped because they
   repeat soonest. */
static uint32_t nextRandom(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

/* Seeks to each target in turn and compares COMPARE samples with `ref`. */
static void seekAndCompare(vz_player* player, const float* ref, const uint64_t* targets,
                           size_t count, const char* what) {
    float out[2 * COMPARE];
    size_t i;
    /* Each round leaves the player COMPARE samples past its target, so the order of the targets
       decides whether the next seek goes forward or back. A target plus COMPARE must not exceed
       the length of `ref`. */
    for (i = 0; i < count; ++i) {
        long at;
        MUST(vz_seek(player, targets[i]));
        CHECK(vz_position(player) == targets[i], "%s: position", what);
        MUST(vz_render_float(player, out, COMPARE, COMPARE));
        at = firstDifference(out, ref + 2 * targets[i], COMPARE);
        CHECK(at < 0, "%s: after a seek to %llu, sample %ld differs", what,
              (unsigned long long)targets[i], at);
    }
}

static void testSeekExact(void) {
    /* Fixed points: the start, before the first note, either side of the
     * first note, the tempo changes at beats 2, 4, 5.5 and 7 (samples 44100,
     * 79380, 123480, 143325), the last event, far into the tail, then back. */
    static const uint64_t fixed[] = {0,      1,      5000,   22049,  22050,  22051,  44100,
                                     60000,  79379,  79380,  100000, 123480, 143325, 155351,
                                     155352, 155353, 200000, 296999, 3,      44100,  0};
    uint64_t targets[64];
    uint32_t state = 12345;
    size_t i;
    struct {
        uint64_t memory;
        uint32_t interval;
        const char* what;
    } setups[] = {
        {0, 2000, "least memory, thinned"},
        {64u << 20, 44100, "default memory"},
        {64u << 20, 100, "snapshots 100 samples apart"},
    };
    size_t s;

    /* The remainder is at most 296999, so the 3000 samples compared end at 299999 and stay inside
       the reference. */
    for (i = 0; i < 40; ++i) targets[i] = nextRandom(&state) % (REF_SAMPLES - COMPARE);
    for (s = 0; s < sizeof setups / sizeof setups[0]; ++s) {
        vz_player* player = openSeeded(SEED, setups[s].memory, setups[s].interval);
        vz_stats stats;
        if (setups[s].interval == 100) {
            /* near the start only: every snapshot is taken by a scan of the whole state */
            seekAndCompare(player, reference, fixed, 6, setups[s].what);
        } else {
            seekAndCompare(player, reference, fixed, sizeof fixed / sizeof fixed[0],
                           setups[s].what);
            seekAndCompare(player, reference, targets, 40, setups[s].what);
        }
        MUST(vz_player_stats(player, &stats, sizeof stats));
        CHECK(stats.snapshot_used <= stats.snapshot_memory, "%s: the store's bound",
              setups[s].what);
        CHECK(stats.memory_reserved > stats.snapshot_memory, "%s: all memory reported",
              setups[s].what);
        if (setups[s].memory == 0) {
            CHECK(stats.snapshot_memory == vz_snapshot_memory_min(), "%s: %llu bytes",
                  setups[s].what, (unsigned long long)stats.snapshot_memory);
            /* The player was opened with an interval of 2000. A larger one now means that the
               store filled up and widened the spacing to stay within its memory. */
            CHECK(stats.snapshot_interval > 2000, "%s: the store was thinned", setups[s].what);
        } else {
            CHECK(stats.snapshot_memory == setups[s].memory, "%s: the memory asked for",
                  setups[s].what);
        }
        CHECK(stats.seed_mode == VZ_SEED_FIXED && stats.seed == SEED, "%s: seed", setups[s].what);
        vz_player_close(player);
    }
}

/* ---- output formats -------------------------------------------------------------- */

/* Each channel count, layout and sample format at 44100 Hz against the
 * reference (ktz render's samples): mono is (left + right) * 0.5, planes
 * hold one channel each, 16 bits the floats converted. Rendered after a
 * seek, in pieces smaller than the buffer's capacity. */
static void testFormats(void) {
    enum { AT = 30000, PIECE = 700, PIECES = 5, CAP = 4000 };
    static const struct {
        uint32_t channels;
        int layout, format;
        int call; /* 0 vz_render, 1 vz_render_float, 2 vz_render_int16 */
    } cases[] = {
        {1, VZ_INTERLEAVED, VZ_FORMAT_FLOAT32, 0}, {2, VZ_PLANAR, VZ_FORMAT_FLOAT32, 0},
        {2, VZ_PLANAR, VZ_FORMAT_INT16, 0},        {1, VZ_PLANAR, VZ_FORMAT_INT16, 0},
        {2, VZ_INTERLEAVED, VZ_FORMAT_INT16, 0},   {2, VZ_PLANAR, VZ_FORMAT_INT16, 1},
        {1, VZ_INTERLEAVED, VZ_FORMAT_FLOAT32, 2},
    };
    static float floats[2 * CAP];
    static int16_t ints[2 * CAP];
    size_t c, k, i;
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        vz_player_options options;
        vz_player* player;
        int asInt =
            cases[c].call == 2 || (cases[c].call == 0 && cases[c].format == VZ_FORMAT_INT16);
        uint32_t ch = cases[c].channels;
        long bad = -1;
        vz_player_options_init(&options);
        options.seed = SEED;
        options.channels = ch;
        options.layout = cases[c].layout;
        options.format = cases[c].format;
        MUST(vz_player_open(module, &options, &player, NULL));
        MUST(vz_seek(player, AT));
        for (k = 0; k < PIECES; ++k) {
            size_t rendered = 0, off = k * PIECE;
            void* dest = asInt ? (void*)ints : (void*)floats;
            /* Interleaved pieces follow one another; planar ones too, within
             * planes of CAP frames. */
            if (cases[c].layout == VZ_INTERLEAVED) {
                dest = asInt ? (void*)(ints + off * ch) : (void*)(floats + off * ch);
                if (cases[c].call == 0) MUST(vz_render(player, dest, PIECE, PIECE, &rendered));
            } else if (cases[c].call == 0) {
                /* the planes start at the buffer; the piece's frames at `off` */
                dest = asInt ? (void*)(ints + off) : (void*)(floats + off);
                MUST(vz_render(player, dest, CAP, PIECE, &rendered));
            }
            if (cases[c].call == 1) {
                dest = cases[c].layout == VZ_PLANAR ? (void*)(floats + off) : dest;
                MUST(vz_render_float(player, dest, CAP, PIECE));
                rendered = PIECE;
            }
            if (cases[c].call == 2) {
                MUST(vz_render_int16(player, dest, PIECE, PIECE));
                rendered = PIECE;
            }
            CHECK(rendered == PIECE, "case %lu: rendered %lu", (unsigned long)c,
                  (unsigned long)rendered);
        }
        for (i = 0; i < (size_t)PIECE * PIECES && bad < 0; ++i) {
            const float* lr = reference + 2 * (AT + i);
            float want[2];
            uint32_t j;
            want[0] = ch == 1 ? (lr[0] + lr[1]) * 0.5f : lr[0];
            want[1] = lr[1];
            for (j = 0; j < ch; ++j) {
                size_t at = cases[c].layout == VZ_PLANAR ? j * CAP + i : i * ch + j;
                if (asInt ? ints[at] != toPcm(want[j])
                          : memcmp(&floats[at], &want[j], sizeof(float)) != 0)
                    bad = (long)i;
            }
        }
        CHECK(bad < 0, "case %lu (%u channels, layout %d, format %d, call %d): frame %ld differs",
              (unsigned long)c, ch, cases[c].layout, cases[c].format, cases[c].call, bad);
        vz_player_close(player);
    }
    {
        vz_player_options options;
        vz_player* player;
        vz_error error;
        vz_player_options_init(&options);
        options.channels = 3;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT &&
                  strstr(error.message, "channels is 3") != NULL,
              "3 channels: %s", error.message);
        vz_player_options_init(&options);
        options.layout = 2;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "layout 2");
        vz_player_options_init(&options);
        options.format = -1;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "format -1");
    }
}

/* ---- output rates --------------------------------------------------------------- */

static vz_player* openAtRate(uint32_t rate, size_t optionsSize) {
    vz_player_options options;
    vz_player* player = NULL;
    vz_error error;
    vz_player_options_init(&options);
    options.seed = SEED;
    options.snapshot_interval = 5000;
    options.sample_rate = rate;
    options.size = optionsSize;
    if (vz_player_open(module, &options, &player, &error) != VZ_OK) {
        fprintf(stderr, "open at %u: %s\n", rate, error.message);
        exit(1);
    }
    return player;
}

/* At 48000 Hz: positions, counts and seeks are in output samples, renders in
 * pieces and seeks (in samples and in seconds) land on the uninterrupted
 * render; 16 bits are the floats converted. Rates out of range are refused;
 * 0 and a 0.9 program's record (which ends before sample_rate) mean 44100. */
static void testOutputRates(void) {
    enum { N = 96000, PIECE = 777 };
    static const uint64_t targets[] = {0, 1, 47999, 48000, 70000, 5, 60000};
    float* whole = malloc(2 * sizeof(float) * N);
    float* out = malloc(2 * sizeof(float) * N);
    int16_t pcm[2 * 1000];
    vz_player* player = openAtRate(48000, sizeof(vz_player_options));
    vz_player_options options;
    vz_error error;
    vz_stats stats;
    size_t done, i, k;

    MUST(vz_render_float(player, whole, N, N));
    CHECK(vz_position(player) == N, "%llu", (unsigned long long)vz_position(player));
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.sample_rate == 48000 && stats.position == N && stats.position_seconds == 2.0,
          "%u Hz, %llu, %f s", stats.sample_rate, (unsigned long long)stats.position,
          stats.position_seconds);
    CHECK(sounding(whole, N), "the song sounds at 48000");
    MUST(vz_restart(player, VZ_SEED_KEEP, 0));
    for (done = 0; done < N; done += PIECE) {
        size_t n = N - done < PIECE ? N - done : PIECE;
        MUST(vz_render_float(player, out + 2 * done, n, n));
    }
    CHECK(firstDifference(out, whole, N) < 0, "in pieces: sample %ld differs",
          firstDifference(out, whole, N));
    for (i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
        MUST(vz_seek(player, targets[i]));
        MUST(vz_render_float(player, out, 1000, 1000));
        CHECK(firstDifference(out, whole + 2 * targets[i], 1000) < 0, "seek to %llu",
              (unsigned long long)targets[i]);
    }
    MUST(vz_seek_seconds(player, 1.25));
    CHECK(vz_position(player) == 60000, "1.25 s: %llu", (unsigned long long)vz_position(player));
    MUST(vz_render_int16(player, pcm, 1000, 1000));
    for (k = 0; k < 2000; ++k)
        if (pcm[k] != toPcm(whole[2 * 60000 + k])) break;
    CHECK(k == 2000, "16 bits at 48000: value %lu differs", (unsigned long)k);
    CHECK(vz_seek_seconds(player, -1.0) == VZ_ERROR_ARGUMENT, "before the start");
    CHECK(vz_seek_seconds(player, 1e12) == VZ_ERROR_ARGUMENT, "past VZ_SEEK_MAX");
    vz_player_close(player);

    vz_player_options_init(&options);
    options.sample_rate = 7999;
    CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "7999 Hz");
    CHECK(strstr(error.message, "sample_rate is 7999") != NULL, "got %s", error.message);
    options.sample_rate = 192001;
    CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT, "192001 Hz");
    player = openAtRate(0, sizeof(vz_player_options));
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.sample_rate == 44100, "rate 0: %u", stats.sample_rate);
    vz_player_close(player);
    player = openAtRate(48000, offsetof(vz_player_options, sample_rate));
    MUST(vz_render_float(player, out, 1000, 1000));
    CHECK(firstDifference(out, reference, 1000) < 0, "a 0.9 record plays at 44100");
    vz_player_close(player);
    free(whole);
    free(out);
}

/* ---- channels and meters ------------------------------------------------------- */

static void* toggleMute(void* arg) {
    vz_player* player = arg;
    int i;
    for (i = 0; i < 2000; ++i) vz_set_mute(player, (uint32_t)(i % 16), i % 2);
    return NULL;
}

/* The song has notes on channels 0 and 2 (named 1 and 3). A mute leaves a
 * channel out and the unmute goes on with the song exactly; a solo is the
 * mute of the others; a volume halves the channel's meters exactly; the
 * output meters are those of the samples delivered; the controls may be set
 * from another thread while rendering. */
static void testChannels(void) {
    enum { AT = 20000, N = 20000 };
    float* a = malloc(2 * sizeof(float) * N);
    float* b = malloc(2 * sizeof(float) * N);
    vz_player* player = openSeeded(SEED, 0, 4000);
    vz_player* other = openSeeded(SEED, 0, 4000);
    vz_levels levels, full;
    pthread_t thread;
    double squares = 0;
    float peak = 0;
    size_t i;
    int c;

    MUST(vz_seek(player, AT));
    MUST(vz_set_mute(player, 0, 1));
    MUST(vz_render_float(player, a, N, N));
    CHECK(firstDifference(a, reference + 2 * AT, N) >= 0, "a muted channel is left out");
    MUST(vz_set_mute(player, 0, 0));
    MUST(vz_render_float(player, a, N, N));
    CHECK(firstDifference(a, reference + 2 * (AT + N), N) < 0, "after the unmute: sample %ld",
          firstDifference(a, reference + 2 * (AT + N), N));

    /* Solo 2 = mute 0 (and the channels without notes). */
    MUST(vz_seek(player, AT));
    MUST(vz_set_solo(player, 2, 1));
    MUST(vz_render_float(player, a, N, N));
    MUST(vz_seek(other, AT));
    MUST(vz_set_mute(other, 0, 1));
    MUST(vz_render_float(other, b, N, N));
    CHECK(firstDifference(a, b, N) < 0, "solo 2 and mute 1: sample %ld", firstDifference(a, b, N));
    MUST(vz_set_solo(player, VZ_ALL_CHANNELS, 0));
    MUST(vz_set_mute(other, VZ_ALL_CHANNELS, 0));

    /* Meters at volume 1 and 0.5 over the same stretch. */
    MUST(vz_seek(player, AT));
    MUST(vz_player_levels(player, &full, sizeof full));
    MUST(vz_render_float(player, a, N, N));
    MUST(vz_player_levels(player, &full, sizeof full));
    MUST(vz_seek(other, AT));
    MUST(vz_set_volume(other, 0, 0.5f));
    MUST(vz_player_levels(other, &levels, sizeof levels));
    MUST(vz_render_float(other, b, N, N));
    MUST(vz_player_levels(other, &levels, sizeof levels));
    CHECK(full.channel_peak[0] > 0 && levels.channel_peak[0] == full.channel_peak[0] * 0.5f &&
              levels.channel_rms[0] == full.channel_rms[0] * 0.5f,
          "half: peak %g of %g, rms %g of %g", levels.channel_peak[0], full.channel_peak[0],
          levels.channel_rms[0], full.channel_rms[0]);
    CHECK(levels.channel_peak[2] == full.channel_peak[2] && full.channel_peak[2] > 0,
          "channel 2 untouched");
    for (c = 0; c < 16; ++c)
        if (c != 0 && c != 2)
            CHECK(full.channel_peak[c] == 0 && full.channel_rms[c] == 0, "channel %d silent", c);
    for (i = 0; i < N; ++i) {
        float l = fabsf(a[2 * i]);
        if (l > peak) peak = l;
        squares += (double)a[2 * i] * a[2 * i];
    }
    CHECK(full.peak[0] == peak, "output peak %g, samples %g", full.peak[0], peak);
    CHECK(fabs(full.rms[0] - sqrt(squares / N)) < 1e-6, "output rms %g, samples %g", full.rms[0],
          sqrt(squares / N));
    CHECK(full.samples == N, "%llu samples", (unsigned long long)full.samples);
    CHECK(full.voices <= full.voices_max && full.voices_max > 0 && full.voices_max <= 16,
          "voices %u, at most %u", full.voices, full.voices_max);
    MUST(vz_player_levels(player, &levels, sizeof levels));
    CHECK(levels.samples == 0 && levels.peak[0] == 0 && levels.channel_peak[0] == 0,
          "the meters start anew");

    /* Another thread sets controls while this one renders. */
    MUST(vz_seek(player, 0));
    if (pthread_create(&thread, NULL, toggleMute, player) != 0) exit(1);
    for (i = 0; i < 20; ++i) MUST(vz_render_float(player, a, 1000, 1000));
    pthread_join(thread, NULL);
    MUST(vz_set_mute(player, VZ_ALL_CHANNELS, 0));
    MUST(vz_render_float(player, a, N, N));
    CHECK(firstDifference(a, reference + 2 * 20000, N) < 0, "after the toggling thread");

    CHECK(vz_set_mute(player, 16, 1) == VZ_ERROR_ARGUMENT, "channel 16");
    CHECK(vz_set_solo(NULL, 0, 1) == VZ_ERROR_ARGUMENT, "null player");
    CHECK(vz_set_volume(player, 0, -0.1f) == VZ_ERROR_ARGUMENT, "volume below 0");
    CHECK(vz_set_volume(player, 0, 4.5f) == VZ_ERROR_ARGUMENT, "volume above 4");
    CHECK(vz_set_volume(player, 0, nanf("")) == VZ_ERROR_ARGUMENT, "volume NaN");
    CHECK(
        vz_player_levels(player, &levels, offsetof(vz_levels, voices)) == VZ_ERROR_BUFFER_TOO_SMALL,
        "short levels");
    vz_player_close(player);
    vz_player_close(other);
    free(a);
    free(b);
}

/* ---- the end and loops ------------------------------------------------------------ */

/* The song at seed 0 (the length's seed) up to well past its end. */
static float* seed0;
static uint64_t songEnd;

static vz_player* openEnding(int stop, int loops, uint64_t start, uint64_t end, uint32_t rate) {
    vz_player_options options;
    vz_player* player = NULL;
    vz_error error;
    vz_player_options_init(&options);
    options.stop_at_end = stop;
    options.loop_count = loops;
    options.loop_start = start;
    options.loop_end = end;
    options.sample_rate = rate;
    options.snapshot_interval = 10000;
    if (vz_player_open(module, &options, &player, &error) != VZ_OK) {
        fprintf(stderr, "open: %s\n", error.message);
        exit(1);
    }
    return player;
}

/* Renders in pieces of `piece` until a piece comes short; the frames. */
static size_t renderToEnd(vz_player* player, float* out, size_t limit, size_t piece) {
    size_t total = 0, got = piece;
    while (got == piece && total + piece <= limit) {
        MUST(vz_render(player, out + 2 * total, piece, piece, &got));
        total += got;
    }
    return total;
}

static int allZero(const float* a, size_t values) {
    size_t i;
    for (i = 0; i < values; ++i)
        if (a[i] != 0.0f || signbit(a[i])) return 0;
    return 1;
}

/* stop_at_end: the output is ktz render's, exactly as long (vz_module_length),
 * then exact zeros; seeks past the known end land on it, seeks back play
 * again. Loops go back without a gap, as many times as asked, for ever with
 * -1, then end; at 48000 Hz the end is the same time. */
static void testEndAndLoop(void) {
    enum { PIECE = 7000, LIMIT = 2000000 };
    float* out = malloc(2 * sizeof(float) * LIMIT);
    float tail[2 * PIECE];
    vz_length length;
    vz_player* player;
    vz_stats stats;
    size_t n, got, expect, at, k;
    uint64_t loopStart = 44100, loopEnd = 100000;

    MUST(vz_module_length(module, &length, sizeof length));
    songEnd = length.end_samples;
    /* Opened before vz_module_length knew the end: the render finds it. */
    player = openEnding(1, 0, 0, 0, 44100);
    n = renderToEnd(player, out, LIMIT, PIECE);
    CHECK(n == songEnd, "stopped after %lu of %llu samples", (unsigned long)n,
          (unsigned long long)songEnd);
    CHECK(firstDifference(out, seed0, n) < 0, "the song up to its end: sample %ld",
          firstDifference(out, seed0, n));
    MUST(vz_render(player, tail, PIECE, PIECE, &got));
    CHECK(got == 0 && allZero(tail, 2 * PIECE), "after the end: %lu frames, zeros",
          (unsigned long)got);
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.ended == 1 && stats.end == songEnd && stats.position == songEnd,
          "ended %u at %llu, position %llu", stats.ended, (unsigned long long)stats.end,
          (unsigned long long)stats.position);
    MUST(vz_seek(player, songEnd + 100000));
    CHECK(vz_position(player) == songEnd, "a seek past the end: %llu",
          (unsigned long long)vz_position(player));
    MUST(vz_seek(player, songEnd - 1000));
    MUST(vz_render(player, out, PIECE, PIECE, &got));
    CHECK(got == 1000 && firstDifference(out, seed0 + 2 * (songEnd - 1000), 1000) < 0 &&
              allZero(out + 2000, 2 * (PIECE - 1000)),
          "the last 1000 samples again: %lu", (unsigned long)got);
    vz_player_close(player);

    /* Twice back from loop_end to loop_start (the loop plays three times),
     * then on to the end. */
    player = openEnding(0, 2, loopStart, loopEnd, 44100);
    n = renderToEnd(player, out, LIMIT, PIECE);
    expect = loopEnd + (loopEnd - loopStart) + (songEnd - loopStart);
    CHECK(n == expect, "two loops: %lu samples, %lu expected", (unsigned long)n,
          (unsigned long)expect);
    at = 0;
    CHECK(firstDifference(out, seed0, loopEnd) < 0, "before the first loop");
    at += loopEnd;
    for (k = 0; k < 2; ++k) {
        size_t len = k < 1 ? loopEnd - loopStart : songEnd - loopStart;
        CHECK(at + len <= n && firstDifference(out + 2 * at, seed0 + 2 * loopStart, len) < 0,
              "pass %lu from loop_start", (unsigned long)k + 2);
        at += len;
    }
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.loops_done == 2 && stats.ended == 1, "loops done %u", stats.loops_done);
    vz_player_close(player);

    /* For ever, at the song's end, back to 0. */
    player = openEnding(0, -1, 0, 0, 44100);
    n = renderToEnd(player, out, 3 * songEnd + 5000, PIECE);
    CHECK(n >= 3 * songEnd - PIECE && firstDifference(out + 2 * songEnd, seed0, songEnd) < 0 &&
              firstDifference(out + 4 * songEnd, seed0, n - 2 * songEnd > songEnd
                                                            ? songEnd
                                                            : n - 2 * songEnd) < 0,
          "for ever: %lu samples", (unsigned long)n);
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.loops_done == 2 && stats.ended == 0, "loops done %u", stats.loops_done);
    vz_player_close(player);

    /* At 48000 Hz the end is the same time; the player knows it from the
     * module's length (seed 0) before rendering. */
    player = openEnding(1, 0, 0, 0, 48000);
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.end == (songEnd * 48000 + 44099) / 44100, "end at 48000: %llu",
          (unsigned long long)stats.end);
    n = renderToEnd(player, out, LIMIT, PIECE);
    CHECK(n == stats.end, "%lu samples at 48000", (unsigned long)n);
    vz_player_close(player);

    {
        vz_player_options options;
        vz_error error;
        vz_player_options_init(&options);
        options.loop_count = -2;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT,
              "loop_count -2");
        vz_player_options_init(&options);
        options.loop_start = 5000;
        options.loop_end = 5000;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT &&
                  strstr(error.message, "loop_end") != NULL,
              "an empty loop: %s", error.message);
        vz_player_options_init(&options);
        options.stop_at_end = 2;
        CHECK(vz_player_open(module, &options, &player, &error) == VZ_ERROR_ARGUMENT,
              "stop_at_end 2");
    }
    free(out);
}

/* ---- preparing on another thread ------------------------------------------------- */

struct PrepareJob {
    vz_player* player;
    int complete;
    int slices;
    vz_status status;
};

static void* prepareOnThread(void* arg) {
    struct PrepareJob* job = arg;
    while (!job->complete && job->status == VZ_OK) {
        job->status = vz_prepare(job->player, 20000, 0.0, &job->complete);
        ++job->slices;
    }
    return NULL;
}

/* vz_prepare in slices on a second thread while this one renders and seeks
 * (the sanitizer build runs it too): every sample stays exact, the
 * snapshots come to reach the end, then seeks anywhere are exact and short;
 * a time budget returns. */
static void testPrepare(void) {
    enum { N = 3000 };
    static const uint64_t targets[] = {250000, 3, 120000, 60000, 296000, 17, 150000, 200001};
    float* out = malloc(2 * sizeof(float) * N);
    vz_player* player = openSeeded(SEED, 0, 8000);
    struct PrepareJob job = {NULL, 0, 0, VZ_OK};
    pthread_t thread;
    vz_stats stats;
    size_t i;
    int round, complete = 0;
    job.player = player;
    if (pthread_create(&thread, NULL, prepareOnThread, &job) != 0) exit(1);
    for (round = 0; round < 3; ++round)
        for (i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
            MUST(vz_seek(player, targets[i]));
            MUST(vz_render_float(player, out, N, N));
            CHECK(firstDifference(out, reference + 2 * targets[i], N) < 0,
                  "round %d, seek to %llu", round, (unsigned long long)targets[i]);
            MUST(vz_player_stats(player, &stats, sizeof stats));
        }
    pthread_join(thread, NULL);
    CHECK(job.status == VZ_OK && job.complete == 1 && job.slices > 1, "prepared: %d in %d slices",
          job.complete, job.slices);
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.prepared == 1 && stats.end != VZ_END_UNKNOWN && stats.prepared_until > stats.end,
          "prepared %u, end %llu, until %llu", stats.prepared, (unsigned long long)stats.end,
          (unsigned long long)stats.prepared_until);
    CHECK(stats.snapshot_committed <= stats.snapshot_memory &&
              stats.snapshot_committed >= stats.snapshot_used,
          "committed %llu of %llu, used %llu", (unsigned long long)stats.snapshot_committed,
          (unsigned long long)stats.snapshot_memory, (unsigned long long)stats.snapshot_used);
    for (i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
        MUST(vz_seek(player, targets[sizeof targets / sizeof targets[0] - 1 - i]));
        MUST(vz_render_float(player, out, N, N));
        CHECK(firstDifference(out, reference + 2 * targets[sizeof targets / sizeof targets[0] - 1 -
                                                        i],
                              N) < 0,
              "after preparing, seek %lu", (unsigned long)i);
    }
    MUST(vz_prepare(player, 0, 0.0, &complete));
    CHECK(complete == 1, "complete stays complete");
    vz_player_close(player);

    player = openSeeded(SEED, 0, 8000);
    MUST(vz_prepare(player, 0, 0.001, &complete));
    CHECK(complete == 0, "a millisecond does not prepare the song");
    CHECK(vz_prepare(player, 0, -1.0, &complete) == VZ_ERROR_ARGUMENT, "negative seconds");
    CHECK(vz_prepare(NULL, 0, 0.0, &complete) == VZ_ERROR_ARGUMENT, "null player");
    vz_player_close(player);
    free(out);
}

/* ---- musical position ------------------------------------------------------------ */

/* The tempo map of the song (120, then 150, 90, 200 and 110 BPM at beats
 * 2, 4, 5.5 and 7, in 4/4) and the position at its marks and between them. */
static void testMusic(void) {
    static const struct {
        uint64_t sample, tick;
        uint32_t bar, beat, tickInBeat, bpm;
    } marks[] = {{0, 0, 1, 1, 0, 120},          {44100, 192, 1, 3, 0, 150},
                 {79380, 384, 2, 1, 0, 90},     {123480, 528, 2, 2, 48, 200},
                 {143325, 672, 2, 4, 0, 110}};
    vz_tempo_mark map[8];
    vz_info info;
    vz_music music;
    vz_player* player = openSeeded(SEED, 0, 44100);
    size_t count = 0, i;
    MUST(vz_module_info(module, &info, sizeof info));
    CHECK(info.tempo_mark_count == 5, "%u marks", info.tempo_mark_count);
    CHECK(info.channel_program[0] == 0 && info.channel_program[2] == 5,
          "programs %u and %u", info.channel_program[0], info.channel_program[2]);
    MUST(vz_module_tempo_map(module, NULL, 0, sizeof map[0], &count));
    CHECK(count == 5, "%lu marks", (unsigned long)count);
    MUST(vz_module_tempo_map(module, map, 8, sizeof map[0], &count));
    for (i = 0; i < 5 && i < count; ++i) {
        CHECK(map[i].sample == marks[i].sample && map[i].tick == marks[i].tick &&
                  map[i].bar == marks[i].bar && map[i].beat == marks[i].beat &&
                  fabs(map[i].bpm - marks[i].bpm) < 1e-3 && map[i].numerator == 4 &&
                  map[i].denominator == 4,
              "mark %lu: sample %llu tick %llu %u:%u %g bpm", (unsigned long)i,
              (unsigned long long)map[i].sample, (unsigned long long)map[i].tick, map[i].bar,
              map[i].beat, map[i].bpm);
        MUST(vz_seek(player, marks[i].sample));
        MUST(vz_music_position(player, &music, sizeof music));
        CHECK(music.tick == marks[i].tick && music.bar == marks[i].bar &&
                  music.beat == marks[i].beat && music.tick_in_beat == marks[i].tickInBeat &&
                  fabs(music.bpm - marks[i].bpm) < 1e-3 && music.ticks_per_beat == 96,
              "at sample %llu: tick %llu, %u:%u:%u, %g bpm", (unsigned long long)marks[i].sample,
              (unsigned long long)music.tick, music.bar, music.beat, music.tick_in_beat,
              music.bpm);
    }
    /* Half way through the first beat, after rendering up to it. */
    MUST(vz_seek(player, 0));
    {
        float out[2 * 1000];
        for (i = 0; i < 11; ++i) MUST(vz_render_float(player, out, 1000, 1000));
        MUST(vz_render_float(player, out, 1000, 25));
    }
    MUST(vz_music_position(player, &music, sizeof music));
    CHECK(music.tick == 48 && music.beat == 1 && music.tick_in_beat == 48 && music.tempo == 500000,
          "at 11025: tick %llu, beat %u", (unsigned long long)music.tick, music.beat);
    CHECK(vz_module_tempo_map(module, map, 8, sizeof map[0] - 1, &count) ==
              VZ_ERROR_BUFFER_TOO_SMALL,
          "short marks");
    CHECK(vz_music_position(player, &music, offsetof(vz_music, bpm)) == VZ_ERROR_BUFFER_TOO_SMALL,
          "short music");
    vz_player_close(player);
}

/* Free-running seeds: each player sounds different, and seeks are exact
 * against that player's own uninterrupted render. */
static void testFreeRunning(void) {
    /* Must reach well past the first note at sample 22050: before it everything is quiet, and
       different seeds could not be told apart. */
    enum { N = 60000 };
    float* first = malloc(2 * sizeof(float) * N);
    float* again = malloc(2 * sizeof(float) * N);
    uint64_t targets[] = {40000, 0, 25000, 50000, 30001, 22050};
    vz_player* player;
    vz_player* other;
    vz_player_options options;
    vz_stats stats;
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FREE;
    MUST(vz_player_open(module, &options, &player, NULL));
    MUST(vz_player_open(module, &options, &other, NULL));
    MUST(vz_player_stats(player, &stats, sizeof stats));
    CHECK(stats.seed_mode == VZ_SEED_FREE, "free-running seeds");
    MUST(vz_render_float(player, first, N, N));
    MUST(vz_render_float(other, again, N, N));
    /* Here a difference is what is wanted: firstDifference returns -1 when the two renders are
       alike, and that is the failure the text describes. */
    CHECK(firstDifference(first, again, N) >= 0, "two free-running players sound alike");
    /* Has to come before the restart: `first` is this player's render with its present seeds, and
       the restart draws others. */
    seekAndCompare(player, first, targets, sizeof targets / sizeof targets[0], "free-running");

    /* A restart that keeps free-running seeds draws new ones. */
    MUST(vz_restart(player, VZ_SEED_KEEP, 0));
    CHECK(vz_position(player) == 0, "restart goes to sample 0");
    MUST(vz_render_float(player, again, N, N));
    CHECK(firstDifference(first, again, N) >= 0, "a free-running restart sounds the same");

    /* A restart with a fixed seed is a fresh seeded player. */
    MUST(vz_restart(player, VZ_SEED_FIXED, SEED));
    MUST(vz_render_float(player, again, N, N));
    CHECK(firstDifference(again, reference, N) < 0, "restart with the seed");
    /* Moves away from the start first, so the restart has to bring the player back to sample 0 as
       well as keep the seed. */
    MUST(vz_seek(player, 12345));
    MUST(vz_restart(player, VZ_SEED_KEEP, 0));
    MUST(vz_render_float(player, again, N, N));
    CHECK(firstDifference(again, reference, N) < 0, "restart keeping the seed");
    MUST(vz_restart(player, VZ_SEED_FIXED, SEED + 1));
    MUST(vz_render_float(player, again, N, N));
    CHECK(firstDifference(again, reference, N) >= 0, "another seed sounds the same");
    MUST(vz_restart(player, VZ_SEED_FREE, 0));
    MUST(vz_player_stats(player, &stats, sizeof stats));
    /* A single snapshot right after the restart shows that those of the earlier runs were dropped;
       they belong to other seeds. */
    CHECK(stats.seed_mode == VZ_SEED_FREE && stats.snapshot_count == 1, "back to free seeds");
    vz_player_close(other);

    /* The defaults: seed 0, as ktz render. */
    MUST(vz_player_open(module, NULL, &other, NULL));
    MUST(vz_player_stats(other, &stats, sizeof stats));
    CHECK(stats.seed_mode == VZ_SEED_FIXED && stats.seed == 0, "the default seed");
    MUST(vz_render_float(other, first, N, N));
    MUST(vz_restart(player, VZ_SEED_FIXED, 0));
    MUST(vz_render_float(player, again, N, N));
    CHECK(firstDifference(first, again, N) < 0, "the default seed is 0");

    vz_player_close(player);
    vz_player_close(other);
    free(first);
    free(again);
}

/* ---- threads ------------------------------------------------------------------------- */

struct ThreadJob {
    uint32_t chunk;
    uint64_t seekTo;
    long difference; /* first differing sample, -1 when all match */
};

/* Opens its own player on the shared module, renders with seeks in its own
 * chunk size and compares with the reference. */
static void* renderOnThread(void* arg) {
    struct ThreadJob* job = arg;
    float* out = malloc(2 * sizeof(float) * REF_SAMPLES);
    vz_player* player = openSeeded(SEED, 0, 8000);
    size_t done = 0;
    while (done < REF_SAMPLES) {
        size_t n = job->chunk;
        if (n > REF_SAMPLES - done) n = REF_SAMPLES - done;
        MUST(vz_render_float(player, out + 2 * done, n, n));
        done += n;
    }
    /* Goes back and renders the rest again over the first pass. The one comparison below then
       covers both: samples before seekTo come from the chunked pass, those from seekTo on from the
       render after the seek. */
    MUST(vz_seek(player, job->seekTo));
    MUST(vz_render_float(player, out + 2 * job->seekTo, REF_SAMPLES - job->seekTo,
                         REF_SAMPLES - job->seekTo));
    job->difference = firstDifference(out, reference, REF_SAMPLES);
    vz_player_close(player);
    free(out);
    return NULL;
}

static void testTwoThreads(void) {
    struct ThreadJob jobs[2] = {{333, 17000, 0}, {4096, 101000, 0}};
    pthread_t threads[2];
    int t;
    for (t = 0; t < 2; ++t)
        if (pthread_create(&threads[t], NULL, renderOnThread, &jobs[t]) != 0) exit(1);
    /* Both threads are joined before the results are read, so each `difference` is final and
       visible here. It also keeps `jobs`, which lives on this stack, valid while the threads use
       it. */
    for (t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
    for (t = 0; t < 2; ++t)
        CHECK(jobs[t].difference < 0, "thread %d: sample %ld differs", t, jobs[t].difference);
}

/* ---- the module outlives vz_module_free while players use it -------------------- */

static void testModuleLifetime(void) {
    vz_module* m;
    vz_player* player;
    float out[2 * 1000];
    MUST(vz_module_load_memory(moduleBytes, moduleSize, &m, NULL));
    player = openSeeded(SEED, 0, 44100);
    vz_player_close(player);
    MUST(vz_player_open(m, NULL, &player, NULL));
    /* The caller's handle goes while the player is still open. The restart, the seek and the
       render that follow all need the module's data, so they work only if the player keeps it
       alive. */
    vz_module_free(m);
    MUST(vz_restart(player, VZ_SEED_FIXED, SEED));
    MUST(vz_seek(player, 30000));
    MUST(vz_render_float(player, out, 1000, 1000));
    CHECK(firstDifference(out, reference + 2 * 30000, 1000) < 0, "after vz_module_free");
    vz_player_close(player);
}

int main(int argc, char** argv) {
    struct {
        const char* name;
        void (*run)(void);
    } tests[] = {
        {"version and status texts", testVersionAndTexts},
        {"file refusals", testFileRefusals},
        {"memory refusals", testMemoryRefusals},
        {"module info", testInfo},
        {"song length", testLength},
        {"player arguments", testPlayerArguments},
        {"chunk sizes", testChunkSizes},
        {"exact seeks", testSeekExact},
        {"output formats", testFormats},
        {"output rates", testOutputRates},
        {"channels and meters", testChannels},
        {"the end and loops", testEndAndLoop},
        {"preparing on another thread", testPrepare},
        {"musical position", testMusic},
        {"free-running seeds and restarts", testFreeRunning},
        {"two players on two threads", testTwoThreads},
        {"module lifetime", testModuleLifetime},
    };
    size_t i, n = sizeof tests / sizeof tests[0];
    int passed = 0, failed = 0;
    vz_player* player;
    vz_error error;

    if (argc != 2) {
        fprintf(stderr, "usage: test_capi MODULE\n");
        return 2;
    }
    modulePath = argv[1];
    readModule();
    if (vz_module_load_file(modulePath, &module, &error) != VZ_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    reference = malloc(2 * sizeof(float) * REF_SAMPLES);
    player = openSeeded(SEED, 0, 44100);
    MUST(vz_render_float(player, reference, REF_SAMPLES, REF_SAMPLES));
    vz_player_close(player);
    seed0 = malloc(2 * sizeof(float) * SEED0_SAMPLES);
    player = openSeeded(0, 0, 44100);
    MUST(vz_render_float(player, seed0, SEED0_SAMPLES, SEED0_SAMPLES));
    vz_player_close(player);

    for (i = 0; i < n; ++i) {
        int before = failures;
        tests[i].run();
        if (failures == before) {
            ++passed;
            printf("ok      %s\n", tests[i].name);
        } else {
            ++failed;
            printf("FAILED  %s\n", tests[i].name);
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    vz_module_free(module);
    free(reference);
    free(seed0);
    free(moduleBytes);
    return failed == 0 ? 0 : 1;
}
