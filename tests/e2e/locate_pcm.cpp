// locate_pcm RECORDING.raw RENDER.wav: finds where the stretches of a
// recording of the sound card's output lie in the render, for recordings
// with breaks in them (a sound server that restarted, a starved process).
//
// Walking through the recording, at each loud sample it looks for the render
// frame from which at least 0.25 s of the recording equals the render to
// within one step, trying the frames that follow the last stretch first,
// then the whole render; from there the stretch runs as long as it matches.
// Samples that match nowhere (a fade, a click at a break) are stepped over.
// Prints one line per stretch of at least 0.25 s:
//   stretch RECORDING_FRAME RENDER_FRAME FRAMES
// and exits 0, or 1 when nothing matches at all.
//
// Built by the end-to-end tests themselves: the standard library only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcm_bytes.h"

namespace {

constexpr long kMinFrames = 11025;  // 0.25 s
constexpr int kLoud = 64;           // a sample this loud is not silence
constexpr long kNear = 3 * 44100;   // frames around the expected place searched first

// The samples of a 16-bit stereo PCM WAV file (RIFF or RF64); empty otherwise.
std::vector<int16_t> readWav(const std::vector<uint8_t>& f) {
    if (f.size() < 12 || std::memcmp(f.data() + 8, "WAVE", 4) != 0) return {};
    for (size_t at = 12; at + 8 <= f.size();) {
        uint64_t size = le32(f.data() + at + 4);
        if (std::memcmp(f.data() + at, "data", 4) == 0) {
            if (size == 0xFFFFFFFFu || at + 8 + size > f.size()) size = f.size() - at - 8;
            return samplesOf(f.data() + at + 8, static_cast<size_t>(size));
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

struct Pcm {
    const std::vector<int16_t>& s;
    long frames() const { return static_cast<long>(s.size() / 2); }
};

bool near(int16_t a, int16_t b) {
    return std::abs(int{a} - int{b}) <= 1;
}

bool frameMatches(const Pcm& rec, long r, const Pcm& ren, long f) {
    return near(rec.s[2 * r], ren.s[2 * f]) && near(rec.s[2 * r + 1], ren.s[2 * f + 1]);
}

// Frames from r (recording) and f (render) on that match, up to `most`.
long matchLength(const Pcm& rec, long r, const Pcm& ren, long f, long most) {
    long n = 0;
    while (n < most && r + n < rec.frames() && f + n < ren.frames() &&
           frameMatches(rec, r + n, ren, f + n))
        ++n;
    return n;
}

// The render frame from which kMinFrames of the recording from r match, or -1.
long findFrom(const Pcm& rec, long r, const Pcm& ren, long from, long to) {
    if (from < 0) from = 0;
    if (to > ren.frames()) to = ren.frames();
    for (long f = from; f < to; ++f) {
        if (!frameMatches(rec, r, ren, f)) continue;
        if (matchLength(rec, r, ren, f, kMinFrames) == kMinFrames) return f;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: locate_pcm RECORDING.raw RENDER.wav\n");
        return 2;
    }
    std::vector<uint8_t> recBytes, wavBytes;
    if (!readFile(argv[1], recBytes) || !readFile(argv[2], wavBytes)) {
        std::fprintf(stderr, "locate_pcm: cannot read the files\n");
        return 2;
    }
    const std::vector<int16_t> recSamples = samplesOf(recBytes.data(), recBytes.size());
    const std::vector<int16_t> renSamples = readWav(wavBytes);
    const Pcm rec{recSamples}, ren{renSamples};
    long expected = 0;  // where the render would go on after the last stretch
    long r = 0;
    int stretches = 0;
    while (r + kMinFrames <= rec.frames()) {
        if (std::abs(rec.s[2 * r]) < kLoud && std::abs(rec.s[2 * r + 1]) < kLoud) {
            ++r;
            continue;
        }
        long f = findFrom(rec, r, ren, expected - kNear, expected + kNear);
        if (f < 0) f = findFrom(rec, r, ren, 0, ren.frames());
        if (f < 0) {
            r += 441;  // nothing matches here: 10 ms on
            continue;
        }
        const long n = matchLength(rec, r, ren, f, rec.frames());
        std::printf("stretch %ld %ld %ld\n", r, f, n);
        ++stretches;
        r += n;
        expected = f + n;
    }
    return stretches > 0 ? 0 : 1;
}
