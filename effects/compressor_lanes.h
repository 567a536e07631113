// The compressor's lane form: the detector and the gain stage of several
// compressor sides side by side, lanes 2p and 2p + 1 the left and the right
// side of one compressor, each lane with the operations of the scalar form
// (effects/compressor.cpp) in the same order. A side's detector and gain
// are each one chain from sample to sample; the lanes run the chains of all
// sides at once: the strips' compressors (engine/strip_lanes.cpp) and the
// master's two sides (engine/master_lanes.cpp).
//
// The look-ahead ring is the gain stage's first step; the lanes take its
// output, which does not depend on the gain, from runLookahead (or, one
// sample at a time, from LookaheadLanes) and leave the last step, the delayed
// sample times the gain, to their caller.
#pragma once

#include <cmath>
#include <cstdint>

#include "effects/compressor.h"
#include "units/lanes.h"

namespace viradaz {

// Which detectors a pass computes: the peak follower only, the RMS sum only,
// or both with each lane taking its own.
enum class Detectors { peak, rms, either };

template <int W>
struct CompressorLanes {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;

    F peak, sum, gain;                       // the side's state
    F invThreshold, ratio, attack, release;  // the compressor's coefficients
    I linked;                                // the detector takes the mid signal of both sides
    I rms;                                   // the RMS level, else the peak follower's

    // Lanes 2p and 2p + 1 take the state and coefficients of c's sides. A
    // linked compressor has one detector: both lanes start from it and, fed
    // the same mid signal, stay equal.
    VIRADAZ_LANES_INLINE void set(int p, const Compressor& c) {
        const bool independent = independentSides(c);
        for (int side = 0; side < 2; ++side) {
            const int l = 2 * p + side;
            const bool right = side == 1 && independent;
            peak[l] = right ? c.peakRight : c.peakLeft;
            sum[l] = right ? c.sumRight : c.sumLeft;
            gain[l] = side == 0 ? c.gainLeft : c.gainRight;
            invThreshold[l] = c.invThreshold;
            ratio[l] = c.ratioFactor;
            attack[l] = c.attackCoef;
            release[l] = c.releaseCoef;
            linked[l] = independent ? 0 : -1;
            rms[l] = rmsDetector(c) ? -1 : 0;
        }
    }

    // Lanes 2p and 2p + 1 hold no compressor: zeros, run on the side.
    VIRADAZ_LANES_INLINE void setIdle(int p) {
        for (int l = 2 * p; l < 2 * p + 2; ++l) {
            peak[l] = sum[l] = gain[l] = 0.0f;
            invThreshold[l] = ratio[l] = attack[l] = release[l] = 0.0f;
            linked[l] = rms[l] = 0;
        }
    }

    // c takes back the state of lanes 2p and 2p + 1 after a block of `count`
    // samples: the gains, and the detector it runs (the other ran on the side).
    VIRADAZ_LANES_INLINE void put(int p, Compressor& c, uint32_t count) const {
        const bool independent = independentSides(c);
        const int left = 2 * p, right = 2 * p + 1;
        if (rmsDetector(c)) {
            c.sumLeft = sum[left];
            if (independent) c.sumRight = sum[right];
            const uint32_t mask = static_cast<uint32_t>(kCompressorWindow) - 1u;
            c.windowIndex =
                static_cast<int32_t>((static_cast<uint32_t>(c.windowIndex) + count) & mask);
        } else {
            c.peakLeft = peak[left];
            if (independent) c.peakRight = peak[right];
        }
        c.gainLeft = gain[left];
        c.gainRight = gain[right];
    }

    // The detector's input: the mid signal (left + right) * 0.5 of the lane's
    // pair where linked, the lane's own side otherwise.
    VIRADAZ_LANES_INLINE F input(F x) const {
        const F mid = (lanes::evens(x) + lanes::odds(x)) * lanes::splat<F>(0.5f);
        return lanes::select(linked, mid, x);
    }

    // The detector for input u, the level in units of the threshold. For the
    // RMS sum, `old` is the square leaving the window and `square` gets the
    // one entering it. A sum that rounding took below zero (or that an
    // infinite input made NaN) restarts from zero.
    template <Detectors D>
    VIRADAZ_LANES_INLINE F level(F u, F old, F& square) {
        F v;
        if constexpr (D != Detectors::rms) {
            const F magnitude = lanes::bits<F>(lanes::bits<U>(u) & 0x7FFFFFFFu);
            const F d = peak * lanes::splat<F>(kCompressorPeakDecay);
            peak = lanes::select(magnitude > d, magnitude, d);
            v = peak * invThreshold;
        }
        if constexpr (D != Detectors::peak) {
            const F zero = lanes::splat<F>(0.0f);
            square = u * u;
            F s = (sum - old) + square;
            s = lanes::select(s >= zero, s, zero);
            sum = s;
            const F levelRms =
                (lanes::sqrt(s) * lanes::splat<F>(kCompressorRmsScale)) * invThreshold;
            if constexpr (D == Detectors::rms) {
                v = levelRms;
            } else {
                v = lanes::select(rms, levelRms, v);
            }
        }
        return v;
    }

    // The smoothed gain after a sample of level v. Below the threshold the
    // target is exactly 1, so where every lane is below it the division is
    // left out.
    VIRADAZ_LANES_INLINE F smooth(F v) {
        const F one = lanes::splat<F>(1.0f);
        const I below = v < one;
        F t = one;
        if (lanes::laneBits(below) != (1u << W) - 1u) {
            t = lanes::select(below, one, one / (one + (v - one) * ratio));
        }
        const F k = lanes::select(t < gain, attack, release);
        gain = gain + k * (t - gain);
        return gain;
    }
};

// ---- the RMS window, W samples or one at a time ------------------------------------

// The squares leaving c's window at the W samples from `slot` on, as the rows
// of its two lanes (a linked compressor's one window in both); and the
// squares entering it.
template <int W>
VIRADAZ_LANES_INLINE void loadWindow(const Compressor& c, uint32_t slot,
                                     typename lanes::Vec<W>::F& left,
                                     typename lanes::Vec<W>::F& right) {
    using F = typename lanes::Vec<W>::F;
    constexpr uint32_t kMask = kCompressorWindow - 1;
    const float* window = c.window;
    if (independentSides(c)) {
        if (slot + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::split(window + 2 * slot, left, right);
        } else {
            alignas(32) float l[W], r[W];
            for (int j = 0; j < W; ++j) {
                const uint32_t q = (slot + static_cast<uint32_t>(j)) & kMask;
                l[j] = window[2 * q];
                r[j] = window[2 * q + 1];
            }
            left = lanes::load<F>(l);
            right = lanes::load<F>(r);
        }
    } else {
        if (slot + W <= static_cast<uint32_t>(kCompressorWindow)) {
            left = lanes::load<F>(window + slot);
        } else {
            alignas(32) float l[W];
            for (int j = 0; j < W; ++j) l[j] = window[(slot + static_cast<uint32_t>(j)) & kMask];
            left = lanes::load<F>(l);
        }
        right = left;
    }
}

template <int W>
VIRADAZ_LANES_INLINE void storeWindow(Compressor& c, uint32_t slot, typename lanes::Vec<W>::F left,
                                      typename lanes::Vec<W>::F right) {
    constexpr uint32_t kMask = kCompressorWindow - 1;
    float* window = c.window;
    if (independentSides(c)) {
        if (slot + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::join(window + 2 * slot, left, right);
        } else {
            for (int j = 0; j < W; ++j) {
                const uint32_t q = (slot + static_cast<uint32_t>(j)) & kMask;
                window[2 * q] = left[j];
                window[2 * q + 1] = right[j];
            }
        }
    } else {
        if (slot + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::store(window + slot, left);
        } else {
            for (int j = 0; j < W; ++j) window[(slot + static_cast<uint32_t>(j)) & kMask] = left[j];
        }
    }
}

// One sample's squares leaving the window at `slot`, in lanes 0 (left or
// mid) and 1 (right or mid); and the ones entering it.
template <class F>
VIRADAZ_LANES_INLINE F windowAt(const Compressor& c, uint32_t slot) {
    if (independentSides(c)) return F{c.window[2 * slot], c.window[2 * slot + 1]};
    return lanes::splat<F>(c.window[slot]);
}

template <class F>
VIRADAZ_LANES_INLINE void putWindowAt(Compressor& c, uint32_t slot, F square) {
    if (independentSides(c)) {
        c.window[2 * slot] = square[0];
        c.window[2 * slot + 1] = square[1];
    } else {
        c.window[slot] = square[0];
    }
}

// The look-ahead ring one sample at a time for both sides, lanes 0 (left)
// and 1 (right) of a vector.
template <class F>
struct LookaheadLanes {
    float* ring;
    F outScale, invThreshold;
    int32_t last, index;

    VIRADAZ_LANES_INLINE explicit LookaheadLanes(Compressor& c)
        : ring(c.lookaheadRing),
          outScale(lanes::splat<F>(c.outputScale)),
          invThreshold(lanes::splat<F>(c.invThreshold)),
          last(c.lookaheadLast),
          index(c.lookaheadIndex) {}

    // What leaves the ring times outputScale; x times invThreshold enters it.
    VIRADAZ_LANES_INLINE F step(F x) {
        float* slot = ring + 2 * index;
        const F delayed = F{slot[0], slot[1]} * outScale;
        const F stored = x * invThreshold;
        slot[0] = stored[0];
        slot[1] = stored[1];
        index = index + 1;
        if (index > last) index = 0;
        return delayed;
    }

    VIRADAZ_LANES_INLINE void put(Compressor& c) const { c.lookaheadIndex = index; }
};

}  // namespace viradaz
