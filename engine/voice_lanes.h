// Voices side by side: the filter stage and the amplitude ramp of several
// voices computed in the lanes of one vector, one lane per voice.
//
// Each voice's filters form one chain from sample to sample, so a voice
// alone cannot go faster than that chain; several voices' chains run at
// once instead. Every lane performs exactly the operations of the voice's
// own render, in the same order, so each voice gets the bits it would get
// alone.
#pragma once

#include <cstdint>

#include "engine/voice.h"
#include "units/lanes.h"

namespace viradaz {

inline constexpr uint32_t kLaneVoices = 16;  // voices one job can hold

// The voices of one block.
struct VoiceLaneJob {
    uint32_t count;             // voices in the job, 0..16
    Voice* voice[kLaneVoices];  // the voices, each at most once
    float* work[kLaneVoices];   // each voice's buffer of 256: the oscillators' sum in, filtered out
    float* ramp[kLaneVoices];   // each voice's buffer of 256: the amplitude of each sample, out
};

// Noise oscillators of several voices, each adding into its voice's buffer.
struct NoiseLaneJob {
    uint32_t count;                // oscillators in the job, 0..16
    Oscillator* osc[kLaneVoices];  // each in the noise mode (mode 4 modulo 8)
    float* dest[kLaneVoices];      // its voice's buffer of 256, added into
};

// Each oscillator's render for `count` (1..256) samples into its buffer: the
// colouring filter of every noise oscillator is one chain from sample to
// sample, so they run side by side.
void addNoise(const NoiseLaneJob& job, uint32_t count, KernelPath path);
// The same, each oscillator writing its output into its buffer in place of
// adding it there (addSignal then adds it as addNoise would have).
void noiseInto(const NoiseLaneJob& job, uint32_t count, KernelPath path);
// dest[i] = src[i] + dest[i] for `count` (1..256) samples.
void addSignal(const float* src, float* dest, uint32_t count);

// For each voice of the job and `count` (1..256) samples: its filters by its
// routing, in place on its work buffer (step 3 of the voice's render), and
// its amplitude ramp (step 5 without the mixing): ramp[i] is the amplitude
// for sample i, and the voice's amp ends as its render leaves it. The ramp
// does not depend on the signal, so it can be computed before the
// distortion. Works in whole groups of lanes: work and ramp buffers must hold
// 256 floats, and the ramp beyond `count` is scratch.
void filterAndRamp(const VoiceLaneJob& job, uint32_t count, KernelPath path);

// Adds a voice's signal `work`, scaled by its ramp `ramp` and panned by
// panLeft and panRight, into `count` (1..256) interleaved stereo pairs of
// `channel` (the voice's render, step 5).
void mixVoice(const float* work, const float* ramp, float panLeft, float panRight, float* channel,
              uint32_t count, KernelPath path);

}  // namespace viradaz
