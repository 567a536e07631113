// The boost's lane form: the filters of several boosts side by side, lanes
// 2p and 2p + 1 the left and the right side of one boost, each lane with the
// operations of the scalar form (effects/boost_eq.cpp) in the same order. A
// side's filter is one chain from sample to sample; the lanes run the chains
// of all strips' boosts at once (engine/strip_lanes.cpp).
#pragma once

#include <cstdint>

#include "effects/boost_eq.h"
#include "units/lanes.h"

namespace viradaz {

template <int W>
struct BoostLanes {
    using F = typename lanes::Vec<W>::F;

    F b0, b1, b2, a1, a2;  // the boost's coefficients
    F x1, x2, y1, y2;      // the side's history

    // Lanes 2p and 2p + 1 take the coefficients and histories of eq's sides.
    VIRADAZ_LANES_INLINE void set(int p, const BoostEq& eq) {
        for (int l = 2 * p; l < 2 * p + 2; ++l) {
            b0[l] = eq.b0;
            b1[l] = eq.b1;
            b2[l] = eq.b2;
            a1[l] = eq.a1;
            a2[l] = eq.a2;
        }
        x1[2 * p] = eq.x1Left;
        x2[2 * p] = eq.x2Left;
        y1[2 * p] = eq.y1Left;
        y2[2 * p] = eq.y2Left;
        x1[2 * p + 1] = eq.x1Right;
        x2[2 * p + 1] = eq.x2Right;
        y1[2 * p + 1] = eq.y1Right;
        y2[2 * p + 1] = eq.y2Right;
    }

    // Lanes 2p and 2p + 1 hold no boost: zeros, run on the side.
    VIRADAZ_LANES_INLINE void setIdle(int p) {
        for (int l = 2 * p; l < 2 * p + 2; ++l) {
            b0[l] = b1[l] = b2[l] = a1[l] = a2[l] = 0.0f;
            x1[l] = x2[l] = y1[l] = y2[l] = 0.0f;
        }
    }

    // eq takes back the histories of lanes 2p and 2p + 1.
    VIRADAZ_LANES_INLINE void put(int p, BoostEq& eq) const {
        eq.x1Left = x1[2 * p];
        eq.x2Left = x2[2 * p];
        eq.y1Left = y1[2 * p];
        eq.y2Left = y2[2 * p];
        eq.x1Right = x1[2 * p + 1];
        eq.x2Right = x2[2 * p + 1];
        eq.y1Right = y1[2 * p + 1];
        eq.y2Right = y2[2 * p + 1];
    }

    // One sample of the direct form I filter in every lane.
    VIRADAZ_LANES_INLINE F step(F x) {
        const F y = b0 * x + ((b1 * x1 - a1 * y1) + (b2 * x2 - a2 * y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

}  // namespace viradaz
