// The master filters' lane form: the left side in lane 0 of a vector, the
// right in lane 1, each lane with the operations of the scalar form
// (engine/master_filter.cpp) in the same order.
#pragma once

#include "engine/master_filter.h"
#include "units/lanes.h"

namespace viradaz {

template <class F>
struct MasterFilterLanes {
    F low, high;  // the low-cut's and the high-cut's states
    F lowCoef, highCoef;

    VIRADAZ_LANES_INLINE MasterFilterLanes(const MasterFilter& lowCut, const MasterFilter& highCut)
        : low(F{lowCut.stateLeft, lowCut.stateRight}),
          high(F{highCut.stateLeft, highCut.stateRight}),
          lowCoef(lanes::splat<F>(lowCut.coef)),
          highCoef(lanes::splat<F>(highCut.coef)) {}

    // One sample of both sides: the low-cut, then (with HighCut) the high-cut.
    template <bool HighCut>
    VIRADAZ_LANES_INLINE F step(F x) {
        const F d = x - low;
        low = low + d * lowCoef;
        if constexpr (!HighCut) return d;
        high = high + (d - high) * highCoef;
        return high;
    }

    // The filters take back their states; a high-cut that did not run keeps its own.
    template <bool HighCut>
    VIRADAZ_LANES_INLINE void put(MasterFilter& lowCut, MasterFilter& highCut) const {
        lowCut.stateLeft = low[0];
        lowCut.stateRight = low[1];
        if constexpr (HighCut) {
            highCut.stateLeft = high[0];
            highCut.stateRight = high[1];
        }
    }
};

}  // namespace viradaz
