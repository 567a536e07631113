/*
 * Compresses and bass-boosts up to sixteen stereo strips in place, either strip by strip or with
 * the strips laid out as vector lanes. On the lane paths compressAndBoost copies coefficients and
 * running state from the units into one Slots table, runs the look-ahead rings, and passes the
 * table to runGroups, which cuts the strips into passes of runLanes. Those passes write audio and
 * RMS windows directly but leave the other state in the table, from which it is copied back at the
 * end. The rings must run first, because the lanes overwrite the input they need.
 */
#include "engine/strip_lanes.h"

#include <cstring>
#include <initializer_list>

#include "engine/patch_layout.h"

namespace viradaz {

namespace {

constexpr uint32_t kLanes = 2 * kLaneStrips;  // a left and a right lane per strip
// Wrapping a slot with this mask works only while the window length is a power of two.
constexpr uint32_t kWindowMask = kCompressorWindow - 1;

// ---- the straightforward form ------------------------------------------------------

void compressAndBoostReference(const StripLaneJob& job, uint32_t count) {
    // The boost filters what the compressor has just left in the buffer, so the two calls cannot
    // change places.
    for (uint32_t k = 0; k < job.count; ++k) {
        render(*job.compressor[k], job.buffer[k], count);
        render(*job.boost[k], job.buffer[k], count);
    }
}

// ---- lanes ----------------------------------------------------------------------------

// Lane 2k is strip k's left side, lane 2k + 1 its right side. Masks are all
// ones or all zeros per lane.
struct Slots {
    float peak[kLanes], sum[kLanes], gain[kLanes];
    float invThreshold[kLanes], ratio[kLanes], attack[kLanes], release[kLanes];
    int32_t linked[kLanes];       // the detector takes the mid signal of both sides
    int32_t rms[kLanes];          // the RMS detector, else the peak follower
    int32_t compressing[kLanes];  // the compressor runs, else its lanes only run on the side
    int32_t boosting[kLanes];     // the boost runs, likewise
    float b0[kLanes], b1[kLanes], b2[kLanes], a1[kLanes], a2[kLanes];
    float x1[kLanes], x2[kLanes], y1[kLanes], y2[kLanes];
    float* buffer[kLaneStrips];         // the strip's stereo buffer
    const float* delayed[kLaneStrips];  // the look-ahead ring's output for the block, stereo
    float* window[kLaneStrips];         // the RMS window, or nullptr (peak, or not compressing)
    bool windowPairs[kLaneStrips];      // window of (left, right) pairs, else one mid value
    uint32_t windowIndex[kLaneStrips];  // window slot of the block's first sample
};

// The look-ahead ring of a running compressor over the block: the delayed
// output, scaled, into `delayed`, and the block's input, normalised, into the
// ring, exactly as the gain stage's first step does for each side. Between
// two wraps of the ring index the slots are distinct, so each stretch is a
// plain element-wise loop.
void runLookahead(Compressor& c, const float* in, float* delayed, uint32_t count) {
    const float invT = c.invThreshold;
    const float outScale = c.outputScale;
    const int32_t last = c.lookaheadLast;
    int32_t index = c.lookaheadIndex;
    uint32_t i = 0;
    while (i < count) {
        // A stretch ends at slot `last` or at the end of the block. With last = 99, index = 90 and
        // count = 256 the stretches are 10, 100, 100 and 46 samples, and the index ends at 46. An
        // index already beyond `last` handles one sample in its slot and then wraps to 0.
        uint32_t run = index <= last ? static_cast<uint32_t>(last + 1 - index) : 1u;
        if (run > count - i) run = count - i;
        float* ring = c.lookaheadRing + 2 * index;
        const float* x = in + 2 * i;
        float* y = delayed + 2 * i;
        for (uint32_t k = 0; k < 2 * run; ++k) {
            // The old value must be read before the new input replaces it: the slot was last
            // filled one trip round the ring ago, last + 1 samples in steady running, and that
            // distance is the delay.
            y[k] = ring[k] * outScale;
            ring[k] = x[k] * invT;
        }
        i += run;
        index += static_cast<int32_t>(run);
        if (index > last) index = 0;
    }
    // The next block continues from this slot; the ring itself was updated in place.
    c.lookaheadIndex = index;
}

// The RMS window's old squares for W samples from slot p on, as the rows of
// a strip's two lanes.
template <int W>
VIRADAZ_LANES_INLINE void loadWindow(const Slots& s, uint32_t strip, uint32_t p,
                                     typename lanes::Vec<W>::F& left,
                                     typename lanes::Vec<W>::F& right) {
    using F = typename lanes::Vec<W>::F;
    const float* window = s.window[strip];
    if (s.windowPairs[strip]) {
        // Away from the end of the window the W slots are contiguous and load as vectors.
        // Otherwise each slot is wrapped on its own: for W = 8 and p three slots before the end, j
        // = 0..2 read the last three slots and j = 3..7 read slots 0..4.
        if (p + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::split(window + 2 * p, left, right);
        } else {
            for (int j = 0; j < W; ++j) {
                const uint32_t q = (p + static_cast<uint32_t>(j)) & kWindowMask;
                left[j] = window[2 * q];
                right[j] = window[2 * q + 1];
            }
        }
    } else {
        if (p + W <= static_cast<uint32_t>(kCompressorWindow)) {
            left = lanes::load<F>(window + p);
        } else {
            for (int j = 0; j < W; ++j)
                left[j] = window[(p + static_cast<uint32_t>(j)) & kWindowMask];
        }
        // A linked strip keeps one square per sample, and both of its lanes run the same detector
        // on it.
        right = left;
    }
}

// Mirror of loadWindow, with the same slot order and wrapping. For a window of single values
// `right` is dropped: linked lanes start from the same sum and square the same mid signal, so both
// rows are equal.
template <int W>
VIRADAZ_LANES_INLINE void storeWindow(const Slots& s, uint32_t strip, uint32_t p,
                                      typename lanes::Vec<W>::F left,
                                      typename lanes::Vec<W>::F right) {
    float* window = s.window[strip];
    if (s.windowPairs[strip]) {
        if (p + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::join(window + 2 * p, left, right);
        } else {
            for (int j = 0; j < W; ++j) {
                const uint32_t q = (p + static_cast<uint32_t>(j)) & kWindowMask;
                window[2 * q] = left[j];
                window[2 * q + 1] = right[j];
            }
        }
    } else {
        if (p + W <= static_cast<uint32_t>(kCompressorWindow)) {
            lanes::store(window + p, left);
        } else {
            for (int j = 0; j < W; ++j)
                window[(p + static_cast<uint32_t>(j)) & kWindowMask] = left[j];
        }
    }
}

// One group's state and coefficients as vectors, loaded from Slots before the sample loop and held
// in locals through it. Only the members that change are stored back afterwards.
template <class F, class I>
struct Lane {
    F peak, sum, gain, invThreshold, ratio, attack, release;
    I linked, rms, compressing, boosting;
    F b0, b1, b2, a1, a2, x1, x2, y1, y2;
};

// G groups of W lanes (W / 2 strips each), in one pass over the samples so
// that their chains overlap, in tiles of W samples transposed into W vectors
// of one sample each.
template <int W, int G, bool Rms>
VIRADAZ_LANES_INLINE void runLanes(Slots& s, uint32_t firstStrip, uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    using U = typename lanes::Vec<W>::U;
    constexpr uint32_t kStripsPerGroup = W / 2;
    Lane<F, I> lane[G];
    for (int g = 0; g < G; ++g) {
        // First lane of group g in the table. With W = 8 and firstStrip = 0, group 1 starts at
        // lane 8, the left side of strip 4.
        const uint32_t at = 2 * firstStrip + static_cast<uint32_t>(g * W);
        Lane<F, I>& l = lane[g];
        l.peak = lanes::load<F>(s.peak + at);
        l.sum = lanes::load<F>(s.sum + at);
        l.gain = lanes::load<F>(s.gain + at);
        l.invThreshold = lanes::load<F>(s.invThreshold + at);
        l.ratio = lanes::load<F>(s.ratio + at);
        l.attack = lanes::load<F>(s.attack + at);
        l.release = lanes::load<F>(s.release + at);
        l.linked = lanes::load<I>(s.linked + at);
        l.rms = lanes::load<I>(s.rms + at);
        l.compressing = lanes::load<I>(s.compressing + at);
        l.boosting = lanes::load<I>(s.boosting + at);
        l.b0 = lanes::load<F>(s.b0 + at);
        l.b1 = lanes::load<F>(s.b1 + at);
        l.b2 = lanes::load<F>(s.b2 + at);
        l.a1 = lanes::load<F>(s.a1 + at);
        l.a2 = lanes::load<F>(s.a2 + at);
        l.x1 = lanes::load<F>(s.x1 + at);
        l.x2 = lanes::load<F>(s.x2 + at);
        l.y1 = lanes::load<F>(s.y1 + at);
        l.y2 = lanes::load<F>(s.y2 + at);
    }
    const F half = lanes::splat<F>(0.5f), one = lanes::splat<F>(1.0f);
    const F zero = lanes::splat<F>(0.0f), decay = lanes::splat<F>(kCompressorPeakDecay);
    const F rmsScale = lanes::splat<F>(kCompressorRmsScale);
    const U absMask = lanes::splat<U>(0x7FFFFFFFu);
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        // Each row first holds W samples of one lane. After the transpose a row holds one sample
        // of W lanes, which is the form the recursive chains need, since a sample depends on the
        // one before it.
        F x[G][W], delayed[G][W], old[G][W];
        for (int g = 0; g < G; ++g) {
            for (uint32_t c = 0; c < kStripsPerGroup; ++c) {
                const uint32_t strip = firstStrip + static_cast<uint32_t>(g) * kStripsPerGroup + c;
                // Loads W pairs even when fewer than W samples remain, so the read can run past
                // `count` up to the next multiple of W.
                lanes::split(s.buffer[strip] + 2 * i, x[g][2 * c], x[g][2 * c + 1]);
                lanes::split(s.delayed[strip] + 2 * i, delayed[g][2 * c], delayed[g][2 * c + 1]);
                if (Rms && s.window[strip]) {
                    loadWindow<W>(s, strip, (s.windowIndex[strip] + i) & kWindowMask, old[g][2 * c],
                                  old[g][2 * c + 1]);
                } else {
                    // Lanes without a window subtract nothing. Their sum merely grows on the side;
                    // the level select ignores it and it is not copied back to the compressor.
                    old[g][2 * c] = old[g][2 * c + 1] = zero;
                }
            }
            lanes::transpose(x[g]);
            lanes::transpose(delayed[g]);
            if constexpr (Rms) lanes::transpose(old[g]);
        }
        F out[G][W], squares[G][W];
        for (uint32_t j = 0; j < m; ++j) {
            for (int g = 0; g < G; ++g) {
                Lane<F, I>& l = lane[g];
                const F in = x[g][j];
                // Detector: the peak follower and the RMS sum, of the mid
                // signal or of the lane's own side.
                const F mid = (lanes::evens(in) + lanes::odds(in)) * half;
                const F u = lanes::select(l.linked, mid, in);
                const F magnitude = lanes::bits<F>(lanes::bits<U>(u) & absMask);
                // The peak jumps up to a larger magnitude at once and otherwise falls by the fixed
                // decay factor per sample.
                const F d = l.peak * decay;
                l.peak = lanes::select(magnitude > d, magnitude, d);
                F v = l.peak * l.invThreshold;
                if constexpr (Rms) {
                    const F square = u * u;
                    // The oldest square leaves before the new one enters. Float addition is not
                    // associative, so regrouping would change the result bits. Rounding can push
                    // the running sum slightly below zero, which the next line clamps so that the
                    // square root stays defined.
                    F sum = (l.sum - old[g][j]) + square;
                    sum = lanes::select(sum >= zero, sum, zero);
                    l.sum = sum;
                    squares[g][j] = square;
                    const F levelRms = (lanes::sqrt(sum) * rmsScale) * l.invThreshold;
                    v = lanes::select(l.rms, levelRms, v);
                }
                // Gain stage.
                const F t = lanes::select(v < one, one, one / (one + (v - one) * l.ratio));
                // A target below the current gain means more reduction, so the attack coefficient
                // applies; otherwise the release does. From gain 1 towards 0.5 with k = 0.1, one
                // step gives 0.95.
                const F k = lanes::select(t < l.gain, l.attack, l.release);
                l.gain = l.gain + k * (t - l.gain);
                // The gain follows the current input but multiplies the delayed signal, so it
                // begins to fall before a loud sample leaves the ring. Bypassed lanes pass their
                // input through.
                const F compressed = lanes::select(l.compressing, delayed[g][j] * l.gain, in);
                // Boost.
                const F y =
                    l.b0 * compressed + ((l.b1 * l.x1 - l.a1 * l.y1) + (l.b2 * l.x2 - l.a2 * l.y2));
                // The histories shift oldest first; setting x1 or y1 earlier would lose the value
                // that x2 or y2 must take.
                l.x2 = l.x1;
                l.x1 = compressed;
                l.y2 = l.y1;
                l.y1 = y;
                out[g][j] = lanes::select(l.boosting, y, compressed);
            }
        }
        for (int g = 0; g < G; ++g) {
            // A short last tile is still stored whole. Past the block, the rows take back the
            // samples and squares that were loaded, so the stores leave those places unchanged.
            // With count = 250 and W = 8 the last tile starts at 248 with m = 2, and rows 2..7 are
            // restored.
            for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) {
                out[g][j] = x[g][j];
                if constexpr (Rms) squares[g][j] = old[g][j];
            }
            lanes::transpose(out[g]);
            if constexpr (Rms) lanes::transpose(squares[g]);
            for (uint32_t c = 0; c < kStripsPerGroup; ++c) {
                const uint32_t strip = firstStrip + static_cast<uint32_t>(g) * kStripsPerGroup + c;
                lanes::join(s.buffer[strip] + 2 * i, out[g][2 * c], out[g][2 * c + 1]);
                if (Rms && s.window[strip]) {
                    storeWindow<W>(s, strip, (s.windowIndex[strip] + i) & kWindowMask,
                                   squares[g][2 * c], squares[g][2 * c + 1]);
                }
            }
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    // The table now holds the state after the last sample of the block, ready for the copy back to
    // the units.
    for (int g = 0; g < G; ++g) {
        const uint32_t at = 2 * firstStrip + static_cast<uint32_t>(g * W);
        const Lane<F, I>& l = lane[g];
        lanes::store(s.peak + at, l.peak);
        lanes::store(s.sum + at, l.sum);
        lanes::store(s.gain + at, l.gain);
        lanes::store(s.x1 + at, l.x1);
        lanes::store(s.x2 + at, l.x2);
        lanes::store(s.y1 + at, l.y1);
        lanes::store(s.y2 + at, l.y2);
    }
}

// All strips in passes of at most four groups (three run as four, the
// fourth idle); the RMS detector only where a strip uses it.
template <int W, bool Rms>
VIRADAZ_LANES_INLINE void runGroups(Slots& s, uint32_t strips, uint32_t count) {
    constexpr uint32_t kStripsPerGroup = W / 2;
    uint32_t first = 0;
    while (first < strips) {
        // Rounded up, so a partly filled group counts. With W = 8, nine strips give (9 + 3) / 4 =
        // 3 groups, which run as four.
        const uint32_t groups = (strips - first + kStripsPerGroup - 1) / kStripsPerGroup;
        if (groups == 1) {
            runLanes<W, 1, Rms>(s, first, count);
        } else if (groups == 2) {
            runLanes<W, 2, Rms>(s, first, count);
        } else {
            runLanes<W, 4, Rms>(s, first, count);
        }
        // Advancing by four groups is right after a smaller pass too: one or two groups were all
        // that remained, so the loop ends.
        first += 4 * kStripsPerGroup;
    }
}

template <int W>
VIRADAZ_LANES_INLINE void runGroups(Slots& s, uint32_t strips, uint32_t count) {
    bool rms = false;
    // A single RMS strip selects the RMS variant for the whole job; peak strips then choose their
    // own level by mask. With no window at all, the square roots and window transfers are compiled
    // out.
    for (uint32_t k = 0; k < strips; ++k) rms = rms || s.window[k] != nullptr;
    if (rms) return runGroups<W, true>(s, strips, count);
    runGroups<W, false>(s, strips, count);
}

void runWide4(Slots& s, uint32_t strips, uint32_t count) {
    runGroups<4>(s, strips, count);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void runWide8(Slots& s, uint32_t strips, uint32_t count) {
    runGroups<8>(s, strips, count);
}
#endif

}  // namespace

// Gathers the units into lanes, runs them, and copies the state back. A path other than the two
// wide ones takes the strip-by-strip form, and wide8 runs as wide4 where the build lacks it.
// job.count must not exceed kLaneStrips, the size of the tables.
void compressAndBoost(const StripLaneJob& job, uint32_t count, KernelPath path) {
    if (job.count == 0) return;
    if (path != KernelPath::wide4 && path != KernelPath::wide8) {
        compressAndBoostReference(job, count);
        return;
    }
    alignas(32) Slots s;
    alignas(32) float idle[2 * kFrameLength];  // buffer of the lanes without a strip
    // Unused lanes read and write this one buffer. They neither compress nor boost, so they store
    // the zeros they loaded and it stays silent.
    if (job.count < kLaneStrips) std::memset(idle, 0, sizeof idle);
    // Every slot is filled: a pass of three groups runs as four.
    for (uint32_t k = 0; k < kLaneStrips; ++k) {
        const uint32_t left = 2 * k, right = 2 * k + 1;
        Compressor* c = k < job.count ? job.compressor[k] : nullptr;
        BoostEq* b = k < job.count ? job.boost[k] : nullptr;
        // Bit 4 of modeBits bypasses the compressor; below, bit 2 gives each side its own detector
        // and bit 1 selects RMS over peak.
        const bool compressing = c != nullptr && (c->modeBits & 4) == 0;
        const bool boosting = b != nullptr && b->enabled != 0;
        s.buffer[k] = k < job.count ? job.buffer[k] : idle;
        // Lanes that do not compress still load a delayed row, so the pointer must lead to a full
        // block; the select on `compressing` drops the values.
        s.delayed[k] = idle;
        s.window[k] = nullptr;
        s.windowPairs[k] = false;
        s.windowIndex[k] = 0;
        for (const uint32_t l : {left, right}) {
            s.peak[l] = s.sum[l] = s.gain[l] = 0.0f;
            s.invThreshold[l] = s.ratio[l] = s.attack[l] = s.release[l] = 0.0f;
            s.linked[l] = s.rms[l] = 0;
            // -1 sets all 32 bits, which makes the integer a full select mask.
            s.compressing[l] = compressing ? -1 : 0;
            s.boosting[l] = boosting ? -1 : 0;
            s.b0[l] = s.b1[l] = s.b2[l] = s.a1[l] = s.a2[l] = 0.0f;
        }
        if (compressing) {
            const bool independent = (c->modeBits & 2) != 0;
            const bool rms = (c->modeBits & 1) != 0;
            // Must come before the lanes run, while the buffer still holds the unprocessed input.
            runLookahead(*c, s.buffer[k], c->levels, count);
            s.delayed[k] = c->levels;
            s.peak[left] = c->peakLeft;
            // Linked sides both start from the left state and stay equal, which lets one window
            // value and one stored state serve the pair. The gains below are loaded per side in
            // either mode.
            s.peak[right] = independent ? c->peakRight : c->peakLeft;
            s.sum[left] = c->sumLeft;
            s.sum[right] = independent ? c->sumRight : c->sumLeft;
            s.gain[left] = c->gainLeft;
            s.gain[right] = c->gainRight;
            for (const uint32_t l : {left, right}) {
                s.invThreshold[l] = c->invThreshold;
                s.ratio[l] = c->ratioFactor;
                s.attack[l] = c->attackCoef;
                s.release[l] = c->releaseCoef;
                s.linked[l] = independent ? 0 : -1;
                s.rms[l] = rms ? -1 : 0;
            }
            if (rms) {
                s.window[k] = c->window;
                s.windowPairs[k] = independent;
                s.windowIndex[k] = static_cast<uint32_t>(c->windowIndex) & kWindowMask;
            }
        }
        if (boosting) {
            for (const uint32_t l : {left, right}) {
                s.b0[l] = b->b0;
                s.b1[l] = b->b1;
                s.b2[l] = b->b2;
                s.a1[l] = b->a1;
                s.a2[l] = b->a2;
            }
            s.x1[left] = b->x1Left;
            s.x2[left] = b->x2Left;
            s.y1[left] = b->y1Left;
            s.y2[left] = b->y2Left;
            s.x1[right] = b->x1Right;
            s.x2[right] = b->x2Right;
            s.y1[right] = b->y1Right;
            s.y2[right] = b->y2Right;
        } else {
            // Slots has no initialiser, so lanes without a boost need their history set here.
            s.x1[left] = s.x2[left] = s.y1[left] = s.y2[left] = 0.0f;
            s.x1[right] = s.x2[right] = s.y1[right] = s.y2[right] = 0.0f;
        }
    }
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) {
        runWide8(s, job.count, count);
    } else {
        runWide4(s, job.count, count);
    }
#else
    runWide4(s, job.count, count);
#endif
    for (uint32_t k = 0; k < job.count; ++k) {
        const uint32_t left = 2 * k, right = 2 * k + 1;
        if (s.compressing[left] != 0) {
            Compressor& c = *job.compressor[k];
            const bool independent = (c.modeBits & 2) != 0;
            // Only the detector in use is copied back. In an RMS strip the peak follower also ran,
            // but its result is dropped and the unit keeps its earlier peak. The right-hand state
            // is left alone while the sides are linked.
            if (c.modeBits & 1) {
                c.sumLeft = s.sum[left];
                if (independent) c.sumRight = s.sum[right];
                // Advances by the samples of the block, not by whole tiles. The window needs no
                // copy, since the lanes wrote the squares straight into it.
                c.windowIndex = static_cast<int32_t>((s.windowIndex[k] + count) & kWindowMask);
            } else {
                c.peakLeft = s.peak[left];
                if (independent) c.peakRight = s.peak[right];
            }
            c.gainLeft = s.gain[left];
            c.gainRight = s.gain[right];
        }
        // A boost that is off keeps its filter history untouched, because its lanes ran on zeros
        // instead.
        if (s.boosting[left] != 0) {
            BoostEq& b = *job.boost[k];
            b.x1Left = s.x1[left];
            b.x2Left = s.x2[left];
            b.y1Left = s.y1[left];
            b.y2Left = s.y2[left];
            b.x1Right = s.x1[right];
            b.x2Right = s.x2[right];
            b.y1Right = s.y1[right];
            b.y2Right = s.y2[right];
        }
    }
}

}  // namespace viradaz
