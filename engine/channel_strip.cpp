#include "engine/channel_strip.h"

#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {
constexpr float kStripScale = 0.6f;  // full-scale output and send level

// The strip's own fields: gain, sends and effect order.
void setOwnFields(ChannelStrip& strip, const float* params) {
    strip.gain = (params[kGain] * kInv128) * kStripScale;
    strip.reverbSend = ((params[kReverbSend] * kInv128) * kStripScale) * strip.gain;
    strip.delaySend = ((params[kDelaySend] * kInv128) * kStripScale) * strip.gain;
    strip.fxOrder = toInt32(params[kFxOrder]);
}

}  // namespace

void init(ChannelStrip& strip) {
    init(strip.distortion);
    init(strip.modDelay);
    init(strip.compressor);
    init(strip.boost);
}

void setParams(ChannelStrip& strip, const float* params) {
    setOwnFields(strip, params);
    setParams(strip.distortion, params + kChannelDistortion);
    setParams(strip.modDelay, params + kModDelay);
    setParams(strip.compressor, params + kCompressor);
    setParams(strip.boost, params + kBoost);
}

void setChangedParams(ChannelStrip& strip, const float* params, const float* previous) {
    auto changed = [&](uint32_t first, uint32_t count) {
        return std::memcmp(params + first, previous + first, count * sizeof(float)) != 0;
    };
    if (changed(kGain, 4)) setOwnFields(strip, params);
    if (changed(kChannelDistortion, 4)) setParams(strip.distortion, params + kChannelDistortion);
    if (changed(kModDelay, 7)) setParams(strip.modDelay, params + kModDelay);
    if (changed(kCompressor, 9)) setParams(strip.compressor, params + kCompressor);
    if (changed(kBoost, 1)) setParams(strip.boost, params + kBoost);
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
    addOutput(strip, channel, reverbBus, delayBus, mix, count);
}

void addOutput(const ChannelStrip& strip, const float* channel, float* reverbBus, float* delayBus,
               float* mix, uint32_t count) {
    if (strip.reverbSend != 0.0f) addSend(channel, strip.reverbSend, reverbBus, count);
    if (strip.delaySend != 0.0f) addSend(channel, strip.delaySend, delayBus, count);
    const float gain = strip.gain;
    for (uint32_t i = 0; i < 2 * count; ++i) mix[i] += channel[i] * gain;
}

void addSend(const float* channel, float level, float* bus, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) bus[i] += (channel[2 * i] + channel[2 * i + 1]) * level;
}

}  // namespace viradaz
