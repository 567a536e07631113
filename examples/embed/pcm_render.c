/* pcm_render: renders the first SECONDS of a module as 16-bit stereo through
 * the static C library, in uneven chunks. The raw output equals the 16-bit
 * samples of `ktz render --seed SEED --seconds SECONDS`.
 *
 * Usage: pcm_render MODULE SEED SECONDS OUT.raw */
#include <stdio.h>
#include <stdlib.h>
#include <viradaz/viradaz.h>

#define CHUNK 5000

int main(int argc, char** argv) {
    static int16_t pcm[2 * CHUNK];
    vz_module* module = NULL;
    vz_player* player = NULL;
    vz_error error;
    vz_player_options options;
    vz_status opened;
    size_t total, done, step;
    int ok = 1;
    FILE* out;

    if (argc != 5) {
        fprintf(stderr, "usage: pcm_render MODULE SEED SECONDS OUT.raw\n");
        return 2;
    }
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        fprintf(stderr, "pcm_render: %s\n", error.message);
        return 1;
    }
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FIXED;
    options.seed = (uint32_t)strtoul(argv[2], NULL, 10);
    opened = vz_player_open(module, &options, &player, &error);
    vz_module_free(module);
    if (opened != VZ_OK) {
        fprintf(stderr, "pcm_render: %s\n", error.message);
        return 1;
    }
    out = fopen(argv[4], "wb");
    if (!out) {
        perror(argv[4]);
        vz_player_close(player);
        return 1;
    }
    total = (size_t)strtoul(argv[3], NULL, 10) * 44100;
    for (done = 0, step = 1; ok && done < total; done += step, step = step * 7 % (CHUNK - 1) + 1) {
        if (step > total - done) step = total - done;
        ok = vz_render_int16(player, pcm, CHUNK, step) == VZ_OK &&
             fwrite(pcm, sizeof(int16_t), 2 * step, out) == 2 * step;
    }
    if (!ok) fprintf(stderr, "pcm_render: %s\n", vz_player_error(player));
    vz_player_close(player);
    return fclose(out) == 0 && ok ? 0 : 1;
}
