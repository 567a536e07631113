// A replay core example: renders a module into a 16-bit stereo WAV file, as
// `ktz render FILE -o OUT.wav` renders it (seed 0, until the song's tail is
// over), with nothing but the engine and the player.
//
//   tiny MODULE.ktz OUT.wav
//
// `make tiny` builds it on the replay core (VIRADAZ_REPLAY_CORE: the
// reference path alone, no snapshot seek) at -Os.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/offline_render.h"

using namespace viradaz;

namespace {

void putLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// The 44-byte header of a 16-bit stereo PCM WAV file of `samples` samples.
std::vector<uint8_t> wavHeader(uint64_t samples) {
    const uint32_t data = static_cast<uint32_t>(samples * 4);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    putLe(h, 36 + data, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(h, 16, 4);               // format chunk size
    putLe(h, 1, 2);                // PCM
    putLe(h, 2, 2);                // channels
    putLe(h, kSampleRate, 4);      // samples per second
    putLe(h, kSampleRate * 4, 4);  // bytes per second
    putLe(h, 4, 2);                // bytes per sample
    putLe(h, 16, 2);               // bits per value
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    putLe(h, data, 4);
    return h;
}

// The whole file at `path` into `bytes`; false when it cannot be read.
bool readFile(const char* path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tiny MODULE.ktz OUT.wav\n");
        return 2;
    }
    std::vector<uint8_t> image;
    if (!readFile(argv[1], image)) {
        std::fprintf(stderr, "tiny: cannot read %s\n", argv[1]);
        return 1;
    }
    const ModuleCheck check = validateModule(image.data(), image.size());
    if (!check.ok) {
        std::fprintf(stderr, "tiny: %s: %s\n", argv[1], check.reason.c_str());
        return 1;
    }
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = 0;
    std::vector<int16_t> pcm;
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* samples, uint32_t count) {
                      const size_t at = pcm.size();
                      pcm.resize(at + 2 * size_t{count});
                      convertSamples(samples, pcm.data() + at, 2 * size_t{count}, kPcmFullScale);
                      return true;
                  });
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::fprintf(stderr, "tiny: cannot write %s\n", argv[2]);
        return 1;
    }
    const std::vector<uint8_t> header = wavHeader(pcm.size() / 2);
    std::vector<uint8_t> data;
    data.reserve(2 * pcm.size());
    for (const int16_t v : pcm) putLe(data, static_cast<uint16_t>(v), 2);
    const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                         std::fwrite(data.data(), 1, data.size(), out) == data.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "tiny: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
