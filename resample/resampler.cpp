#include "resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

namespace viradaz {

namespace {

// The filter's cut-off (halfway through the transition band) and its
// window's shape, in the lower rate's terms: the passband ends at 0.4535 of
// that rate and the stopband begins at 0.5.
constexpr double kPassbandEdge = 0.4535;
constexpr double kStopbandEdge = 0.5;
constexpr double kCutoff = (kPassbandEdge + kStopbandEdge) / 2;
constexpr double kKaiserBeta = 10.5;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kTableEntries = static_cast<uint32_t>(resampleTableEntries());

// sin(pi * x) with arithmetic alone: x brought to [-1/2, 1/2] around the
// nearest whole number, then the Taylor series of sin to the 25th power,
// which is within a few units of the last place of a double there.
double sinPi(double x) {
    const double k = std::floor(x + 0.5);
    const double r = x - k;
    const double y = kPi * r;
    const double y2 = y * y;
    double term = y;
    double sum = y;
    for (int i = 1; i <= 12; ++i) {
        term = -term * y2 / static_cast<double>((2 * i) * (2 * i + 1));
        sum += term;
    }
    const bool odd = std::fmod(k, 2.0) != 0.0;
    return odd ? -sum : sum;
}

// The modified Bessel function of the first kind, order 0, by its series.
double besselI0(double x) {
    const double half = x / 2;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 80; ++k) {
        term *= half / k;
        sum += term * term;
    }
    return sum;
}

// The filter at u samples of the lower rate from its centre, 0 <= u <= kHalfWidth.
double filterAt(double u) {
    const double x = 2 * kCutoff * u;
    const double sinc = x == 0.0 ? 1.0 : sinPi(x) / (kPi * x);
    const double w = u / kHalfWidth;
    const double window =
        besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - w * w))) / besselI0(kKaiserBeta);
    return 2 * kCutoff * sinc * window;
}

// Where the tap at |j * up - rem| = a reads the table: a * kTablePhases =
// index * divisor + remainder.
struct TablePlace {
    uint64_t index;
    uint64_t remainder;
};

// The coefficients of one output sample whose time lies rem / up past an
// input sample, for its `taps` inputs from j = 1 - halfTaps on.
void coefficientsFor(const ResampleFilter& f, uint32_t rem, float* out) {
    const uint64_t divisor = f.scaleDivisor;
    const uint64_t stepAll = uint64_t{f.up} * kTablePhases;
    const uint64_t step = stepAll / divisor;
    const uint64_t stepRemainder = stepAll % divisor;
    const float* table = f.table.get();
    const float inverse = 1.0f / static_cast<float>(divisor);
    constexpr uint64_t kEnd = uint64_t{kHalfWidth} * kTablePhases;
    auto coefficient = [&](const TablePlace& p) {
        if (p.index >= kEnd) return 0.0f;
        const float a = table[p.index];
        const float b = table[p.index + 1];
        const float frac = static_cast<float>(p.remainder) * inverse;
        return f.gain * (a + frac * (b - a));
    };
    // Taps j <= 0 lie at a = rem + |j| * up, falling by up towards j = 0.
    const uint32_t left = f.halfTaps;  // j = 1 - halfTaps .. 0
    {
        const uint64_t a = rem + uint64_t{left - 1} * f.up;
        TablePlace p{a * kTablePhases / divisor, a * kTablePhases % divisor};
        for (uint32_t k = 0; k < left; ++k) {
            out[k] = coefficient(p);
            if (k + 1 == left) break;
            p.index -= step;
            if (p.remainder < stepRemainder) {
                p.remainder += divisor - stepRemainder;
                p.index -= 1;
            } else {
                p.remainder -= stepRemainder;
            }
        }
    }
    // Taps j >= 1 lie at a = j * up - rem, rising by up.
    {
        const uint64_t a = f.up - rem;
        TablePlace p{a * kTablePhases / divisor, a * kTablePhases % divisor};
        for (uint32_t k = left; k < f.taps; ++k) {
            out[k] = coefficient(p);
            p.index += step;
            p.remainder += stepRemainder;
            if (p.remainder >= divisor) {
                p.remainder -= divisor;
                p.index += 1;
            }
        }
    }
}

// One output sample: eight partial sums per channel, sum m taking the taps
// k = m, m + 8, m + 16, ... in order; then t_j = s_j + s_(j+4) and the result
// (t_0 + t_1) + (t_2 + t_3). The vectors hold the partial sums lane by lane,
// so this is also what scalar code for them gives.
using F4 = float __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void dotMono(const float* c, const float* x, uint32_t taps, float* out) {
    F4 a = {0, 0, 0, 0};
    F4 b = {0, 0, 0, 0};
    for (uint32_t k = 0; k < taps; k += 8) {
        a += load4(c + k) * load4(x + k);
        b += load4(c + k + 4) * load4(x + k + 4);
    }
    const F4 t = a + b;
    out[0] = (t[0] + t[1]) + (t[2] + t[3]);
}

// Interleaved stereo: vector i holds taps k + 2i and k + 2i + 1, left and
// right, so its lanes are the partial sums 2i (left, right) and 2i + 1.
void dotStereo(const float* c, const float* x, uint32_t taps, float* out) {
    F4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t k = 0; k < taps; k += 8) {
        const F4 lo = load4(c + k);
        const F4 hi = load4(c + k + 4);
        const F4 c0 = {lo[0], lo[0], lo[1], lo[1]};
        const F4 c1 = {lo[2], lo[2], lo[3], lo[3]};
        const F4 c2 = {hi[0], hi[0], hi[1], hi[1]};
        const F4 c3 = {hi[2], hi[2], hi[3], hi[3]};
        const float* p = x + 2 * k;
        a0 += c0 * load4(p);
        a1 += c1 * load4(p + 4);
        a2 += c2 * load4(p + 8);
        a3 += c3 * load4(p + 12);
    }
    // t_0 = s_0 + s_4 (a0 + a2, lanes 0 and 1), t_1 = s_1 + s_5 (lanes 2
    // and 3), t_2 and t_3 likewise from a1 + a3.
    const F4 u = a0 + a2;
    const F4 v = a1 + a3;
    out[0] = (u[0] + u[2]) + (v[0] + v[2]);
    out[1] = (u[1] + u[3]) + (v[1] + v[3]);
}

bool rateAllowed(uint32_t rate) {
    return (rate >= kResampleRateMin && rate <= kResampleRateMax) || rate == 44100;
}

}  // namespace

bool initResampleFilter(ResampleFilter& f, uint32_t inRate, uint32_t outRate) {
    f = ResampleFilter{};
    if (!rateAllowed(inRate) || !rateAllowed(outRate)) return false;
    const uint32_t g = std::gcd(inRate, outRate);
    f.inRate = inRate;
    f.outRate = outRate;
    f.up = outRate / g;
    f.down = inRate / g;
    const bool upsampling = outRate >= inRate;
    f.scaleDivisor = upsampling ? f.up : f.down;
    f.gain = upsampling ? 1.0f : static_cast<float>(static_cast<double>(f.up) / f.down);
    // |j - rem / up| < kHalfWidth * scaleDivisor / up for every tap that is not 0.
    const uint64_t reach = uint64_t{kHalfWidth} * f.scaleDivisor;
    f.halfTaps = static_cast<uint32_t>((reach + f.up - 1) / f.up);
    f.taps = (2 * f.halfTaps + 7) & ~7u;

    f.table.reset(new (std::nothrow) float[kTableEntries]);
    if (!f.table) return false;
    for (uint32_t i = 0; i + 1 < kTableEntries; ++i)
        f.table[i] = static_cast<float>(filterAt(static_cast<double>(i) / kTablePhases));
    f.table[kTableEntries - 1] = 0.0f;

    const uint64_t bankFloats = uint64_t{f.up} * f.taps;
    if (bankFloats * sizeof(float) <= kBankBytes) {
        f.bank.reset(new (std::nothrow) float[bankFloats]);
        if (!f.bank) return false;
        for (uint32_t rem = 0; rem < f.up; ++rem)
            coefficientsFor(f, rem, f.bank.get() + uint64_t{rem} * f.taps);
    }
    return true;
}

int64_t firstInput(const ResampleFilter& f, uint64_t n) {
    const auto b = static_cast<int64_t>(n * f.down / f.up);
    return b - static_cast<int64_t>(f.halfTaps) + 1;
}

uint64_t outputSamplesFor(const ResampleFilter& f, uint64_t inSamples) {
    return (inSamples * f.up + f.down - 1) / f.down;
}

void resample(const ResampleFilter& f, const float* in, int64_t inStart, uint32_t channels,
              uint64_t n, uint32_t count, float* out, float* scratch) {
    for (uint32_t i = 0; i < count; ++i, ++n) {
        const uint64_t position = n * f.down;
        const auto rem = static_cast<uint32_t>(position % f.up);
        const float* c;
        if (f.bank) {
            c = f.bank.get() + uint64_t{rem} * f.taps;
        } else {
            coefficientsFor(f, rem, scratch);
            c = scratch;
        }
        const int64_t first = static_cast<int64_t>(position / f.up) - f.halfTaps + 1;
        const float* x = in + static_cast<size_t>(first - inStart) * channels;
        if (channels == 1) {
            dotMono(c, x, f.taps, out + i);
        } else {
            dotStereo(c, x, f.taps, out + 2 * size_t{i});
        }
    }
}

bool openStream(ResampleStream& s, const ResampleFilter& filter, uint32_t channels,
                uint32_t chunk) {
    s = ResampleStream{};
    s.filter = &filter;
    s.channels = channels;
    // A step of `chunk` outputs reads at most taps + chunk * down / up + 1 inputs.
    s.chunk = std::max<uint32_t>(chunk, 1);
    const uint64_t reach = uint64_t{s.chunk} * filter.down / filter.up + 2;
    s.capacity = static_cast<uint32_t>(filter.taps + reach);
    s.buffer.reset(new (std::nothrow) float[size_t{s.capacity} * channels]);
    if (!filter.bank) s.scratch.reset(new (std::nothrow) float[filter.taps]);
    return s.buffer != nullptr && (filter.bank || s.scratch);
}

uint64_t startStream(ResampleStream& s, uint64_t n) {
    s.position = n;
    s.bufferStart = firstInput(*s.filter, n);
    s.filled = 0;
    if (s.bufferStart < 0) {
        // Before the song's first sample: silence.
        s.filled = static_cast<uint32_t>(std::min<int64_t>(-s.bufferStart, s.capacity));
        std::memset(s.buffer.get(), 0, sizeof(float) * s.filled * s.channels);
    }
    return nextInput(s);
}

void pull(ResampleStream& s, float* out, uint32_t count, ResampleSource source, void* user) {
    const ResampleFilter& f = *s.filter;
    const uint32_t ch = s.channels;
    while (count > 0) {
        const uint32_t k = std::min(count, s.chunk);
        const int64_t first = firstInput(f, s.position);
        const int64_t end = firstInput(f, s.position + k - 1) + f.taps;
        // Drop what no output from here on reads.
        if (first > s.bufferStart) {
            const auto drop =
                static_cast<uint32_t>(std::min<int64_t>(first - s.bufferStart, s.filled));
            std::memmove(s.buffer.get(), s.buffer.get() + size_t{drop} * ch,
                         sizeof(float) * (s.filled - drop) * ch);
            s.filled -= drop;
            s.bufferStart += drop;
        }
        // Fill up to what this step reads.
        const int64_t have = s.bufferStart + s.filled;
        if (end > have) {
            const auto more = static_cast<uint32_t>(end - have);
            source(user, s.buffer.get() + size_t{s.filled} * ch, more);
            s.filled += more;
        }
        resample(f, s.buffer.get(), s.bufferStart, ch, s.position, k, out, s.scratch.get());
        s.position += k;
        out += size_t{k} * ch;
        count -= k;
    }
}

}  // namespace viradaz
