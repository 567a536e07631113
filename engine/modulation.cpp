#include <bit>
#include <cstring>

#include "engine/synth_engine.h"
#include "units/dsp.h"

namespace viradaz {

namespace {

// Amount 64 gives 0, 0 gives -1 and 127 gives 0.984375.
inline float routeDepth(uint8_t amount) {
    return ((static_cast<float>(amount) - 64.0f) * kInv128) * 2.0f;
}

// Controllers return their raw byte value, not a 0..1 fraction, so a controller at 100 with depth
// 0.5 moves a parameter by 50.
float voiceSource(const SynthEngine& engine, const Voice& voice, uint32_t channel,
                  uint32_t source) {
    if (source == kSourceVelocity) return voice.velocity;
    if (source < kFirstUnitSource)
        return static_cast<float>(engine.channelControls[channel][source]);
    switch (source & 3u) {
        case 0:
            return voice.env1.out;
        case 1:
            return voice.env2.out;
        case 2:
            return voice.lfo1.out;
        default:
            return voice.lfo2.out;
    }
}
}  // namespace

float limitParam(float value) {
    // Testing the sign bit also turns -0.0 and NaNs with the sign set into 0.
    if ((std::bit_cast<uint32_t>(value) & 0x80000000u) != 0) return 0.0f;
    // The negated comparison is true for NaN too, so a positive NaN ends at 128.
    if (!(value <= 128.0f)) return 128.0f;
    return value;
}

const uint8_t* channelPatch(const SynthEngine& engine, uint32_t channel) {
    const uint8_t* entry =
        engine.patchMap + kPatchMapEntryBytes * engine.channelControls[channel][0];
    return engine.patchMap + readLe32(entry);
}

void evaluateVoice(SynthEngine& engine, uint32_t v) {
    const int32_t channelIndex = engine.voiceChannel[v];
    if (channelIndex < 0) return;
    const uint32_t ch = static_cast<uint32_t>(channelIndex);
    const uint8_t* patch = channelPatch(engine, ch);
    float row[kVoiceParams];
    const Voice& voice = engine.voices[v];
    for (uint32_t i = 0; i < kVoiceParams; ++i) row[i] = static_cast<float>(patch[i]);
    const uint32_t routeCount = patch[kRouteCountOffset];
    const uint8_t* route = patch + kRoutesOffset;
    for (uint32_t r = 0; r < routeCount; ++r, route += kRouteBytes) {
        const uint32_t destination = route[kRouteDestination];
        if (destination >= kFirstChannelDestination) continue;
        const float contribution =
            voiceSource(engine, voice, ch, route[kRouteSource]) * routeDepth(route[kRouteAmount]);
        row[destination] = limitParam(row[destination] + contribution);
    }
    float* kept = engine.voiceParams[v];
    if (engine.kernels != Kernels::reference && engine.voiceParamsSet[v] != 0) {
        setChangedParams(engine.voices[v], row, kept);
    } else {
        setParams(engine.voices[v], row);
    }
    std::memcpy(kept, row, sizeof row);
    engine.voiceParamsSet[v] = 1;
}

void evaluateChannel(SynthEngine& engine, uint32_t ch) {
    const uint8_t* patch = channelPatch(engine, ch);
    float row[kChannelParams];
    for (uint32_t i = 0; i < kChannelParams; ++i) {
        row[i] = static_cast<float>(patch[kChannelBytesOffset + i]);
    }
    const uint32_t routeCount = patch[kRouteCountOffset];
    const uint8_t* route = patch + kRoutesOffset;
    for (uint32_t r = 0; r < routeCount; ++r, route += kRouteBytes) {
        const uint32_t source = route[kRouteSource];
        const uint32_t destination = route[kRouteDestination];
        if (destination < kFirstChannelDestination || destination > kLastChannelDestination) {
            continue;
        }
        if (source >= kFirstUnitSource) continue;
        // A channel has no velocity: a velocity route reads the strip's
        // current reverb send level instead.
        const float value = source == kSourceVelocity
                                ? engine.channels[ch].reverbSend
                                : static_cast<float>(engine.channelControls[ch][source]);
        float& target = row[destination - kFirstChannelDestination];
        target = limitParam(target + value * routeDepth(route[kRouteAmount]));
    }
    float* kept = engine.channelParams[ch];
    if (engine.kernels != Kernels::reference && engine.channelParamsSet[ch] != 0) {
        setChangedParams(engine.channels[ch], row, kept);
    } else {
        setParams(engine.channels[ch], row);
    }
    std::memcpy(kept, row, sizeof row);
    engine.channelParamsSet[ch] = 1;
}

uint32_t patchMaxPolyphony(const SynthEngine& engine, uint32_t channel) {
    return channelPatch(engine, channel)[kMaxPolyphonyOffset];
}

}  // namespace viradaz
