/* game_loop: what a game's audio does with a module, without a sound card:
 * a player at 48000 Hz that loops the song from its second bar for ever,
 * snapshots prepared on a thread of its own, and an audio callback (here a
 * loop of 10 ms blocks) that renders, mutes a channel for a while, reads the
 * meters and follows the bar and beat. It writes the 16-bit output as raw
 * stereo and prints what the game would show.
 *
 * Usage: game_loop MODULE SECONDS OUT.raw
 * Build: cc game_loop.c $(pkg-config --cflags --libs viradaz) -lpthread */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <viradaz/viradaz.h>

#define RATE 48000
#define BLOCK 480 /* 10 ms */

static volatile int quit = 0;

/* Fills in the snapshots in slices of 2 ms, so that any seek becomes short. */
static void* prepare(void* player) {
    int complete = 0;
    while (!complete && !quit)
        if (vz_prepare(player, 0, 0.002, &complete) != VZ_OK) break;
    return NULL;
}

int main(int argc, char** argv) {
    vz_module* module;
    vz_player* player;
    vz_player_options options;
    vz_tempo_mark first;
    vz_error error;
    vz_levels levels;
    vz_music music;
    pthread_t preparer;
    static int16_t block[2 * BLOCK];
    unsigned long blocks, b;
    uint32_t lastBar = 0;
    size_t marks = 0;
    FILE* out;

    if (argc != 4) {
        fprintf(stderr, "usage: game_loop MODULE SECONDS OUT.raw\n");
        return 2;
    }
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        fprintf(stderr, "game_loop: %s\n", error.message);
        return 1;
    }
    /* The loop starts where bar 2 begins: 4/4 at the song's first tempo. */
    vz_module_tempo_map(module, &first, 1, sizeof first, &marks);
    vz_player_options_init(&options);
    options.sample_rate = RATE;
    options.format = VZ_FORMAT_INT16;
    options.loop_count = -1;
    options.loop_start = (uint64_t)(4 * 60.0 / first.bpm * RATE);
    if (vz_player_open(module, &options, &player, &error) != VZ_OK) {
        fprintf(stderr, "game_loop: %s\n", error.message);
        return 1;
    }
    vz_module_free(module);
    out = fopen(argv[3], "wb");
    if (!out) return 1;
    pthread_create(&preparer, NULL, prepare, player);

    blocks = strtoul(argv[2], NULL, 10) * (RATE / BLOCK);
    for (b = 0; b < blocks; ++b) {
        size_t rendered;
        /* The audio callback: one block, in the options' format. */
        vz_render(player, block, BLOCK, BLOCK, &rendered);
        fwrite(block, sizeof block, 1, out);
        /* The game: channel 1 out for the second second, meters, bars. */
        if (b == RATE / BLOCK) vz_set_mute(player, 0, 1);
        if (b == 2 * RATE / BLOCK) vz_set_mute(player, 0, 0);
        vz_music_position(player, &music, sizeof music);
        if (music.bar != lastBar) {
            vz_player_levels(player, &levels, sizeof levels);
            printf("bar %u at %.2f s: %.0f bpm, peak %.3f, %u voices\n", music.bar,
                   (double)(b + 1) * BLOCK / RATE, music.bpm, levels.peak[0], levels.voices_max);
            lastBar = music.bar;
        }
    }
    quit = 1;
    pthread_join(preparer, NULL);
    vz_player_close(player);
    return fclose(out) == 0 ? 0 : 1;
}
