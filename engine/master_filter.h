// The master section's low-cut and high-cut: one-pole filters over the
// interleaved stereo mix, one state per side.
#pragma once

#include <cstdint>

namespace viradaz {

// One master filter (low-cut or high-cut).
struct MasterFilter {
    float coef;        // ((setting + 1) / 128)^2, at most 1.0
    float stateLeft;   // filter state, left
    float stateRight;  // filter state, right
};

// The master filter coefficient ((setting + 1) / 128)^2, limited to 1.0 so
// that settings above 127 cannot make the one-pole filters diverge.
float masterFilterCoef(float setting);

// True when the high-cut runs in a block: it is skipped for the whole block
// when its coef is exactly 1.0 (compared as a bit pattern).
bool highCutRuns(const MasterFilter& highCut);

// Low-cut then high-cut over `count` interleaved stereo pairs in place.
void renderMasterFilters(MasterFilter& lowCut, MasterFilter& highCut, float* buffer,
                         uint32_t count);

}  // namespace viradaz
