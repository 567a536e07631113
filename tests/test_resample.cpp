// The resampler: its passband ripple and stopband attenuation measured with
// sines, and the exactness that seeking relies on: any split into pieces, any
// starting point and either way of making the coefficients give the same
// bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "resample/resampler.h"

using namespace viradaz;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A sine of amplitude 0.5 at `hz`, `count` samples at `rate`, in both channels.
std::vector<float> sine(double hz, uint32_t rate, uint32_t count) {
    std::vector<float> x(2 * size_t{count});
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * kPi * hz * i / rate));
        x[2 * i] = v;
        x[2 * i + 1] = -v;
    }
    return x;
}

std::vector<float> convert(const ResampleFilter& f, const std::vector<float>& in, uint64_t first,
                           uint32_t count) {
    std::vector<float> out(2 * size_t{count});
    std::vector<float> scratch(f.taps);
    // The input as the converter reads it: zeros before 0 and after the end.
    const int64_t from = firstInput(f, first);
    const int64_t to = firstInput(f, first + count - 1) + f.taps;
    std::vector<float> padded(2 * static_cast<size_t>(to - from), 0.0f);
    for (int64_t i = from; i < to; ++i) {
        if (i < 0 || 2 * static_cast<size_t>(i) >= in.size()) continue;
        padded[2 * (i - from)] = in[2 * i];
        padded[2 * (i - from) + 1] = in[2 * i + 1];
    }
    resample(f, padded.data(), from, 2, first, count, out.data(), scratch.data());
    return out;
}

struct Tone {
    double gain;      // amplitude of the sine at the input's frequency, relative to the input's
    double residual;  // RMS of everything else, relative to the input sine's RMS
};

// The output's least-squares fit to a sine at `hz` (left channel), over
// samples [skip, count - skip).
Tone measure(const std::vector<float>& y, double hz, uint32_t rate, uint32_t skip) {
    const size_t count = y.size() / 2;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t n = skip; n + skip < count; ++n) {
        const double s = std::sin(2 * kPi * hz * n / rate);
        const double c = std::cos(2 * kPi * hz * n / rate);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[2 * n] * s;
        yc += y[2 * n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double rest = 0;
    size_t m = 0;
    for (size_t n = skip; n + skip < count; ++n, ++m) {
        const double fit =
            a * std::sin(2 * kPi * hz * n / rate) + b * std::cos(2 * kPi * hz * n / rate);
        rest += (y[2 * n] - fit) * (y[2 * n] - fit);
    }
    const double inputRms = 0.5 / std::sqrt(2.0);
    return {std::hypot(a, b) / 0.5, std::sqrt(rest / static_cast<double>(m)) / inputRms};
}

double dB(double x) {
    return 20 * std::log10(x);
}

// For each rate: tones across the passband come out at their level within
// the ripple, with everything else (images, aliases, the table's error) at
// least the attenuation below; tones in the stopband of a downsampling come
// out at least the attenuation below their level. (With 97 tones over 8192
// samples the worst figures are those the header states: 0.00007 dB, images
// and aliases 112.6 dB down, the stopband 104.6 dB down at 32000's edge.)
TEST(Resampler, PassbandRippleAndStopbandAttenuation) {
    constexpr double kRippleDb = 0.0002;
    constexpr double kAttenuationDb = 100;
    constexpr uint32_t kOut = 4096;
    constexpr int kTones = 33;
    for (uint32_t rate : {48000u, 96000u, 192000u, 88200u, 32000u, 22050u, 8000u, 44101u}) {
        SCOPED_TRACE(rate);
        ResampleFilter f;
        ASSERT_TRUE(initResampleFilter(f, 44100, rate));
        const double lower = std::min(44100u, rate);
        const uint32_t inCount = static_cast<uint32_t>(uint64_t{kOut} * 44100 / rate) + f.taps;
        double worstRipple = 0, worstRest = -400, worstStop = -400;
        for (int k = 1; k <= kTones; ++k) {
            const double hz = 0.4535 * lower * k / kTones;
            const Tone t = measure(convert(f, sine(hz, 44100, inCount), 0, kOut), hz, rate,
                                   f.taps * rate / 44100 + 1);
            worstRipple = std::max(worstRipple, std::fabs(dB(t.gain)));
            worstRest = std::max(worstRest, dB(t.residual));
        }
        if (rate < 44100) {
            for (int k = 0; k <= kTones; ++k) {
                const double hz = 0.5 * lower + (22050 - 0.5 * lower) * k / kTones;
                const Tone t = measure(convert(f, sine(hz, 44100, inCount), 0, kOut), 1000, rate,
                                       f.taps * rate / 44100 + 1);
                // Everything that comes out, whatever its frequency.
                worstStop = std::max(worstStop, dB(std::hypot(t.gain, t.residual)));
            }
        }
        EXPECT_LT(worstRipple, kRippleDb);
        EXPECT_LT(worstRest, -kAttenuationDb);
        EXPECT_LT(worstStop, -kAttenuationDb);
        std::printf("44100 -> %6u: ripple %.5f dB, images and aliases %.1f dB, %u taps%s", rate,
                    worstRipple, worstRest, f.taps, f.bank ? "" : " (no bank)");
        if (rate < 44100) std::printf(", stopband %.1f dB", worstStop);
        std::printf("\n");
    }
}

// A song-like input: a few sines and a noise, different in each channel.
std::vector<float> music(uint32_t count) {
    std::vector<float> x(2 * size_t{count});
    uint32_t noise = 1;
    for (uint32_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double n = static_cast<double>(noise >> 8) / (1 << 24) - 0.5;
        x[2 * i] = static_cast<float>(0.3 * std::sin(i * 0.05) + 0.1 * n);
        x[2 * i + 1] = static_cast<float>(0.2 * std::sin(i * 0.31 + 1) - 0.1 * n);
    }
    return x;
}

struct Source {
    const std::vector<float>* input;
    uint64_t next;  // the input sample delivered next
};

void deliver(void* user, float* dest, uint32_t count) {
    auto& s = *static_cast<Source*>(user);
    for (uint32_t i = 0; i < count; ++i, ++s.next) {
        const bool inside = 2 * s.next + 1 < s.input->size();
        dest[2 * i] = inside ? (*s.input)[2 * s.next] : 0.0f;
        dest[2 * i + 1] = inside ? (*s.input)[2 * s.next + 1] : 0.0f;
    }
}

// A stream pulled in pieces of many sizes, started at 0 or anywhere else,
// gives the samples of one conversion of the whole input; the coefficients
// made for each sample are those of the bank; mono is the left channel alone.
TEST(Resampler, SameSamplesInPiecesFromAnyStartWithOrWithoutBank) {
    const std::vector<float> input = music(30000);
    for (uint32_t rate : {48000u, 8000u, 44101u, 192000u}) {
        SCOPED_TRACE(rate);
        ResampleFilter f;
        ASSERT_TRUE(initResampleFilter(f, 44100, rate));
        const uint32_t count = static_cast<uint32_t>(uint64_t{20000} * rate / 44100);
        const std::vector<float> whole = convert(f, input, 0, count);

        for (uint32_t chunk : {1u, 7u, 256u, 1000u}) {
            ResampleStream stream;
            ASSERT_TRUE(openStream(stream, f, 2, chunk));
            for (uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{count / 3}}) {
                SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", from " << start);
                Source source{&input, startStream(stream, start)};
                std::vector<float> out(2 * size_t{count - start});
                uint64_t done = 0;
                for (uint32_t piece = 1; done < count - start; piece = piece * 3 % 1777 + 1) {
                    const auto n =
                        static_cast<uint32_t>(std::min<uint64_t>(piece, count - start - done));
                    pull(stream, out.data() + 2 * done, n, deliver, &source);
                    done += n;
                }
                EXPECT_TRUE(std::equal(out.begin(), out.end(),
                                       whole.begin() + 2 * static_cast<long>(start)));
            }
        }

        ResampleFilter other;
        ASSERT_TRUE(initResampleFilter(other, 44100, rate));
        if (other.bank) {
            other.bank.reset();
            EXPECT_TRUE(convert(other, input, 0, count) == whole) << "without the bank";
        }

        std::vector<float> left(input.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) left[i] = input[2 * i];
        ResampleStream mono;
        ASSERT_TRUE(openStream(mono, f, 1, 512));
        struct MonoSource {
            const std::vector<float>* input;
            uint64_t next;
        } source{&left, startStream(mono, 0)};
        std::vector<float> out(count);
        pull(
            mono, out.data(), count,
            [](void* user, float* dest, uint32_t n) {
                auto& s = *static_cast<MonoSource*>(user);
                for (uint32_t i = 0; i < n; ++i, ++s.next)
                    dest[i] = s.next < s.input->size() ? (*s.input)[s.next] : 0.0f;
            },
            &source);
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(out[i], whole[2 * i]) << i;
    }
}

}  // namespace
