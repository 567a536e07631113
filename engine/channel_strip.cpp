#include "engine/channel_strip.h"

#include <cstring>
#include <utility>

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

void addSend(const float* channel, float level, float* bus, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) bus[i] += (channel[2 * i] + channel[2 * i + 1]) * level;
}

void addOutputReference(const ChannelStrip& strip, const float* channel, float* reverbBus,
                        float* delayBus, float* mix, uint32_t count) {
    if (strip.reverbSend != 0.0f) addSend(channel, strip.reverbSend, reverbBus, count);
    if (strip.delaySend != 0.0f) addSend(channel, strip.delaySend, delayBus, count);
    const float gain = strip.gain;
    for (uint32_t i = 0; i < 2 * count; ++i) mix[i] += channel[i] * gain;
}

// The sends and the output W samples at a time.
template <int W>
VIRADAZ_LANES_INLINE void addOutputLanes(const ChannelStrip& strip, const float* channel,
                                         float* reverbBus, float* delayBus, float* mix,
                                         uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    const uint32_t whole = count / W * W;
    for (const auto& [level, bus] :
         {std::pair{strip.reverbSend, reverbBus}, std::pair{strip.delaySend, delayBus}}) {
        if (level == 0.0f) continue;
        const F levels = lanes::splat<F>(level);
        for (uint32_t i = 0; i < whole; i += W) {
            F left, right;
            lanes::split(channel + 2 * i, left, right);
            lanes::store(bus + i, lanes::load<F>(bus + i) + (left + right) * levels);
        }
        addSend(channel + 2 * whole, level, bus + whole, count - whole);
    }
    const F gains = lanes::splat<F>(strip.gain);
    uint32_t i = 0;
    for (; i + W <= 2 * count; i += W) {
        lanes::store(mix + i, lanes::load<F>(mix + i) + lanes::load<F>(channel + i) * gains);
    }
    for (; i < 2 * count; ++i) mix[i] += channel[i] * strip.gain;
}

void addOutputWide4(const ChannelStrip& strip, const float* channel, float* reverbBus,
                    float* delayBus, float* mix, uint32_t count) {
    addOutputLanes<4>(strip, channel, reverbBus, delayBus, mix, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void addOutputWide8(const ChannelStrip& strip, const float* channel,
                                         float* reverbBus, float* delayBus, float* mix,
                                         uint32_t count) {
    addOutputLanes<8>(strip, channel, reverbBus, delayBus, mix, count);
}
#endif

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
    addOutputReference(strip, channel, reverbBus, delayBus, mix, count);
}

void renderEffects(ChannelStrip& strip, float* channel, uint32_t count, KernelPath path) {
    if (strip.fxOrder == 0) {
        renderStereoFast(strip.distortion, channel, channel, count, path);
        renderInPlaceFast(strip.modDelay, channel, count, path);
    } else {
        renderInPlaceFast(strip.modDelay, channel, count, path);
        renderStereoFast(strip.distortion, channel, channel, count, path);
    }
}

void addOutput(const ChannelStrip& strip, const float* channel, float* reverbBus, float* delayBus,
               float* mix, uint32_t count, KernelPath path) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) {
        return addOutputWide8(strip, channel, reverbBus, delayBus, mix, count);
    }
#endif
    if (path == KernelPath::reference) {
        return addOutputReference(strip, channel, reverbBus, delayBus, mix, count);
    }
    addOutputWide4(strip, channel, reverbBus, delayBus, mix, count);
}

}  // namespace viradaz
