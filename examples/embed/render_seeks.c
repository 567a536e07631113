/* render_seeks: renders the first SECONDS of a module into a raw file of
 * 16-bit stereo samples (little-endian on little-endian machines,
 * interleaved left, right), one second at a time and backwards: it seeks to
 * each second, renders it and writes it at its place in the file. Because
 * seeks are exact, the file is the same as a straight render's, and the same
 * as `ktz render --seed SEED --seconds SECONDS`'s samples.
 *
 * Usage: render_seeks MODULE SEED SECONDS OUT.raw
 * Build: cc render_seeks.c $(pkg-config --cflags --libs viradaz) */
#include <stdio.h>
#include <stdlib.h>
#include <viradaz/viradaz.h>

#define RATE 44100

int main(int argc, char** argv) {
    vz_module* module = NULL;
    vz_player* player = NULL;
    vz_player_options options;
    vz_error error;
    vz_info info;
    vz_stats stats;
    static int16_t pcm[2 * RATE];
    unsigned long seconds;
    FILE* out;
    long second;

    if (argc != 5) {
        fprintf(stderr, "usage: render_seeks MODULE SEED SECONDS OUT.raw\n");
        return 2;
    }
    seconds = strtoul(argv[3], NULL, 10);
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        fprintf(stderr, "render_seeks: %s\n", error.message);
        return 1;
    }
    vz_module_info(module, &info, sizeof info);
    fprintf(stderr, "%s: %u ticks per quarter, %.3f s, %u channels, %u programs (library %s)\n",
            argv[1], info.time_division, info.length_seconds, info.channel_count,
            info.program_count, vz_version());

    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FIXED;
    options.seed = (uint32_t)strtoul(argv[2], NULL, 10);
    options.snapshot_memory = 16u << 20; /* enough for a few minutes at 1 s spacing */
    if (vz_player_open(module, &options, &player, &error) != VZ_OK) {
        fprintf(stderr, "render_seeks: %s\n", error.message);
        vz_module_free(module);
        return 1;
    }
    vz_module_free(module); /* the player keeps it */

    out = fopen(argv[4], "wb");
    if (!out) {
        perror(argv[4]);
        vz_player_close(player);
        return 1;
    }
    for (second = (long)seconds - 1; second >= 0; --second) {
        vz_status status = vz_seek(player, (uint64_t)second * RATE);
        if (status == VZ_OK) status = vz_render_int16(player, pcm, RATE, RATE);
        if (status != VZ_OK) {
            fprintf(stderr, "render_seeks: %s\n", vz_player_error(player));
            break;
        }
        if (fseek(out, second * (long)sizeof pcm, SEEK_SET) != 0 ||
            fwrite(pcm, sizeof pcm, 1, out) != 1) {
            perror(argv[4]);
            break;
        }
    }
    vz_player_stats(player, &stats, sizeof stats);
    fprintf(stderr, "%lu s rendered backwards; %u snapshots in %llu of %llu bytes\n", seconds,
            stats.snapshot_count, (unsigned long long)stats.snapshot_used,
            (unsigned long long)stats.snapshot_memory);
    vz_player_close(player);
    if (fclose(out) != 0 || second >= 0) return 1;
    return 0;
}
