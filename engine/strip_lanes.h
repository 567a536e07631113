// The channel strips' lane forms: the compressors and bass boosts of several
// strips side by side, one lane per strip and side; and the rest of a strip's
// render (distortion and delay, sends and output) on the lane paths.
//
// A compressor's detector and gain, and a boost's filter, are each one chain
// from sample to sample; the chains of all strips and both sides run at
// once. Every lane performs exactly the operations of the unit's own render,
// in the same order, so each strip gets the bits it would get alone.
#pragma once

#include <cstdint>

#include "effects/boost_eq.h"
#include "effects/compressor.h"
#include "engine/channel_strip.h"
#include "units/kernels.h"

namespace viradaz {

inline constexpr uint32_t kLaneStrips = 16;  // strips one job can hold

// The strips of one block, each a compressor and a boost over one stereo buffer.
struct StripLaneJob {
    uint32_t count;                       // strips in the job, 0..16
    Compressor* compressor[kLaneStrips];  // the strip's compressor (it may be bypassed)
    BoostEq* boost[kLaneStrips];          // the strip's boost (it may be off)
    float* buffer[kLaneStrips];           // 256 interleaved stereo pairs, processed in place
};

// For each strip of the job and `count` (1..256) samples: the compressor's
// render, then the boost's render, over its buffer in place. The lane paths
// use the compressor's levels array as scratch for the look-ahead output.
// Reads whole groups of lanes: buffers must hold 256 pairs.
void compressAndBoost(const StripLaneJob& job, uint32_t count, Kernels path);

// The strip's render in two parts, for the engine's lane paths, which run
// the compressors and boosts of all strips side by side in between: first the
// distortion and the delay in fxOrder over `channel` in place...
void renderEffects(ChannelStrip& strip, float* channel, uint32_t count, Kernels path);
// ...then the sends into the buses and the output into `mix`.
void addOutput(const ChannelStrip& strip, const float* channel, float* reverbBus, float* delayBus,
               float* mix, uint32_t count, Kernels path);

}  // namespace viradaz
