/*
 * Processes one channel's block in place through compressor and boost, then distortion and
 * modulated delay, and adds the result to shared buffers. setParams prepares the levels that
 * render reads. The sends tap the fully processed signal, so they come last, beside the main
 * output.
 */
#include "engine/channel_strip.h"

#include "units/dsp.h"

namespace viradaz {

namespace {
constexpr float kStripScale = 0.6f;  // full-scale output and send level

// The sides are summed, not averaged: 0.5 on both at level 0.36 adds 0.36 to the bus.
void addSend(const float* channel, float level, float* bus, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) bus[i] += (channel[2 * i] + channel[2 * i + 1]) * level;
}
}  // namespace

void init(ChannelStrip& strip) {
    init(strip.distortion);
    init(strip.modDelay);
    init(strip.compressor);
    init(strip.boost);
}

void setParams(ChannelStrip& strip, const float* params) {
    strip.gain = (params[kGain] * kInv128) * kStripScale;
    // Needs the gain set just above; with both parameters at 128 the send is 0.6 * 0.6 = 0.36.
    strip.reverbSend = ((params[kReverbSend] * kInv128) * kStripScale) * strip.gain;
    strip.delaySend = ((params[kDelaySend] * kInv128) * kStripScale) * strip.gain;
    strip.fxOrder = toInt32(params[kFxOrder]);
    setParams(strip.distortion, params + kChannelDistortion);
    setParams(strip.modDelay, params + kModDelay);
    setParams(strip.compressor, params + kCompressor);
    setParams(strip.boost, params + kBoost);
}

void render(ChannelStrip& strip, float* channel, float* reverbBus, float* delayBus, float* mix,
            uint32_t count) {
    render(strip.compressor, channel, count);
    render(strip.boost, channel, count);
    if (strip.fxOrder == 0) {
        renderStereo(strip.distortion, channel, channel, count);
        renderInPlace(strip.modDelay, channel, count);
    } else {
        renderInPlace(strip.modDelay, channel, count);
        renderStereo(strip.distortion, channel, channel, count);
    }
    // A send of zero would add nothing, so the loop is skipped.
    if (strip.reverbSend != 0.0f) addSend(channel, strip.reverbSend, reverbBus, count);
    if (strip.delaySend != 0.0f) addSend(channel, strip.delaySend, delayBus, count);
    const float gain = strip.gain;
    for (uint32_t i = 0; i < 2 * count; ++i) mix[i] += channel[i] * gain;
}

}  // namespace viradaz
