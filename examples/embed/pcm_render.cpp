// pcm_render: renders the first SECONDS of a module as floats through the C
// interface, in uneven chunks, and converts them to 16-bit stereo with the
// engine's own conversion (engine/pcm.h of viradaz-dsp, for C++ callers).
// The raw output equals the 16-bit samples of
// `ktz render --seed SEED --seconds SECONDS`.
//
// Usage: pcm_render MODULE SEED SECONDS OUT.raw
#include <viradaz/viradaz.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/pcm.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pcm_render MODULE SEED SECONDS OUT.raw\n");
        return 2;
    }
    vz_module* module = nullptr;
    vz_error error{};
    if (vz_module_load_file(argv[1], &module, &error) != VZ_OK) {
        std::fprintf(stderr, "pcm_render: %s\n", error.message);
        return 1;
    }
    vz_player_options options;
    vz_player_options_init(&options);
    options.seed_mode = VZ_SEED_FIXED;
    options.seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    vz_player* player = nullptr;
    const vz_status opened = vz_player_open(module, &options, &player, &error);
    vz_module_free(module);
    if (opened != VZ_OK) {
        std::fprintf(stderr, "pcm_render: %s\n", error.message);
        return 1;
    }

    const size_t total = std::strtoul(argv[3], nullptr, 10) * 44100;
    std::vector<float> floats(2 * 5000);
    std::vector<int16_t> pcm(floats.size());
    std::FILE* out = std::fopen(argv[4], "wb");
    if (!out) {
        std::perror(argv[4]);
        return 1;
    }
    bool ok = true;
    for (size_t done = 0, step = 1; ok && done < total; done += step, step = step * 7 % 4999 + 1) {
        if (step > total - done) step = total - done;
        ok = vz_render_float(player, floats.data(), 5000, step) == VZ_OK;
        viradaz::convertSamples(floats.data(), pcm.data(), 2 * step, viradaz::kPcmFullScale);
        ok = ok && std::fwrite(pcm.data(), sizeof(int16_t), 2 * step, out) == 2 * step;
    }
    if (!ok) std::fprintf(stderr, "pcm_render: %s\n", vz_player_error(player));
    vz_player_close(player);
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
