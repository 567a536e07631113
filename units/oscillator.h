// Oscillator: triangle with variable peak, pulse, sine and coloured noise.
// Three per voice; each adds its output into the voice buffer.
#pragma once

#include <cstdint>

#include "units/kernels.h"

namespace viradaz {

struct Oscillator {
    int32_t mode;        // waveform modulo 8 (Waveform; 5-7 off)
    uint32_t phase;      // phase accumulator, one cycle = 2^32
    int32_t phaseInc;    // phase step per subsample (quarter output sample), added modulo 2^32
    uint32_t threshold;  // phase at which the pulse goes high and the triangle turns down;
                         // 0xFFFFFFFF at colour 128 (the peak at the very end of the cycle)
    float riseSlope;     // 2/c
    float riseOffset;    // -1 - 2/c
    float fallSlope;     // -2/(1 - c); at c = 1 the rising slope, 2
    float fallOffset;    // 4/(1 - c) - 1; at c = 1 the rising offset, -3
    float noiseFreq;     // noise colouring filter frequency, about 0.00095..1.027
    float noiseDamp;     // noise colouring filter damping, 1 - sqrt(c)
    uint32_t seed;       // random generator state
    float gain;          // volume/128, 0..1
    float quarterGain;   // gain * 0.25
    float noiseLow;      // colouring filter low-pass state
    float noiseBand;     // colouring filter band-pass state
    float note;          // note number of the voice's current note (0..255), written by the voice
    float pitchOffset;   // transpose + detune in semitones
};

// The waveform an oscillator's mode selects.
enum class Waveform : uint32_t {
    off = 0,       // adds nothing, the phase does not move (also 5 to 7)
    triangle = 1,  // triangle with variable peak, four subsamples per sample
    pulse = 2,     // pulse, four subsamples per sample
    sine = 3,      // sine, one evaluation per sample
    noise = 4,     // coloured noise, one random value per sample; the phase does not move
};

inline Waveform waveform(const Oscillator& osc) {
    const uint32_t w = static_cast<uint32_t>(osc.mode) & 7u;
    return w <= 4u ? static_cast<Waveform>(w) : Waveform::off;
}

// Clears the running state and sets the generator state to `seed`.
void init(Oscillator& osc, uint32_t seed);
// params: mode, transpose, detune, color, volume (each 0..128; a colour above
// 128 acts as 128, and the noise colouring takes transpose plus detune at most
// at their value for 128 and 128). At colour 128
// the triangle is the rising sawtooth and the pulse stays low, the shapes that
// colours just below 128 approach.
void setParams(Oscillator& osc, const float* params);
// Recomputes noiseFreq and phaseInc from pitchOffset and note.
void updatePitch(Oscillator& osc);
// Adds `count` (1..256) samples into dest.
void render(Oscillator& osc, float* dest, uint32_t count);
// A noise oscillator's next `count` (1..256) samples written into out, not
// added: the bits render would add.
void writeNoise(Oscillator& osc, float* out, uint32_t count);

// ---- lane forms (units/oscillator_lanes.cpp) -----------------------------------

// The same as render, bit for bit, computing several samples at a time on
// `path` (reference: render itself).
void renderFast(Oscillator& osc, float* dest, uint32_t count, Kernels path);

// Noise oscillators of several voices side by side: the colouring filter of
// each is one chain from sample to sample, so they run in the lanes of one
// vector, one oscillator per lane.
inline constexpr uint32_t kNoiseLanes = 16;  // oscillators one job can hold
struct NoiseLaneJob {
    uint32_t count;                // oscillators in the job, 0..16
    Oscillator* osc[kNoiseLanes];  // each in the noise waveform, each at most once
    float* dest[kNoiseLanes];      // its buffer of 256 samples
};
// Each oscillator's render for `count` (1..256) samples, adding into its buffer.
void addNoise(const NoiseLaneJob& job, uint32_t count, Kernels path);
// The same, each oscillator writing its output into its buffer in place of
// adding it there (addSignal then adds it as addNoise would have).
void noiseInto(const NoiseLaneJob& job, uint32_t count, Kernels path);
// dest[i] = src[i] + dest[i] for `count` (1..256) samples: how an
// oscillator's output joins what its buffer holds.
void addSignal(const float* src, float* dest, uint32_t count);

}  // namespace viradaz
