/* A program built against the header of viradaz 0.9.0 (tests/capi/abi, kept
 * as it was released), linked with today's shared library: the records have
 * grown since, and it must keep working. Its smaller records are neither
 * overrun (the guard bytes after each stay as they were) nor refused, its
 * player renders the samples of `ktz render --float` at 44100 Hz with the
 * seed, in pieces and across a seek, and it sees the 0.9 meaning of every
 * field.
 *
 * Usage: test_abi_0_9 MODULE OUT.raw: writes 2 s of seed 5 as raw floats
 * (the test compares them with ktz render's). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "viradaz/viradaz.h"

#define SAMPLES 88200u
#define GUARD 64

static int failures = 0;

#define CHECK(cond, what)                                                 \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ++failures;                                                   \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #cond, what); \
        }                                                                 \
    } while (0)

static int untouched(const unsigned char* guard) {
    int i;
    for (i = 0; i < GUARD; ++i)
        if (guard[i] != 0xA5) return 0;
    return 1;
}

int main(int argc, char** argv) {
    struct {
        vz_player_options options;
        unsigned char guard[GUARD];
    } o;
    struct {
        vz_info info;
        unsigned char guard[GUARD];
    } i;
    struct {
        vz_stats stats;
        unsigned char guard[GUARD];
    } s;
    vz_module* module;
    vz_player* player;
    vz_error error;
    float* out;
    float again[2 * 1000];
    size_t done;
    FILE* f;

    if (argc != 3) {
        fprintf(stderr, "usage: test_abi_0_9 MODULE OUT.raw\n");
        return 2;
    }
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    memset(&o, 0xA5, sizeof o);
    vz_player_options_init(&o.options);
    CHECK(untouched(o.guard), "vz_player_options_init wrote past the 0.9 record");
    CHECK(o.options.size == sizeof o.options, "the size is the 0.9 record's");
    CHECK(o.options.seed_mode == VZ_SEED_FIXED && o.options.seed == 0 &&
              o.options.snapshot_memory == 64u << 20 && o.options.snapshot_interval == 44100,
          "the 0.9 defaults");
    o.options.seed = 5;
    if (vz_player_open(module, &o.options, &player, &error) != VZ_OK) {
        fprintf(stderr, "open: %s\n", error.message);
        return 1;
    }

    memset(&i, 0xA5, sizeof i);
    CHECK(vz_module_info(module, &i.info, sizeof i.info) == VZ_OK, "info");
    CHECK(untouched(i.guard), "vz_module_info wrote past the 0.9 record");
    CHECK(i.info.sample_rate == 44100 && i.info.length_samples > 0, "the 0.9 fields");

    out = malloc(2 * sizeof(float) * SAMPLES);
    for (done = 0; done < SAMPLES; done += 1050)
        CHECK(vz_render_float(player, out + 2 * done, 1050, 1050) == VZ_OK, "render");
    CHECK(vz_seek(player, 30000) == VZ_OK, "seek");
    CHECK(vz_render_float(player, again, 1000, 1000) == VZ_OK, "render after the seek");
    CHECK(memcmp(again, out + 2 * 30000, sizeof again) == 0, "the seek is exact");

    memset(&s, 0xA5, sizeof s);
    CHECK(vz_player_stats(player, &s.stats, sizeof s.stats) == VZ_OK, "stats");
    CHECK(untouched(s.guard), "vz_player_stats wrote past the 0.9 record");
    CHECK(s.stats.position == 31000 && s.stats.seed_mode == VZ_SEED_FIXED && s.stats.seed == 5 &&
              s.stats.snapshot_memory == 64u << 20,
          "the 0.9 figures");
    CHECK(strncmp(vz_version(), "0.", 2) == 0, "a 0.x library");

    f = fopen(argv[2], "wb");
    if (!f || fwrite(out, sizeof(float), 2 * SAMPLES, f) != 2 * SAMPLES || fclose(f) != 0) {
        fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    vz_player_close(player);
    vz_module_free(module);
    free(out);
    return failures == 0 ? 0 : 1;
}
