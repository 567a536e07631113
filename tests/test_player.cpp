// The Player at output rates other than 44100: the song rendered as `ktz
// render` renders it and then resampled by a straightforward reference (the
// same filter evaluated in double precision, tap by tap, with the library's
// sin), seeks that land on the uninterrupted render's samples, and the bits of
// a 48000 Hz render pinned, so that every build and platform that runs this
// suite (Wine included) is held to the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/synth_engine.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "tests/golden_songs.h"

using namespace viradaz;

namespace {

constexpr uint32_t kSeed = 99;

std::vector<float> songAt44100(const std::vector<uint8_t>& image, uint64_t samples) {
    OfflineRenderOptions options;
    options.lengthSamples = samples;
    options.seed = kSeed;
    auto engine = std::make_unique<SynthEngine>();
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* s, uint32_t count) {
                      out.insert(out.end(), s, s + 2 * size_t{count});
                      return true;
                  });
    return out;
}

// The filter the resampler is built from, straight from its definition.
double besselI0(double x) {
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= x / 2 / k;
        sum += term * term;
    }
    return sum;
}

double filterAt(double u) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kCutoff = (0.4535 + 0.5) / 2;
    constexpr double kBeta = 10.5;
    if (u >= kHalfWidth) return 0.0;
    const double x = 2 * kCutoff * u;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    const double w = u / kHalfWidth;
    return 2 * kCutoff * sinc * besselI0(kBeta * std::sqrt(1 - w * w)) / besselI0(kBeta);
}

// Output sample n at `rate` from the 44100 Hz samples, tap by tap.
std::vector<double> referenceResample(const std::vector<float>& in, uint32_t rate, uint64_t first,
                                      uint64_t count) {
    const double lower = std::min<uint32_t>(rate, 44100);
    const double reach = kHalfWidth * 44100 / lower;
    std::vector<double> out(2 * count);
    for (uint64_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) * 44100 / rate;
        const auto from = static_cast<int64_t>(std::ceil(t - reach));
        const auto to = static_cast<int64_t>(std::floor(t + reach));
        for (int64_t k = std::max<int64_t>(from, 0); k <= to; ++k) {
            if (2 * static_cast<size_t>(k) >= in.size()) break;
            const double h = lower / 44100 * filterAt(std::fabs(k - t) * lower / 44100);
            out[2 * i] += h * in[2 * k];
            out[2 * i + 1] += h * in[2 * k + 1];
        }
    }
    return out;
}

struct Opened {
    std::unique_ptr<Player> player = std::make_unique<Player>();
};

Opened openAt(const std::vector<uint8_t>& image, uint32_t rate, uint32_t interval = 44100) {
    Opened o;
    PlayerConfig config;
    config.playback.seed = kSeed;
    config.playback.snapshotInterval = interval;
    config.sampleRate = rate;
    EXPECT_TRUE(open(*o.player, image.data(), image.size(), config));
    return o;
}

std::vector<float> renderPieces(Player& p, uint64_t count, uint32_t piece) {
    std::vector<float> out(2 * count);
    for (uint64_t done = 0; done < count;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, count - done));
        render(p, out.data() + 2 * done, n);
        done += n;
        piece = piece * 7 % 3001 + 1;
    }
    return out;
}

// Every sample within 1e-5 (100 dB below full scale) of the reference: the
// table's interpolation and single precision are all that part them. A
// sample's offset, a wrong phase or gain would be far larger.
TEST(Player, OtherRatesAreTheSongResampled) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    const std::vector<float> song = songAt44100(image, 44100);
    for (uint32_t rate : {48000u, 8000u}) {
        SCOPED_TRACE(rate);
        const uint64_t count = rate / 3;
        Opened o = openAt(image, rate);
        const std::vector<float> out = renderPieces(*o.player, count, 333);
        const std::vector<double> ref = referenceResample(song, rate, 0, count);
        double worst = 0, level = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            worst = std::max(worst, std::fabs(out[i] - ref[i]));
            level = std::max(level, std::fabs(ref[i]));
        }
        EXPECT_LT(worst, 1e-5);
        EXPECT_GT(level, 0.05) << "the song should sound";
        EXPECT_EQ(o.player->position, count);
    }
    PlayerConfig config;
    config.sampleRate = 7999;
    Player refused;
    EXPECT_FALSE(open(refused, image.data(), image.size(), config));
}

// A seek anywhere (before the first input sample's reach, inside the song,
// back and forth, with thinned snapshots) and a restart give the samples of
// the uninterrupted render.
TEST(Player, SeeksAtOtherRatesAreExact) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    for (uint32_t rate : {48000u, 22050u}) {
        SCOPED_TRACE(rate);
        const uint64_t count = 2 * rate;
        Opened whole = openAt(image, rate);
        const std::vector<float> reference = renderPieces(*whole.player, count, 4096);
        Opened o = openAt(image, rate, 2000);
        std::vector<float> out(2 * 5000);
        for (uint64_t target : {uint64_t{30000}, uint64_t{3}, uint64_t{17777}, uint64_t{0},
                                count - 5000, uint64_t{100}}) {
            SCOPED_TRACE(target);
            seek(*o.player, target);
            render(*o.player, out.data(), 5000);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin() + 2 * target));
        }
        restart(*o.player, kSeed);
        render(*o.player, out.data(), 5000);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
    }
}

// Mono at another rate is the mix converted: within single precision of the
// mix of the converted sides.
TEST(Player, MonoIsMixedBeforeTheResampler) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    Opened stereo = openAt(image, 48000);
    const std::vector<float> lr = renderPieces(*stereo.player, 20000, 4096);
    PlayerConfig config;
    config.playback.seed = kSeed;
    config.sampleRate = 48000;
    config.channels = 1;
    Player mono;
    ASSERT_TRUE(open(mono, image.data(), image.size(), config));
    std::vector<float> m(20000);
    renderFormatted(mono, m.data(), m.size(), 0, 20000, SampleType::float32);
    double worst = 0;
    for (size_t i = 0; i < m.size(); ++i)
        worst = std::max(worst, std::fabs(m[i] - (lr[2 * i] + lr[2 * i + 1]) * 0.5));
    EXPECT_LT(worst, 4e-6);
    EXPECT_GT(worst, 0.0) << "mixed after the resampler, not before";
}

uint64_t hashFloats(const std::vector<float>& samples) {
    uint64_t h = 14695981039346656037ull;
    for (float f : samples) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int b = 0; b < 4; ++b) {
            h ^= (bits >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// The bits of a resampled render: the same on every compiler and platform.
TEST(Player, ResampledBitsArePinned) {
    const std::vector<uint8_t> image = fixtures::makeModule(golden::busySong());
    struct Case {
        uint32_t rate;
        uint64_t hash;
    };
    for (const Case& c : {Case{48000, 0x5c96ad2b9937d315}, Case{44101, 0xe25b8db4258b59a6},
                          Case{11025, 0x6a907d99b212f776}}) {
        Opened o = openAt(image, c.rate);
        const std::vector<float> out = renderPieces(*o.player, c.rate / 4, 1000);
        EXPECT_EQ(hashFloats(out), c.hash) << c.rate << ": " << std::hex << hashFloats(out);
    }
}

}  // namespace
