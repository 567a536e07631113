// The voice's lane forms: the filter stage and the amplitude ramp of several
// voices computed in the lanes of one vector, one lane per voice; and the
// voice's mixing into its channel, several samples at a time.
//
// Each voice's filters form one chain from sample to sample, so a voice
// alone cannot go faster than that chain; several voices' chains run at
// once instead. Every lane performs exactly the operations of the voice's
// own render, in the same order, so each voice gets the bits it would get
// alone.
#pragma once

#include <cstdint>

#include "engine/voice.h"
#include "units/kernels.h"

namespace viradaz {

inline constexpr uint32_t kLaneVoices = 16;  // voices one job can hold

// The voices of one block.
struct VoiceLaneJob {
    uint32_t count;             // voices in the job, 0..16
    Voice* voice[kLaneVoices];  // the voices, each at most once
    float* work[kLaneVoices];   // each voice's buffer of 256: the oscillators' sum in, filtered out
    float* ramp[kLaneVoices];   // each voice's buffer of 256: the amplitude of each sample, out
};

// For each voice of the job and `count` (1..256) samples: its filters by its
// routing, in place on its work buffer (step 3 of the voice's render), and
// its amplitude ramp (step 5 without the mixing): ramp[i] is the amplitude
// for sample i, and the voice's amp ends as its render leaves it. The ramp
// does not depend on the signal, so it can be computed before the
// distortion. Works in whole groups of lanes: work and ramp buffers must hold
// 256 floats, and the ramp beyond `count` is scratch.
void filterAndRamp(const VoiceLaneJob& job, uint32_t count, Kernels path);

// Adds a voice's signal `work`, scaled by its ramp `ramp` and panned by
// panLeft and panRight, into `count` (1..256) interleaved stereo pairs of
// `channel` (the voice's render, step 5).
void mixVoice(const float* work, const float* ramp, float panLeft, float panRight, float* channel,
              uint32_t count, Kernels path);

}  // namespace viradaz
