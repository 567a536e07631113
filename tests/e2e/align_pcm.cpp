// align_pcm RECORDING.raw RENDER.wav [JUMP]: finds the render inside a
// recording of the sound card's output and checks that every sample matches.
//
// With JUMP (a number of frames), the recording holds the render up to some
// frame F and then, after a seek, the render from frame F + JUMP on: the
// first stretch must match up to F, and at least 1.5 s from F on must match
// the render JUMP frames further on, with no gap or repeat at the seam. The
// recording may end in any way after that (a fade, silence).
//
// The recording is raw 16-bit little-endian stereo at 44100 Hz; the render a
// 16-bit stereo WAV file. The lag is the one with the highest cross-correlation
// over the render's first second, among the lags at which the render's first
// loud sample lines up. From there every sample of the render, apart from the
// first 10 ms, must equal the recording's to within one step, with no gap or
// repeat; the recording must be silent before the song. Prints the lag and the
// largest difference; exit status 0 when the recording matches.
//
// Built by the end-to-end test itself, so it uses nothing but the standard library.
#include <algorithm>
#include <cmath>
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

// The samples of a 16-bit stereo 44100 Hz PCM WAV file; empty on any other file.
std::vector<int16_t> readWav(const std::vector<uint8_t>& f, std::string& error) {
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 ||
        std::memcmp(f.data() + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return {};
    }
    bool formatOk = false;
    for (size_t at = 12; at + 8 <= f.size();) {
        uint32_t size = le32(f.data() + at + 4);
        const uint8_t* body = f.data() + at + 8;
        if (size > f.size() - at - 8) size = static_cast<uint32_t>(f.size() - at - 8);
        if (std::memcmp(f.data() + at, "fmt ", 4) == 0 && size >= 16) {
            uint16_t tag = body[0] | (body[1] << 8);
            uint16_t channels = body[2] | (body[3] << 8);
            uint32_t rate = le32(body + 4);
            uint16_t bits = body[14] | (body[15] << 8);
            formatOk = (tag == 1 || tag == 0xFFFE) && channels == 2 && rate == 44100 && bits == 16;
            if (!formatOk) {
                error = "not 16-bit stereo PCM at 44100 Hz";
                return {};
            }
        } else if (std::memcmp(f.data() + at, "data", 4) == 0) {
            if (!formatOk) {
                error = "data before the format";
                return {};
            }
            return samplesOf(body, size);
        }
        at += 8 + size + (size & 1u);
    }
    error = "no data";
    return {};
}

// Says what the recording holds from frame `at` on, where it has left the
// render: how long it stays silent (the output ran dry: a gap) and then
// which frame of the render it follows for 0.1 s, if any (none: the
// recording lost what was played, or the song was not what was rendered).
void describeFrom(const std::vector<int16_t>& rec, const std::vector<int16_t>& ref, size_t at) {
    const size_t frames = ref.size() / 2;
    const size_t recFrames = rec.size() / 2;
    auto same = [&](size_t recFrame, size_t refFrame) {
        return std::abs(rec[2 * recFrame] - ref[2 * refFrame]) <= 1 &&
               std::abs(rec[2 * recFrame + 1] - ref[2 * refFrame + 1]) <= 1;
    };
    size_t quiet = 0;
    while (at + quiet < recFrames && std::abs(rec[2 * (at + quiet)]) <= 1 &&
           std::abs(rec[2 * (at + quiet) + 1]) <= 1)
        ++quiet;
    const size_t from = at + quiet;
    constexpr size_t kRun = 4410;
    for (size_t f = 0; f + kRun <= frames && from + kRun <= recFrames; ++f) {
        size_t n = 0;
        while (n < kRun && same(from + n, f)) ++n;
        if (n == kRun) {
            std::fprintf(stderr,
                         "align_pcm: from recording frame %zu: %zu silent frames, then the render "
                         "from frame %zu\n",
                         at, quiet, f);
            return;
        }
    }
    std::fprintf(stderr,
                 "align_pcm: from recording frame %zu: %zu silent frames, then no 0.1 s of the "
                 "render\n",
                 at, quiet);
}

// The recording from `lag` on: the render up to a frame F, then the render
// from F + jump on for at least 1.5 s.
int checkJump(const std::vector<int16_t>& rec, const std::vector<int16_t>& ref, size_t lag,
              size_t skip, size_t jump) {
    const size_t frames = ref.size() / 2;
    const size_t recFrames = rec.size() / 2;
    auto same = [&](size_t recFrame, size_t refFrame) {
        return std::abs(rec[2 * recFrame] - ref[2 * refFrame]) <= 1 &&
               std::abs(rec[2 * recFrame + 1] - ref[2 * refFrame + 1]) <= 1;
    };
    size_t seam = skip;
    while (seam < frames && lag + seam < recFrames && same(lag + seam, seam)) ++seam;
    size_t after = 0;
    while (seam + jump + after < frames && lag + seam + after < recFrames &&
           same(lag + seam + after, seam + jump + after))
        ++after;
    int before = 0;
    for (size_t i = 0; i < 2 * lag; ++i) before = std::max(before, std::abs(int{rec[i]}));
    std::printf(
        "lag %zu frames (%.1f ms), the render up to frame %zu (%.3f s), then %zu frames (%.3f s) "
        "of the render %zu frames further on; loudest sample before the song %d\n",
        lag, lag / 44.1, seam, seam / 44100.0, after, after / 44100.0, jump, before);
    if (seam <= skip + 4410) {
        std::fprintf(stderr, "align_pcm: the recording leaves the render at once\n");
        return 1;
    }
    if (after < 66150) {
        std::fprintf(stderr,
                     "align_pcm: after frame %zu the recording follows the render %zu frames on "
                     "for only %zu frames\n",
                     seam, jump, after);
        describeFrom(rec, ref, lag + seam + after);
        return 1;
    }
    if (before > 1) {
        std::fprintf(stderr, "align_pcm: the recording is not silent before the song\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: align_pcm RECORDING.raw RENDER.wav [JUMP]\n");
        return 2;
    }
    const long jump = argc == 4 ? std::atol(argv[3]) : -1;
    std::vector<uint8_t> recBytes, wavBytes;
    if (!readFile(argv[1], recBytes) || !readFile(argv[2], wavBytes)) {
        std::fprintf(stderr, "align_pcm: cannot read the input files\n");
        return 2;
    }
    std::vector<int16_t> rec = samplesOf(recBytes.data(), recBytes.size() & ~size_t{3});
    std::string error;
    std::vector<int16_t> ref = readWav(wavBytes, error);
    if (ref.empty()) {
        std::fprintf(stderr, "align_pcm: %s: %s\n", argv[2], error.c_str());
        return 2;
    }
    const size_t frames = ref.size() / 2;
    const size_t recFrames = rec.size() / 2;
    const size_t skip = 441;  // the first 10 ms may be dropped while the stream starts

    size_t onset = skip;
    while (onset < frames && std::abs(ref[2 * onset]) < 1000) ++onset;
    if (onset == frames) {
        std::fprintf(stderr, "align_pcm: the render is silent\n");
        return 1;
    }
    const size_t window = frames - onset < 44100 ? frames - onset : 44100;

    // Lags at which the first loud sample lines up, ranked by normalised
    // cross-correlation over the window.
    double refEnergy = 0.0;
    for (size_t i = 2 * onset; i < 2 * (onset + window); ++i)
        refEnergy += static_cast<double>(ref[i]) * ref[i];
    long bestLag = -1;
    double bestScore = -2.0;
    for (size_t j = onset; j + window - onset <= recFrames; ++j) {
        if (std::abs(rec[2 * j] - ref[2 * onset]) > 1) continue;
        size_t lag = j - onset;
        double cross = 0.0, recEnergy = 0.0;
        for (size_t i = 2 * onset; i < 2 * (onset + window); ++i) {
            double x = rec[2 * lag + i];
            cross += x * ref[i];
            recEnergy += x * x;
        }
        double score = recEnergy > 0.0 ? cross / std::sqrt(recEnergy * refEnergy) : 0.0;
        if (score > bestScore) {
            bestScore = score;
            bestLag = static_cast<long>(lag);
        }
    }
    if (bestLag < 0) {
        std::fprintf(stderr, "align_pcm: the render is not in the recording\n");
        return 1;
    }
    const size_t lag = static_cast<size_t>(bestLag);
    if (jump >= 0) return checkJump(rec, ref, lag, skip, static_cast<size_t>(jump));
    if (lag + frames > recFrames) {
        std::fprintf(stderr, "align_pcm: the recording ends %zu frames before the render\n",
                     lag + frames - recFrames);
        return 1;
    }

    int worst = 0;
    size_t worstAt = 0, mismatches = 0, firstMismatch = 0;
    for (size_t i = 2 * skip; i < 2 * frames; ++i) {
        int d = std::abs(rec[2 * lag + i] - ref[i]);
        if (d > worst) worst = d, worstAt = i / 2;
        if (d > 1 && mismatches++ == 0) firstMismatch = i / 2;
    }
    int before = 0;  // loudest recorded sample before the song
    for (size_t i = 0; i < 2 * lag; ++i) before = std::max(before, std::abs(int{rec[i]}));

    std::printf(
        "lag %zu frames (%.1f ms), correlation %.6f, %zu frames compared, largest difference "
        "%d at %zu, loudest sample before the song %d\n",
        lag, lag / 44.1, bestScore, frames - skip, worst, worstAt, before);
    if (mismatches) {
        std::fprintf(stderr,
                     "align_pcm: %zu samples differ by more than 1, the first at frame %zu\n",
                     mismatches, firstMismatch);
        describeFrom(rec, ref, lag + firstMismatch);
        return 1;
    }
    if (before > 1) {
        std::fprintf(stderr, "align_pcm: the recording is not silent before the song\n");
        return 1;
    }
    return 0;
}
