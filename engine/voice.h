// Voice: one note's three oscillators, two filters, two envelopes, two LFOs
// and a distortion stage, with the note, gate, filter routing, pan gains and
// the per-sample amplitude ramp that smooths the amplitude envelope.
#pragma once

#include <cstdint>

#include "engine/patch_layout.h"
#include "units/distortion.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/lfo.h"
#include "units/oscillator.h"
#include "units/seed_source.h"

namespace viradaz {

struct Voice {
    int32_t note;           // MIDI note of the current note, as received, 0..255
    float velocity;         // note-on velocity of the current note, 1..255 (0 before the first)
    int32_t gate;           // 1 from noteOn until noteOff, then 0
    float amp;              // current amplitude of the ramp, 0..1 (env1 output / 128)
    float ampStep;          // added to amp after every sample
    int32_t filterRouting;  // parameter 22 rounded: 0 filter1 only, 2 parallel, else serial
    float panLeft;          // left gain, sqrt(1 - pan/128), 0..1
    float panRight;         // right gain, sqrt(pan/128), 0..1
    int32_t keySync;        // parameter 51 rounded: nonzero restarts oscillator phases at noteOn
    Oscillator osc1, osc2, osc3;  // sound sources, added into the voice buffer
    Filter filter1, filter2;      // routed by filterRouting
    Envelope env1, env2;          // outputs 0..128; env1 is the amplitude and ends the voice
    Lfo lfo1, lfo2;               // outputs 0..amplitude, modulation sources only
    Distortion distortion;        // after the filters, in place
};

// Clears the units in their fixed order; oscillators and LFOs take the seeds
// of voice `index` from `seeds`. The record must be zero beforehand.
void init(Voice& voice, const SeedSource& seeds, uint32_t index);
// params: the voice's 52 evaluated parameters.
void setParams(Voice& voice, const float* params);
// setParams for a voice whose units hold the coefficients of `previous`: only
// the units whose parameters differ from it (in any bit) are set.
void setChangedParams(Voice& voice, const float* params, const float* previous);
// Starts a note: note 0..255, velocity 1..255. The amplitude ramp is left alone.
void noteOn(Voice& voice, int32_t note, int32_t velocity);
// Releases the note: the envelopes enter release at their next tick.
void noteOff(Voice& voice);
// Advances envelopes and LFOs one frame and sets the ramp towards env1's output.
void tick(Voice& voice);
// Renders `count` (1..256) samples in `work` (with `aux` for the parallel
// filter) and adds them, panned, into the interleaved stereo `channel`.
void render(Voice& voice, float* work, float* aux, float* channel, uint32_t count);
// The render's filter step alone: the filters by the routing over `count`
// samples of `work` in place (`aux` for the parallel filter).
void renderFilters(Voice& voice, float* work, float* aux, uint32_t count);

}  // namespace viradaz
