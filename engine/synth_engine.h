// SynthEngine: the sixteen-voice synthesizer with its channel strips and
// master section. The caller owns the engine (it is large: allocate it once,
// for instance with std::make_unique) and drives it with four operations:
// init, setGlobals, then any interleaving of processMidi and render.
//
// Nothing here allocates, locks or prints; render and processMidi run in the
// engine's numeric mode and restore the caller's on return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/compressor.h"
#include "effects/mod_delay.h"
#include "effects/reverb.h"
#include "engine/channel_strip.h"
#include "engine/master_filter.h"
#include "engine/patch_layout.h"
#include "engine/voice.h"
#include "units/kernels.h"
#include "units/seed_source.h"

namespace viradaz {

inline constexpr uint32_t kVoices = 16;
inline constexpr uint32_t kStrips = 16;
inline constexpr uint32_t kGlobalParams = kGlobalParamsBytes;
inline constexpr uint32_t kChannelDelayLength = 2048;
inline constexpr uint32_t kGlobalDelayLength = 32768;

// Observation points for tests and tools: called, when set, before each frame
// update and before each rendered block. They must not touch the engine.
struct RenderProbe {
    void* context = nullptr;                                    // passed to both callbacks
    void (*onFrameUpdate)(void* context) = nullptr;             // before each frame update
    void (*onBlock)(void* context, uint32_t length) = nullptr;  // before a block, length 1..256
};

struct SynthEngine {
    // Configuration the caller sets before init; init does not clear it.
    SeedSource seeds;
    RenderProbe probe;
    KernelPath kernelPath = KernelPath::automatic;  // render code to run; all give the same bits
    // Channels taken out of the mix (bit ch for channel ch): the strip runs
    // on as usual, but neither its output nor its two sends reach the mix and
    // the buses. Voices, strips and controllers go on exactly as unmuted; the
    // master section hears the mix without them. 0: every channel is heard.
    uint32_t mutedChannels = 0;
    // When set, 16 floats: render raises entry ch to the largest magnitude
    // that strip ch added to the mix (its output times its gain and its
    // volume) since the caller last lowered it; a muted channel adds nothing.
    float* channelPeaks = nullptr;
    // When set, 16 doubles: render adds to entry ch the sum of the squares of
    // what strip ch added to the mix, both sides (the caller's RMS meters).
    double* channelEnergy = nullptr;
    // When set, 16 floats: what strip ch adds to the mix and to the two
    // buses is multiplied by entry ch (1: as the song). The strips run on as
    // usual, so their state does not depend on it; a muted channel adds
    // nothing whatever its entry.
    const float* channelVolumes = nullptr;

    // Engine state, all of it cleared by init, from patchMap to the end. It
    // starts on an 8-byte boundary, also where pointers take 4 bytes, so that
    // snapshots (player/seek.cpp) copy it in 64-bit words.
    alignas(8) const uint8_t* patchMap;            // the module's PatchMap, not owned
    uint32_t runningStatus;                        // last MIDI status byte, 0 after init
    uint32_t allocCounter;                         // stamp for the next allocated voice
    int32_t voiceChannel[kVoices];                 // channel 0..15 of each voice, -1 free
    uint32_t voiceStamp[kVoices];                  // allocCounter at the voice's last allocation
    uint8_t channelControls[kStrips][8];           // program, then controllers 1..7 (0..255)
    uint32_t frameLeft;                            // samples before the next frame update, 0..256
    float voiceParams[kVoices][kVoiceParams];      // evaluated voice parameters, 0..128
    Voice voices[kVoices];                         // active while voiceChannel is 0..15
    float channelParams[kStrips][kChannelParams];  // evaluated strip parameters, 0..128
    ChannelStrip channels[kStrips];                // one per MIDI channel
    float globalParams[kGlobalParams];             // the GlobalParams bytes as floats, 0..255
    Reverb reverb;                                 // fed by reverbSendBus
    ModDelay globalDelay;         // fed by delaySendBus, lines in globalDelayMemory
    Compressor masterCompressor;  // last stage of the output
    MasterFilter lowCut;          // coef 1/16384..1 (0 from init until setGlobals)
    MasterFilter highCut;         // as lowCut; a coef of exactly 1 switches it off
    uint32_t samplesPending;      // samples the current render call still owes
    uint32_t blockLength;         // length of the block being rendered, 1..256
    float* outPos;                // start of the current block in the caller's buffer
    Kernels kernels;              // kernelPath as init resolved it for this build and processor
    // A voice's or strip's units hold the coefficients of its row of
    // voiceParams or channelParams: the fast paths skip a unit's setParams
    // while its parameters keep their bits (setParams is a function of them).
    uint8_t voiceParamsSet[kVoices];    // 1 once the voice's row has been handed to it
    uint8_t channelParamsSet[kStrips];  // likewise for the strips

    // Scratch buffers (meaningful during one block) and delay memory.
    float voiceBuffer[kFrameLength];                 // one voice's signal, mono
    float voiceAuxBuffer[kFrameLength];              // second filter's output in parallel routing
    float voiceWork[kVoices][kFrameLength];          // each voice's signal, on the lane paths
    float voiceRamp[kVoices][kFrameLength];          // each voice's amplitude per sample, likewise
    float stripBuffer[kStrips][2 * kFrameLength];    // each channel's voices, stereo, likewise
    float channelBuffer[2 * kFrameLength];           // one channel's voices, interleaved stereo
    float reverbSendBus[kFrameLength];               // sum of the strips' reverb sends
    float delaySendBus[kFrameLength];                // sum of the strips' delay sends
    float globalDelayMemory[2][kGlobalDelayLength];  // left, right
    float channelDelayMemory[kStrips][2][kChannelDelayLength];  // per channel left, right
    // Where a muted strip's output and sends go (stereo mix, reverb, delay), then dropped.
    float mutedMix[4 * kFrameLength];
};

// A stretch of the engine's state, in bytes from the start of the engine.
struct StateStretch {
    size_t offset;
    size_t bytes;
};
// The stretches of the state that carry nothing from one render call to the
// next (every block writes what it reads of them first): the scratch buffers
// and the compressors' block of levels, in the order of their offsets. A
// snapshot may leave them out: an engine whose scratch holds anything at
// all renders the same samples from the same state.
inline constexpr uint32_t kScratchStretches = kStrips + 3;
void scratchStretches(StateStretch (&out)[kScratchStretches]);

// Resets all state and takes the module's patch map (not owned, must outlive the engine's use).
void init(SynthEngine& engine, const uint8_t* patchMap);
// Points the delay lines at this engine's own delay memory. init does it; a
// caller that copies the state of one engine into another (a snapshot) calls
// it afterwards, since the state holds the lines' addresses.
void attachDelayMemory(SynthEngine& engine);
// Takes the 21 global parameter bytes (master reverb, delay, filters, compressor).
void setGlobals(SynthEngine& engine, const uint8_t* globals);
// Handles one batch of MIDI bytes ended by 0xFD.
void processMidi(SynthEngine& engine, const uint8_t* bytes);
// Overwrites `count` interleaved stereo samples at `mix`.
void render(SynthEngine& engine, float* mix, uint32_t count);

// ---- internals, shared by the engine's sources and its tests -------------------

// The Patch of channel `channel`'s current program.
const uint8_t* channelPatch(const SynthEngine& engine, uint32_t channel);
// maxPolyphony of channel `channel`'s current patch.
uint32_t patchMaxPolyphony(const SynthEngine& engine, uint32_t channel);
// Re-evaluates voice `voice`'s parameters from its channel's patch and routes
// and hands them to the voice; a free voice is left alone.
void evaluateVoice(SynthEngine& engine, uint32_t voice);
// Re-evaluates channel `channel`'s strip parameters and hands them to the strip.
void evaluateChannel(SynthEngine& engine, uint32_t channel);
// Limits a modulated parameter to 0..128: a set sign bit gives +0, anything
// not at most 128 (also +inf and NaN) gives 128.
float limitParam(float value);

}  // namespace viradaz
