// compare_capture CAPTURE.wav RENDER.raw: finds a render inside a capture of
// a live output and checks that they agree sample for sample.
//
// The capture is what a recorder wrote from the live output's ports (any
// format libsndfile reads, 44100 Hz stereo); the render is `ktz render
// --float` of the performance's recording, raw 32-bit floats. The render is
// put through the capture's own sample format (written and read back by
// libsndfile), so both have been converted alike. The capture begins
// somewhere inside the render: the lag is where the capture's first sound
// lines up with the render's first sound at or after it. From its first
// sound on, every captured sample must equal the render's. Prints the lag
// and the samples compared; exit status 0 when they agree.
//
// Built by the end-to-end test itself, with libsndfile.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool readInts(const char* path, std::vector<int>& out, SF_INFO& info) {
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (!f) return false;
    out.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(f, out.data(), info.frames);
    sf_close(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: compare_capture CAPTURE.wav RENDER.raw\n");
        return 2;
    }
    std::vector<int> capture;
    SF_INFO info{};
    if (!readInts(argv[1], capture, info) || info.channels != 2) {
        std::fprintf(stderr, "compare_capture: cannot read %s as stereo\n", argv[1]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> floats(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(floats.size() * sizeof(float)),
              reinterpret_cast<char*>(floats.data()));
    // The render in the capture's format.
    const char* converted = "compare_capture.tmp.wav";
    SF_INFO out = info;
    out.frames = 0;
    SNDFILE* w = sf_open(converted, SFM_WRITE, &out);
    if (!w) {
        std::fprintf(stderr, "compare_capture: cannot write %s\n", converted);
        return 2;
    }
    sf_writef_float(w, floats.data(), static_cast<sf_count_t>(floats.size() / 2));
    sf_close(w);
    std::vector<int> render;
    SF_INFO back{};
    readInts(converted, render, back);
    std::remove(converted);

    auto firstSound = [](const std::vector<int>& x, size_t from) {
        for (size_t i = from; i < x.size(); ++i)
            if (x[i] != 0) return i / 2;
        return x.size() / 2;
    };
    const size_t c0 = firstSound(capture, 0);
    const size_t r0 = firstSound(render, 0);
    if (c0 * 2 >= capture.size() || r0 * 2 >= render.size()) {
        std::fprintf(stderr, "compare_capture: silence (capture from %zu, render from %zu)\n", c0,
                     r0);
        return 1;
    }
    // The capture may have begun after the render's first sound: try the
    // render's sounds in turn for the one the capture's first sound is.
    for (size_t r = r0; r * 2 < render.size(); r = firstSound(render, (r + 1) * 2)) {
        if (r < c0) continue;
        const size_t lag = r - c0;
        size_t compared = 0;
        bool same = true;
        for (size_t i = c0; 2 * i < capture.size() && 2 * (i + lag) < render.size(); ++i) {
            if (capture[2 * i] != render[2 * (i + lag)] ||
                capture[2 * i + 1] != render[2 * (i + lag) + 1]) {
                same = false;
                break;
            }
            ++compared;
        }
        if (same && compared > 0) {
            std::printf("lag %zu, %zu samples equal\n", lag, compared);
            return compared >= 44100 ? 0 : 1;
        }
        if (r - r0 > 44100 * 60) break;
    }
    std::fprintf(stderr, "compare_capture: the capture is not the render at any lag\n");
    return 1;
}
