// ChannelStrip: one MIDI channel's compressor, bass boost, distortion and
// modulated delay, its two post-fader effect sends and its output gain.
#pragma once

#include <cstdint>

#include "effects/boost_eq.h"
#include "effects/compressor.h"
#include "effects/mod_delay.h"
#include "engine/patch_layout.h"
#include "units/distortion.h"

namespace viradaz {

struct ChannelStrip {
    float gain;        // main output level, parameter 0 / 128 * 0.6, 0..0.6
    float reverbSend;  // reverb send level, parameter 1 / 128 * 0.6 * gain, 0..0.36
    float delaySend;   // delay send level, parameter 2 / 128 * 0.6 * gain, 0..0.36
    int32_t fxOrder;   // parameter 3 rounded: 0 distortion before delay, else delay first
    BoostEq boost;
    Distortion distortion;
    ModDelay modDelay;  // lines set by the engine before init
    Compressor compressor;
};

// Clears the units; the modDelay lines must already be set.
void init(ChannelStrip& strip);
// params: the strip's 25 evaluated parameters.
void setParams(ChannelStrip& strip, const float* params);
// setParams for a strip whose units hold the coefficients of `previous`: only
// the units whose parameters differ from it (in any bit) are set.
void setChangedParams(ChannelStrip& strip, const float* params, const float* previous);
// Processes `count` (1..256) interleaved stereo pairs of `channel` in place,
// adds the sends into the mono buses and the output into `mix`.
void render(ChannelStrip& strip, float* channel, float* reverbBus, float* delayBus, float* mix,
            uint32_t count);
// render's last step alone: the sends of the `count` processed pairs of
// `channel` into the buses and its output into `mix`.
void addOutput(const ChannelStrip& strip, const float* channel, float* reverbBus, float* delayBus,
               float* mix, uint32_t count);
// One send: bus[i] += (left i + right i) * level over `count` pairs.
void addSend(const float* channel, float level, float* bus, uint32_t count);

}  // namespace viradaz
