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
    // The output of each lane, chosen once at set-up: (h + e) + l, where h is
    // high or -0, e band or -0 and l low or -0 by the lane's type (x + -0 is
    // x, zeros and NaN included: low-pass takes (-0 + -0) + low, the peak
    // (high + band) + low); then the input where the filter is off.
    I takeHigh, takeBand, takeLow, takeInput;

    // Lane `l` takes the state, the coefficients and the type of `f`.
    VIRADAZ_LANES_INLINE void set(int l, const Filter& f) {
        const FilterType type = filterType(f);
        low[l] = f.low;
        band[l] = f.band;
        freq[l] = f.freq;
        damp[l] = f.damp;
        const bool sum = type == FilterType::notch || type == FilterType::peak;
        takeHigh[l] = type == FilterType::highPass || sum ? -1 : 0;
        takeBand[l] = type == FilterType::bandPass || type == FilterType::peak ? -1 : 0;
        takeLow[l] = type == FilterType::lowPass || sum ? -1 : 0;
        takeInput[l] = type == FilterType::off ? -1 : 0;
    }

    // Lane `l` holds no filter: a low-pass of frequency 0 from rest, which on
    // an input of zeros stays at rest and gives zeros.
    VIRADAZ_LANES_INLINE void setIdle(int l) {
        low[l] = band[l] = freq[l] = damp[l] = 0.0f;
        takeHigh[l] = takeBand[l] = takeInput[l] = 0;
        takeLow[l] = -1;
    }

    // `f` takes back the state of lane `l`. A filter that is off keeps its
    // own: its lane ran, but only on the side.
    VIRADAZ_LANES_INLINE void put(int l, Filter& f) const {
        if (filterType(f) == FilterType::off) return;
        f.low = low[l];
        f.band = band[l];
    }

    // One sample of the filter's step on the state lo and bd (held by the
    // caller, in registers across a run of samples): the two updates, then
    // the output. Without Off, the caller drops the output of any lane that
    // is off.
    template <bool Off>
    VIRADAZ_LANES_INLINE F step(F x, F& lo, F& bd) const {
        lo = lo + freq * bd;
        F high = (x - bd * damp) - lo;
        bd = bd + freq * high;
        lo = lo + freq * bd;
        high = (x - bd * damp) - lo;
        bd = bd + freq * high;
        const F negativeZero = lanes::splat<F>(-0.0f);
        const F y = (lanes::select(takeHigh, high, negativeZero) +
                     lanes::select(takeBand, bd, negativeZero)) +
                    lanes::select(takeLow, lo, negativeZero);
        if constexpr (Off) return lanes::select(takeInput, x, y);
        return y;
    }
};

}  // namespace viradaz
