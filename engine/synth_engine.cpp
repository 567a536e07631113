// Placeholder until the engine lands: silent output.
#include "engine/synth_engine.h"

#include <cstring>

namespace viradaz {

void init(SynthEngine& engine, const uint8_t* patchMap) { engine.patchMap = patchMap; }
void setGlobals(SynthEngine&, const uint8_t*) {}
void processMidi(SynthEngine&, const uint8_t*) {}
void render(SynthEngine&, float* mix, uint32_t count) {
    std::memset(mix, 0, sizeof(float) * 2 * count);
}

}  // namespace viradaz
