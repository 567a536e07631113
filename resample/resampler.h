// Sample-rate conversion by a fixed windowed-sinc filter, in plain single
// precision, with the same bits on every compiler and platform.
//
// Output sample n stands at input time n * inRate / outRate. With the ratio
// in lowest terms, outRate / inRate = up / down, it lies between input
// samples b = floor(n * down / up) and b + 1, at the fraction
// (n * down mod up) / up: whole numbers, so every output sample is a function
// of n and of the input samples around it alone. Rendering in any pieces, or
// starting anywhere (a seek), gives the same samples as one uninterrupted
// conversion from the start; input before sample 0 is silence.
//
// The filter: a sinc cut off halfway through the transition band, under a
// Kaiser window, 2 * kHalfWidth samples of the lower of the two rates long.
// It passes 0 to 0.4535 of the lower rate (20 kHz at 44100) and stops from
// 0.5 of it (its Nyquist frequency) on. The coefficients come from one table
// of the filter, kTablePhases points per sample of the lower rate, read with
// linear interpolation at exactly computed positions; the table is computed
// with arithmetic alone (no library sin, whose last bits differ between C
// libraries), and each output sample is a sum in a fixed order (four partial
// sums per channel, tap after tap, added pairwise), which vector code keeps.
// Where the ratio has few enough phases (up to kBankBytes of coefficients,
// which covers the common rates), the coefficients of every phase are
// computed once; elsewhere those of each output sample as it is made. Both
// give the same bits.
//
// Figures, measured with sines by tests/test_resample.cpp and timed by
// bench/bench_resample.cpp: the passband (to 0.4535 of the lower rate) flat
// within 0.0001 dB; the stopband (from 0.5 of the lower rate) attenuated by
// at least 104 dB; images and aliases of passband tones at least 112 dB
// below them. 144 taps at the lower rate (1.6 ms on either side of each
// output sample at 44100). About 0.08 ns a tap and channel with a bank of
// coefficients (1.2 ms of a current processor for a second of stereo at
// 48000, 4.7 ms at 192000), 0.7 ns without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace viradaz {

inline constexpr uint32_t kResampleRateMin = 8000;    // samples per second
inline constexpr uint32_t kResampleRateMax = 192000;  // samples per second
inline constexpr uint32_t kHalfWidth = 72;            // filter half-length, lower-rate samples
inline constexpr uint32_t kTablePhases = 512;         // table points per lower-rate sample
inline constexpr size_t kBankBytes = 512 * 1024;      // largest set of per-phase coefficients

struct ResampleFilter {
    uint32_t inRate = 0;
    uint32_t outRate = 0;
    uint32_t up = 1;        // outRate / gcd
    uint32_t down = 1;      // inRate / gcd
    uint32_t halfTaps = 0;  // input samples on each side of an output sample's time
    uint32_t taps = 0;      // input samples an output sample reads: 2 * halfTaps, a multiple of 8
    // The table holds the filter at positions i / kTablePhases, in samples of
    // the lower rate; a tap at distance d input samples reads it at
    // d * lower / inRate, that is at |j * up - rem| / scaleDivisor with
    // scaleDivisor `up` (upsampling) or `down` (downsampling).
    uint32_t scaleDivisor = 1;
    float gain = 1.0f;               // lower / inRate: unity gain at 0 Hz when downsampling
    std::unique_ptr<float[]> table;  // kHalfWidth * kTablePhases + 2 entries
    std::unique_ptr<float[]> bank;   // up * taps coefficients, or null
};

// Entries of a filter's table.
inline constexpr uint64_t resampleTableEntries() {
    return uint64_t{kHalfWidth} * kTablePhases + 2;
}

// Prepares the filter from inRate to outRate (each kResampleRateMin to
// kResampleRateMax, or 44100). Allocates; false when the rates are out of
// range or there is no memory. Equal rates need no filter: callers copy.
bool initResampleFilter(ResampleFilter& filter, uint32_t inRate, uint32_t outRate);

// The input samples output sample n reads: [firstInput(n), firstInput(n) + taps).
// Negative before the song's start (those samples are silence).
int64_t firstInput(const ResampleFilter& filter, uint64_t n);

// Output samples n to n + count - 1, each of `channels` interleaved values
// (1 or 2), from `in`, which holds input samples from `inStart` on (as many
// as firstInput(n + count - 1) + taps - inStart) in the same layout.
// `scratch` holds `taps` floats; it is used when the filter has no bank.
void resample(const ResampleFilter& filter, const float* in, int64_t inStart, uint32_t channels,
              uint64_t n, uint32_t count, float* out, float* scratch);

// The output samples that cover input samples [0, inSamples): those whose time
// lies before inSamples (ceil(inSamples * up / down)).
uint64_t outputSamplesFor(const ResampleFilter& filter, uint64_t inSamples);

// A conversion that runs along: a buffer of input, filled from a source, and
// the next output sample. Allocates only when it opens.
using ResampleSource = void (*)(void* user, float* dest, uint32_t count);

struct ResampleStream {
    const ResampleFilter* filter = nullptr;
    uint32_t channels = 2;
    uint32_t chunk = 0;                // output samples a step makes, at most
    uint32_t capacity = 0;             // input samples the buffer holds
    std::unique_ptr<float[]> buffer;   // input samples [bufferStart, bufferStart + filled)
    std::unique_ptr<float[]> scratch;  // one output sample's coefficients, without a bank
    int64_t bufferStart = 0;
    uint32_t filled = 0;
    uint64_t position = 0;  // the next output sample
};

// Reserves the buffer for `chunk` output samples a step. False without memory.
bool openStream(ResampleStream& stream, const ResampleFilter& filter, uint32_t channels,
                uint32_t chunk = 1024);

// Puts the stream at output sample n, with nothing buffered; returns the
// input sample the source must deliver next (0 or more).
uint64_t startStream(ResampleStream& stream, uint64_t n);

// The input sample the source delivers next.
inline uint64_t nextInput(const ResampleStream& stream) {
    const int64_t next = stream.bufferStart + stream.filled;
    return next < 0 ? 0 : static_cast<uint64_t>(next);
}

// The next `count` output samples into `out`, asking `source` for input as
// it is needed.
void pull(ResampleStream& stream, float* out, uint32_t count, ResampleSource source, void* user);

}  // namespace viradaz
