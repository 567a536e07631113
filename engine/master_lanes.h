// The master section's low-cut, high-cut and compressor in one pass over the
// block, left and right side by side in the lanes of one vector.
//
// Each of the three is one chain from sample to sample; run one after the
// other, they wait on each other's chains, while in one pass the chains of a
// sample and of the next overlap. Every lane performs exactly the operations
// of the units' own renders, in the same order.
#pragma once

#include <cstdint>

#include "effects/compressor.h"
#include "engine/master_filter.h"
#include "units/kernels.h"

namespace viradaz {

// renderMasterFilters then the compressor's render over `count` (1..256)
// interleaved stereo pairs of `buffer`, in place.
void filterAndCompress(MasterFilter& lowCut, MasterFilter& highCut, Compressor& compressor,
                       float* buffer, uint32_t count, Kernels path);

}  // namespace viradaz
