#include "engine/synth_engine.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/master_lanes.h"
#include "engine/strip_lanes.h"
#include "engine/voice_lanes.h"
#include "units/dsp.h"
#include "units/numeric_mode.h"

namespace viradaz {

namespace {

void frameUpdate(SynthEngine& engine) {
    if (engine.probe.onFrameUpdate) engine.probe.onFrameUpdate(engine.probe.context);
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (engine.voiceChannel[v] < 0) continue;
        Voice& voice = engine.voices[v];
        tick(voice);
        if (voice.env1.state == kEnvIdle) {
            engine.voiceChannel[v] = -1;
            continue;
        }
        evaluateVoice(engine, v);
    }
    for (uint32_t ch = 0; ch < kStrips; ++ch) evaluateChannel(engine, ch);
}

// Runs muted strip ch over the channel buffer into the engine's own muted
// mix and buses: its state moves on exactly as when it is heard.
void renderMuted(SynthEngine& engine, uint32_t ch, uint32_t n) {
    float* mix = engine.mutedMix;
    float* reverbBus = mix + 2 * kFrameLength;
    float* delayBus = reverbBus + kFrameLength;
    std::memset(mix, 0, sizeof engine.mutedMix);
    render(engine.channels[ch], engine.channelBuffer, reverbBus, delayBus, mix, n);
}

// Adds what the muted mix and buses hold (strip ch's output and sends, see
// renderMuted) to the mix at `out` and to the buses, times `volume`.
void addScaled(SynthEngine& engine, float* out, uint32_t n, float volume) {
    const float* mix = engine.mutedMix;
    const float* reverbBus = mix + 2 * kFrameLength;
    const float* delayBus = reverbBus + kFrameLength;
    for (uint32_t i = 0; i < 2 * n; ++i) out[i] += mix[i] * volume;
    for (uint32_t i = 0; i < n; ++i) engine.reverbSendBus[i] += reverbBus[i] * volume;
    for (uint32_t i = 0; i < n; ++i) engine.delaySendBus[i] += delayBus[i] * volume;
}

float volumeOf(const SynthEngine& engine, uint32_t ch) {
    return engine.channelVolumes ? engine.channelVolumes[ch] : 1.0f;
}

// The meters of what strip ch has just added to the mix: its output (left
// in `channel`, its buffer) times its gain and its volume. For the peak,
// rounding keeps the order of magnitudes, so the largest product is the
// product of the largest.
void meter(SynthEngine& engine, uint32_t ch, const float* channel, uint32_t n, float volume) {
    const float scale = std::fabs(engine.channels[ch].gain) * std::fabs(volume);
    if (engine.channelPeaks) {
        float largest = 0.0f;
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const float a = std::fabs(channel[i]);
            if (a > largest) largest = a;
        }
        const float peak = largest * std::fabs(engine.channels[ch].gain) * std::fabs(volume);
        if (peak > engine.channelPeaks[ch]) engine.channelPeaks[ch] = peak;
    }
    if (engine.channelEnergy) {
        float squares = 0.0f;
        for (uint32_t i = 0; i < 2 * n; ++i) squares += channel[i] * channel[i];
        const auto s = static_cast<double>(scale);
        engine.channelEnergy[ch] += static_cast<double>(squares) * s * s;
    }
}

// The straightforward block: each voice renders alone, in voice order.
void renderVoicesReference(SynthEngine& engine, uint32_t sounding, uint32_t n, float* out) {
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if ((sounding & (1u << ch)) == 0) continue;
        std::memset(engine.channelBuffer, 0, sizeof(float) * 2 * n);
        for (uint32_t v = 0; v < kVoices; ++v) {
            if (engine.voiceChannel[v] != static_cast<int32_t>(ch)) continue;
            render(engine.voices[v], engine.voiceBuffer, engine.voiceAuxBuffer,
                   engine.channelBuffer, n);
        }
        if ((engine.mutedChannels & (1u << ch)) != 0) {
            renderMuted(engine, ch, n);
            continue;
        }
        const float volume = volumeOf(engine, ch);
        if (volume != 1.0f) {
            renderMuted(engine, ch, n);
            addScaled(engine, out, n, volume);
        } else {
            render(engine.channels[ch], engine.channelBuffer, engine.reverbSendBus,
                   engine.delaySendBus, out, n);
        }
        if (engine.channelPeaks || engine.channelEnergy)
            meter(engine, ch, engine.channelBuffer, n, volume);
    }
}

// The oscillators of the job's voices on the lane paths, each voice's three
// into its work buffer. The noise oscillators of all voices and all three
// slots run side by side first, each into a buffer of its own (the ramps'
// and the strips' buffers, free until later in the block); then oscillator
// by oscillator, so that each voice adds osc1, osc2, osc3 in turn.
void renderOscillatorsLanes(SynthEngine& engine, const VoiceLaneJob& voices, uint32_t n) {
    const Kernels path = engine.kernels;
    constexpr Oscillator Voice::*kSlots[3] = {&Voice::osc1, &Voice::osc2, &Voice::osc3};
    float* noiseOut[3][kVoices] = {};
    NoiseLaneJob noise;
    noise.count = 0;
    uint32_t buffers = 0;
    for (uint32_t slot = 0; slot < 3; ++slot) {
        for (uint32_t k = 0; k < voices.count; ++k) {
            Oscillator& o = voices.voice[k]->*kSlots[slot];
            if (waveform(o) != Waveform::noise) continue;
            float* buffer = buffers < kVoices ? engine.voiceRamp[buffers]
                                              : engine.stripBuffer[(buffers - kVoices) / 2] +
                                                    kFrameLength * ((buffers - kVoices) % 2);
            ++buffers;
            noiseOut[slot][k] = buffer;
            noise.osc[noise.count] = &o;
            noise.dest[noise.count] = buffer;
            if (++noise.count == kNoiseLanes) {
                noiseInto(noise, n, path);
                noise.count = 0;
            }
        }
    }
    noiseInto(noise, n, path);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        for (uint32_t k = 0; k < voices.count; ++k) {
            if (noiseOut[slot][k] != nullptr) {
                addSignal(noiseOut[slot][k], voices.work[k], n);
            } else {
                renderFast(voices.voice[k]->*kSlots[slot], voices.work[k], n, path);
            }
        }
    }
}

// The sounding strips on the lane paths: each channel's voices mixed, in
// voice order, into its buffer; the compressors and boosts of all of them
// side by side; the rest of each strip; and finally, channel by channel, the
// strips' sends and outputs, in the order of the straightforward block (a
// muted strip has run all the same; its sends and output, which change no
// state, are left out).
void renderStripsLanes(SynthEngine& engine, uint32_t sounding, uint32_t n, float* out) {
    const Kernels path = engine.kernels;
    StripLaneJob strips;
    strips.count = 0;
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if ((sounding & (1u << ch)) == 0) continue;
        float* channel = engine.stripBuffer[ch];
        std::memset(channel, 0, sizeof(float) * 2 * n);
        for (uint32_t v = 0; v < kVoices; ++v) {
            if (engine.voiceChannel[v] != static_cast<int32_t>(ch)) continue;
            const Voice& voice = engine.voices[v];
            mixVoice(engine.voiceWork[v], engine.voiceRamp[v], voice.panLeft, voice.panRight,
                     channel, n, path);
        }
        ChannelStrip& strip = engine.channels[ch];
        if (!bypassed(strip.compressor) || strip.boost.enabled != 0) {
            strips.compressor[strips.count] = &strip.compressor;
            strips.boost[strips.count] = &strip.boost;
            strips.buffer[strips.count] = channel;
            ++strips.count;
        }
    }
    compressAndBoost(strips, n, path);
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if ((sounding & (1u << ch)) == 0) continue;
        renderEffects(engine.channels[ch], engine.stripBuffer[ch], n, path);
    }
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        if ((sounding & (1u << ch)) == 0) continue;
        if ((engine.mutedChannels & (1u << ch)) != 0) continue;
        const float volume = volumeOf(engine, ch);
        if (volume != 1.0f) {
            float* mix = engine.mutedMix;
            std::memset(mix, 0, sizeof engine.mutedMix);
            addOutput(engine.channels[ch], engine.stripBuffer[ch], mix + 2 * kFrameLength,
                      mix + 3 * kFrameLength, mix, n, path);
            addScaled(engine, out, n, volume);
        } else {
            addOutput(engine.channels[ch], engine.stripBuffer[ch], engine.reverbSendBus,
                      engine.delaySendBus, out, n, path);
        }
        if (engine.channelPeaks || engine.channelEnergy)
            meter(engine, ch, engine.stripBuffer[ch], n, volume);
    }
}

// The same block on the lane paths: every active voice's oscillators into its
// own buffer, then the filters and ramps of all of them side by side, and the
// distortion of each; then the strips.
void renderVoicesLanes(SynthEngine& engine, uint32_t sounding, uint32_t n, float* out) {
    VoiceLaneJob voices;
    voices.count = 0;
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (engine.voiceChannel[v] < 0) continue;
        std::memset(engine.voiceWork[v], 0, sizeof(float) * n);
        voices.voice[voices.count] = &engine.voices[v];
        voices.work[voices.count] = engine.voiceWork[v];
        voices.ramp[voices.count] = engine.voiceRamp[v];
        ++voices.count;
    }
    renderOscillatorsLanes(engine, voices, n);
    filterAndRamp(voices, n, engine.kernels);
    for (uint32_t k = 0; k < voices.count; ++k) {
        Voice& voice = *voices.voice[k];
        renderFast(voice.distortion, voices.work[k], voices.work[k], n, engine.kernels);
    }
    renderStripsLanes(engine, sounding, n, out);
}

// The voices and strips of a block: on the reference path each voice alone,
// on the lane paths all of them side by side.
struct VoicesKernel {
    static void reference(SynthEngine& engine, uint32_t sounding, uint32_t n, float* out) {
        renderVoicesReference(engine, sounding, n, out);
    }
    template <int W>
    static void lanes(SynthEngine& engine, uint32_t sounding, uint32_t n, float* out) {
        renderVoicesLanes(engine, sounding, n, out);
    }
};

void renderBlock(SynthEngine& engine, uint32_t n) {
    if (engine.probe.onBlock) engine.probe.onBlock(engine.probe.context, n);
    engine.blockLength = n;
    float* out = engine.outPos;
    std::memset(out, 0, sizeof(float) * 2 * n);
    std::memset(engine.reverbSendBus, 0, sizeof(float) * n);
    std::memset(engine.delaySendBus, 0, sizeof(float) * n);

    uint32_t sounding = 0;  // bit ch set: channel ch has an active voice
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (engine.voiceChannel[v] >= 0) sounding |= 1u << engine.voiceChannel[v];
    }
    runKernel<VoicesKernel>(engine.kernels, engine, sounding, n, out);

    renderFast(engine.reverb, engine.reverbSendBus, out, n, engine.kernels);
    renderSendFast(engine.globalDelay, engine.delaySendBus, out, n, engine.kernels);
    filterAndCompress(engine.lowCut, engine.highCut, engine.masterCompressor, out, n,
                      engine.kernels);
}

}  // namespace

void init(SynthEngine& engine, const uint8_t* patchMap) {
    constexpr size_t kStateStart = offsetof(SynthEngine, patchMap);
    std::memset(reinterpret_cast<unsigned char*>(&engine) + kStateStart, 0,
                sizeof(SynthEngine) - kStateStart);
    engine.patchMap = patchMap;
    engine.kernels = resolveKernelPath(engine.kernelPath);
    for (uint32_t v = 0; v < kVoices; ++v) {
        init(engine.voices[v], engine.seeds, v);
        engine.voiceChannel[v] = -1;
    }
    attachDelayMemory(engine);
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        engine.channelControls[ch][7] = 127;
        init(engine.channels[ch]);
    }
    init(engine.reverb);
    init(engine.globalDelay);
    init(engine.masterCompressor);
}

void scratchStretches(StateStretch (&out)[kScratchStretches]) {
    constexpr size_t kLevels = offsetof(Compressor, levels);
    constexpr size_t kStripLevels = offsetof(ChannelStrip, compressor) + kLevels;
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        out[ch] = {offsetof(SynthEngine, channels) + ch * sizeof(ChannelStrip) + kStripLevels,
                   sizeof(Compressor::levels)};
    }
    out[kStrips] = {offsetof(SynthEngine, masterCompressor) + kLevels, sizeof(Compressor::levels)};
    // From the first scratch buffer up to the delay memory.
    out[kStrips + 1] = {
        offsetof(SynthEngine, voiceBuffer),
        offsetof(SynthEngine, globalDelayMemory) - offsetof(SynthEngine, voiceBuffer)};
    out[kStrips + 2] = {offsetof(SynthEngine, mutedMix), sizeof(SynthEngine::mutedMix)};
}

void attachDelayMemory(SynthEngine& engine) {
    for (uint32_t ch = 0; ch < kStrips; ++ch) {
        ModDelay& delay = engine.channels[ch].modDelay;
        delay.lineLeft = engine.channelDelayMemory[ch][0];
        delay.lineRight = engine.channelDelayMemory[ch][1];
        delay.lineMask = static_cast<int32_t>(kChannelDelayLength - 1);
    }
    engine.globalDelay.lineLeft = engine.globalDelayMemory[0];
    engine.globalDelay.lineRight = engine.globalDelayMemory[1];
    engine.globalDelay.lineMask = static_cast<int32_t>(kGlobalDelayLength - 1);
}

void setGlobals(SynthEngine& engine, const uint8_t* globals) {
    for (uint32_t i = 0; i < kGlobalParams; ++i) {
        engine.globalParams[i] = static_cast<float>(globals[i]);
    }
    setParams(engine.reverb, engine.globalParams + kMasterReverb);
    setParams(engine.globalDelay, engine.globalParams + kMasterDelay);
    setParams(engine.masterCompressor, engine.globalParams + kMasterCompressor);
    engine.lowCut.coef = masterFilterCoef(engine.globalParams[kMasterLowCut]);
    engine.highCut.coef = masterFilterCoef(engine.globalParams[kMasterHighCut]);
}

void render(SynthEngine& engine, float* mix, uint32_t count) {
    NumericModeGuard mode;
    engine.samplesPending = count;
    engine.outPos = mix;
    while (engine.samplesPending != 0) {
        const uint32_t n =
            engine.samplesPending < engine.frameLeft ? engine.samplesPending : engine.frameLeft;
        if (n > 0) renderBlock(engine, n);
        engine.samplesPending -= n;
        engine.outPos += 2 * n;
        engine.frameLeft -= n;
        if (engine.frameLeft == 0) {
            frameUpdate(engine);
            engine.frameLeft = kFrameLength;
        }
    }
}

}  // namespace viradaz
