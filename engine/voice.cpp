/*
 * Runs one voice of the synthesizer, from evaluated parameters to panned stereo samples.
 * Parameters reach the units through setParams or the more selective setChangedParams; noteOn and
 * noteOff set the note and the gate, and tick hands that gate to the envelopes. Each tick also
 * derives ampStep from env1, and render follows that slope sample by sample while it sends the
 * oscillators through filters and distortion into the caller's channel. amp lives on between
 * calls, so a frame can be rendered in several blocks. Parameters belong before noteOn, which
 * reads keySync.
 */
#include "engine/voice.h"

#include <cmath>
#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {
constexpr float kInv256 = 0.00390625f;  // one frame's share of the ramp

// The voice's own fields: filter routing, key sync and pan gains.
void setOwnFields(Voice& voice, const float* params) {
    voice.filterRouting = toInt32(params[kFilterRouting]);
    voice.keySync = toInt32(params[kVoiceKeySync]);
    // The gains are square roots, so their squares add up to 1 and the power stays level across
    // the pan range: pan 64 gives p = 0.5 and about 0.707 on both sides.
    float p = params[kPan] * kInv128;
    // A pan byte above 128 that no route limits would take a root of a
    // negative number: such a pan is hard right.
    if (p > 1.0f) p = 1.0f;
    voice.panLeft = std::sqrt(1.0f - p);
    voice.panRight = std::sqrt(p);
}
}  // namespace

// Only the units are set here. The note, gate, amplitude ramp and pan fields are not written,
// which is why the record has to be zero already.
void init(Voice& voice, const SeedSource& seeds, uint32_t index) {
    init(voice.osc1, seedFor(seeds, index, kSeedOsc1));
    init(voice.osc2, seedFor(seeds, index, kSeedOsc2));
    init(voice.osc3, seedFor(seeds, index, kSeedOsc3));
    init(voice.env1);
    init(voice.env2);
    init(voice.filter1);
    init(voice.filter2);
    init(voice.lfo1, seedFor(seeds, index, kSeedLfo1));
    init(voice.lfo2, seedFor(seeds, index, kSeedLfo2));
    init(voice.distortion);
}

void setParams(Voice& voice, const float* params) {
    setOwnFields(voice, params);
    setParams(voice.osc1, params + kOsc1);
    setParams(voice.osc2, params + kOsc2);
    setParams(voice.osc3, params + kOsc3);
    setParams(voice.env1, params + kEnv1);
    setParams(voice.env2, params + kEnv2);
    setParams(voice.filter1, params + kFilter1);
    setParams(voice.filter2, params + kFilter2);
    setParams(voice.lfo1, params + kLfo1);
    setParams(voice.lfo2, params + kLfo2);
    setParams(voice.distortion, params + kVoiceDistortion);
}

// The counts below add up to the voice's 52 parameters: 3 + 15 + 12 + 6 + 12 + 4. A unit that
// gains a parameter needs a larger count here, or a change to it goes unnoticed.
void setChangedParams(Voice& voice, const float* params, const float* previous) {
    auto changed = [&](uint32_t first, uint32_t count) {
        return std::memcmp(params + first, previous + first, count * sizeof(float)) != 0;
    };
    if (changed(kPan, 1) || changed(kFilterRouting, 1) || changed(kVoiceKeySync, 1)) {
        setOwnFields(voice, params);
    }
    if (changed(kOsc1, 5)) setParams(voice.osc1, params + kOsc1);
    if (changed(kOsc2, 5)) setParams(voice.osc2, params + kOsc2);
    if (changed(kOsc3, 5)) setParams(voice.osc3, params + kOsc3);
    if (changed(kEnv1, 6)) setParams(voice.env1, params + kEnv1);
    if (changed(kEnv2, 6)) setParams(voice.env2, params + kEnv2);
    if (changed(kFilter1, 3)) setParams(voice.filter1, params + kFilter1);
    if (changed(kFilter2, 3)) setParams(voice.filter2, params + kFilter2);
    if (changed(kLfo1, 6)) setParams(voice.lfo1, params + kLfo1);
    if (changed(kLfo2, 6)) setParams(voice.lfo2, params + kLfo2);
    if (changed(kVoiceDistortion, 4)) setParams(voice.distortion, params + kVoiceDistortion);
}

void noteOn(Voice& voice, int32_t note, int32_t velocity) {
    voice.note = note;
    const float noteValue = static_cast<float>(note);
    voice.osc1.note = noteValue;
    voice.osc2.note = noteValue;
    voice.osc3.note = noteValue;
    voice.velocity = static_cast<float>(velocity);
    voice.gate = 1;
    noteOn(voice.env1);
    noteOn(voice.env2);
    if (voice.keySync != 0) {
        voice.osc1.phase = 0;
        voice.osc2.phase = 0;
        voice.osc3.phase = 0;
    }
    // updatePitch receives nothing but the oscillator, so the new note has to be stored in it
    // first.
    updatePitch(voice.osc1);
    updatePitch(voice.osc2);
    updatePitch(voice.osc3);
    noteOn(voice.lfo1);
    noteOn(voice.lfo2);
}

void noteOff(Voice& voice) {
    voice.gate = 0;
}

void tick(Voice& voice) {
    tick(voice.env1, voice.gate);
    tick(voice.env2, voice.gate);
    tick(voice.lfo1);
    tick(voice.lfo2);
    // The slope starts from the amplitude actually reached, so there is no jump and rounding
    // errors do not pile up. With amp 0 and env1 at 128 the step is 1/256, and 256 samples later
    // amp is 1.
    voice.ampStep = (voice.env1.out * kInv128 - voice.amp) * kInv256;
}

void renderFilters(Voice& voice, float* work, float* aux, uint32_t count) {
    if (voice.filterRouting == 0) {
        render(voice.filter1, work, work, count);
    } else if (voice.filterRouting == 2) {
        // filter2 goes first, into aux, because filter1 then overwrites the work buffer that both
        // take as input.
        render(voice.filter2, work, aux, count);
        render(voice.filter1, work, work, count);
        for (uint32_t i = 0; i < count; ++i) work[i] += aux[i];
    } else {
        render(voice.filter1, work, work, count);
        render(voice.filter2, work, work, count);
    }
}

void render(Voice& voice, float* work, float* aux, float* channel, uint32_t count) {
    std::memset(work, 0, sizeof(float) * count);
    render(voice.osc1, work, count);
    render(voice.osc2, work, count);
    render(voice.osc3, work, count);
    renderFilters(voice, work, aux, count);
    render(voice.distortion, work, work, count);
    // The amplitude is applied after the distortion, so the envelope changes the loudness and not
    // how hard the distortion is driven.
    float amp = voice.amp;
    const float step = voice.ampStep;
    const float left = voice.panLeft;
    const float right = voice.panRight;
    for (uint32_t i = 0; i < count; ++i) {
        const float s = work[i] * amp;
        channel[2 * i] += s * left;
        channel[2 * i + 1] += s * right;
        amp += step;
    }
    voice.amp = amp;
}

}  // namespace viradaz
