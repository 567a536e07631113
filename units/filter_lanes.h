// The filter's lane form: W filters side by side, one per lane, each lane
// running the filter's own per-sample step (units/filter.cpp): two updates
// with the input held, then the output its type selects. A filter's states
// form one chain from sample to sample, so one filter cannot go faster than
// that chain; the chains of several run at once instead (the voices' filters
// in engine/voice_lanes.cpp).
#pragma once

#include <cstdint>

#include "units/filter.h"
#include "units/lanes.h"

namespace viradaz {

template <int W>
struct FilterLanes {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;

    F low, band, freq, damp;
    // The output of each lane: all ones in exactly one of the take... masks.
    I takeLow, takeBand, takeHigh, takeSum, takeInput;
    I peak;  // the sum is (high + band) + low, else high + low

    // Lane `l` takes the state, the coefficients and the type of `f`.
    VIRADAZ_LANES_INLINE void set(int l, const Filter& f) {
        const FilterType type = filterType(f);
        low[l] = f.low;
        band[l] = f.band;
        freq[l] = f.freq;
        damp[l] = f.damp;
        takeLow[l] = type == FilterType::lowPass ? -1 : 0;
        takeBand[l] = type == FilterType::bandPass ? -1 : 0;
        takeHigh[l] = type == FilterType::highPass ? -1 : 0;
        takeSum[l] = type == FilterType::notch || type == FilterType::peak ? -1 : 0;
        takeInput[l] = type == FilterType::off ? -1 : 0;
        peak[l] = type == FilterType::peak ? -1 : 0;
    }

    // Lane `l` holds no filter: no state, its output the input.
    VIRADAZ_LANES_INLINE void setIdle(int l) {
        low[l] = band[l] = freq[l] = damp[l] = 0.0f;
        takeLow[l] = takeBand[l] = takeHigh[l] = takeSum[l] = peak[l] = 0;
        takeInput[l] = -1;
    }

    // `f` takes back the state of lane `l`. A filter that is off keeps its
    // own: its lane ran, but only on the side.
    VIRADAZ_LANES_INLINE void put(int l, Filter& f) const {
        if (filterType(f) == FilterType::off) return;
        f.low = low[l];
        f.band = band[l];
    }

    // One sample: the filter's step in every lane. The notch's high + low is
    // computed as (high + -0) + low, the same sum for every value (x + -0 is
    // x, zeros and NaN included), so that notch and peak share one
    // expression.
    VIRADAZ_LANES_INLINE F step(F x) {
        F lo = low, bd = band;
        lo = lo + freq * bd;
        F high = (x - bd * damp) - lo;
        bd = bd + freq * high;
        lo = lo + freq * bd;
        high = (x - bd * damp) - lo;
        bd = bd + freq * high;
        low = lo;
        band = bd;
        const I negativeZero = lanes::splat<I>(static_cast<int32_t>(0x80000000u));
        const F extra = lanes::select(peak, bd, lanes::bits<F>(negativeZero));
        const F sum = (high + extra) + lo;
        return lanes::bits<F>((lanes::bits<I>(lo) & takeLow) | (lanes::bits<I>(bd) & takeBand) |
                              (lanes::bits<I>(high) & takeHigh) | (lanes::bits<I>(sum) & takeSum) |
                              (lanes::bits<I>(x) & takeInput));
    }
};

}  // namespace viradaz
