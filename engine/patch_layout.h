// The byte layout of the two parameter blocks a module hands the engine, the
// PatchMap and the GlobalParams, and the few format constants that the engine
// and every layer above it share: the little-endian reader, the MIDI batch end
// marker, the sample rate and the frame length. (The module's own layout and
// its tempo constants are the player's, in player/module.h.)
//
// This is the one place where these offsets are written down. The engine,
// the validator, the song format, the MIDI importer and the parameter names
// all take them from here.
#pragma once

#include <cstdint>

namespace viradaz {

// ---- little-endian readers -----------------------------------------------------

// The unsigned 32-bit little-endian value at p (no alignment needed).
inline uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- patch: 52 voice bytes, 25 channel bytes, maxPolyphony, routeCount, routes ---

inline constexpr uint32_t kVoiceParams = 52;    // voice parameter bytes, patch offsets 0..51
inline constexpr uint32_t kChannelParams = 25;  // channel strip parameter bytes, 52..76
inline constexpr uint32_t kPatchParams = kVoiceParams + kChannelParams;  // 77
inline constexpr uint32_t kChannelBytesOffset = kVoiceParams;            // 52
inline constexpr uint32_t kMaxPolyphonyOffset = 77;  // voices the patch may hold, 0..255
inline constexpr uint32_t kRouteCountOffset = 78;    // number of routes, 0..255
inline constexpr uint32_t kRoutesOffset = 79;        // first route
inline constexpr uint32_t kPatchHeaderBytes = 79;    // everything before the routes
inline constexpr uint32_t kRouteBytes = 3;           // source, amount, destination
inline constexpr uint32_t kRouteSource = 0;          // byte of a route: source
inline constexpr uint32_t kRouteAmount = 1;          // byte of a route: amount, 64 = no change
inline constexpr uint32_t kRouteDestination = 2;     // byte of a route: destination
// Route destinations: 0..51 a voice parameter, 52..76 a channel parameter
// (destination - 52), anything above addresses nothing.
inline constexpr uint32_t kFirstChannelDestination = kChannelBytesOffset;  // 52
inline constexpr uint32_t kLastChannelDestination = kPatchParams - 1;      // 76
// Route sources: 0 velocity, 1..7 controllers 1..7, 8 and up env1, env2,
// lfo1, lfo2 by source modulo 4.
inline constexpr uint32_t kSourceVelocity = 0;
inline constexpr uint32_t kFirstUnitSource = 8;
// A PatchMap starts with one 32-bit offset per program, counted from the
// PatchMap's first byte. Program numbers are taken & 0x7F.
inline constexpr uint32_t kPatchMapEntryBytes = 4;
inline constexpr uint32_t kPrograms = 128;
inline constexpr uint8_t kProgramMask = 0x7F;

// First index of each unit's slice in the 52 voice parameters.
enum VoiceParam : uint32_t {
    kPan = 0,
    kOsc1 = 1,  // mode, transpose, detune, color, volume
    kOsc2 = 6,
    kOsc3 = 11,
    kFilter1 = 16,  // mode, cutoff, resonance
    kFilter2 = 19,
    kFilterRouting = 22,
    kVoiceDistortion = 23,  // mode, inputGain, modeParam1, modeParam2
    kEnv1 = 27,             // attack, decay, sustain, sustainSlope, release, amplitude
    kEnv2 = 33,
    kLfo1 = 39,  // mode, keySync, envMode, rate, startPhase, amplitude
    kLfo2 = 45,
    kVoiceKeySync = 51,
};
inline constexpr uint32_t kOscParams = 5;
inline constexpr uint32_t kFilterParams = 3;
inline constexpr uint32_t kDistortionParams = 4;
inline constexpr uint32_t kEnvelopeParams = 6;
inline constexpr uint32_t kLfoParams = 6;

// First index of each unit's slice in the 25 channel parameters.
enum ChannelParam : uint32_t {
    kGain = 0,
    kReverbSend = 1,
    kDelaySend = 2,
    kFxOrder = 3,
    kBoost = 4,
    kChannelDistortion = 5,  // mode, inputGain, modeParam1, modeParam2
    kModDelay = 9,           // mix, feedback, lengthLeft, lengthRight, rate, depth, stereoPhase
    kCompressor = 16,        // mode, stereo, autoGain, lookahead, threshold, ratio, attack,
                             // release, outputGain
};
inline constexpr uint32_t kModDelayParams = 7;
inline constexpr uint32_t kCompressorParams = 9;

// ---- GlobalParams: the 21 master bytes -------------------------------------------

enum MasterParam : uint32_t {
    kMasterReverb = 0,       // time, brightness, inputGain
    kMasterDelay = 3,        // mix, feedback, lengthLeft, lengthRight, rate, depth, stereoPhase
    kMasterLowCut = 10,      // low-cut setting
    kMasterHighCut = 11,     // high-cut setting
    kMasterCompressor = 12,  // the compressor's nine parameters
};
inline constexpr uint32_t kReverbParams = 3;
inline constexpr uint32_t kGlobalParamsBytes = 21;

// ---- engine constants ----------------------------------------------------------------

inline constexpr uint8_t kEndOfBatch = 0xFD;    // ends a MIDI batch
inline constexpr uint32_t kSampleRate = 44100;  // samples per second
inline constexpr uint32_t kFrameLength = 256;   // samples per control frame

}  // namespace viradaz
