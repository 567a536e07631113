// SynthEngine: the sixteen-voice synthesizer with its channel strips and
// master section. The caller owns the engine (it is large: allocate it once,
// for instance with std::make_unique) and drives it with four operations:
// init, setGlobals, then any interleaving of processMidi and render.
//
// Nothing here allocates, locks or prints; render and processMidi run in the
// engine's numeric mode and restore the caller's on return.
#pragma once

#include <cstdint>

#include "units/seed_source.h"

namespace viradaz {

struct SynthEngine {
    // Configuration the caller sets before init; init does not clear it.
    SeedSource seeds;

    // Engine state (cleared by init). Filled in by the engine implementation.
    const uint8_t* patchMap;
};

// Resets all state and takes the module's patch map (not owned, must outlive the engine's use).
void init(SynthEngine& engine, const uint8_t* patchMap);
// Takes the 21 global parameter bytes (master reverb, delay, filters, compressor).
void setGlobals(SynthEngine& engine, const uint8_t* globals);
// Handles one batch of MIDI bytes ended by 0xFD.
void processMidi(SynthEngine& engine, const uint8_t* bytes);
// Overwrites `count` interleaved stereo samples at `mix`.
void render(SynthEngine& engine, float* mix, uint32_t count);

}  // namespace viradaz
