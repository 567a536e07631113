/*
 * Filters and compresses a stereo block in a single loop, holding left and right in two lanes of a
 * vector. filterAndCompress picks a variant once per block, and run loads the units' state into
 * vectors, carries it from sample to sample and writes it back at the end. Because the state lives
 * in the same structs the scalar renders use, blocks may switch between paths.
 */
#include "engine/master_lanes.h"

#include <bit>

#include "effects/compressor.h"
#include "engine/synth_engine.h"

namespace viradaz {

namespace {

// Wrapping by mask relies on kCompressorWindow being a power of two.
constexpr uint32_t kWindowMask = kCompressorWindow - 1;

using F = lanes::Vec<4>::F;
using I = lanes::Vec<4>::I;
using U = lanes::Vec<4>::U;

// Lane 0 is the left side, lane 1 the right; lanes 2 and 3 run along unused.
template <bool HighCut, bool Compress>
VIRADAZ_LANES_INLINE void run(MasterFilter& lowCut, MasterFilter& highCut, Compressor& c,
                              float* buffer, uint32_t count) {
    F low = {lowCut.stateLeft, lowCut.stateRight, 0.0f, 0.0f};
    F high = {highCut.stateLeft, highCut.stateRight, 0.0f, 0.0f};
    const F lowCoef = lanes::splat<F>(lowCut.coef), highCoef = lanes::splat<F>(highCut.coef);
    // Bit 1 of modeBits gives each side its own detector, and bit 0 picks RMS over peak detection.
    const bool independent = (c.modeBits & 2) != 0;
    const bool rms = (c.modeBits & 1) != 0;
    // All bits set in a lane make the select below take the mid signal; zero keeps the side's own.
    const I linked = lanes::splat<I>(independent ? 0 : -1);
    // In linked mode both lanes start from the left state and see the same input, so they stay
    // equal and lane 0 alone stands for the detector.
    F peak = {c.peakLeft, independent ? c.peakRight : c.peakLeft, 0.0f, 0.0f};
    F sum = {c.sumLeft, independent ? c.sumRight : c.sumLeft, 0.0f, 0.0f};
    F gain = {c.gainLeft, c.gainRight, 0.0f, 0.0f};
    const F invThreshold = lanes::splat<F>(c.invThreshold), ratio = lanes::splat<F>(c.ratioFactor);
    const F attack = lanes::splat<F>(c.attackCoef), release = lanes::splat<F>(c.releaseCoef);
    const F outScale = lanes::splat<F>(c.outputScale);
    const F half = lanes::splat<F>(0.5f), one = lanes::splat<F>(1.0f), zero = lanes::splat<F>(0.0f);
    const F decay = lanes::splat<F>(kCompressorPeakDecay);
    const F rmsScale = lanes::splat<F>(kCompressorRmsScale);
    const U absMask = lanes::splat<U>(0x7FFFFFFFu);
    const int32_t last = c.lookaheadLast;
    int32_t index = c.lookaheadIndex;
    uint32_t wi = static_cast<uint32_t>(c.windowIndex) & kWindowMask;
    for (uint32_t i = 0; i < count; ++i) {
        const F x = {buffer[2 * i], buffer[2 * i + 1], 0.0f, 0.0f};
        // Low-cut, then high-cut.
        const F d = x - low;
        // The output d was taken against the state before this update. With low 0.2, input 1.0 and
        // coefficient 0.5, d is 0.8 and low becomes 0.6.
        low = low + d * lowCoef;
        F y = d;
        if constexpr (HighCut) {
            high = high + (d - high) * highCoef;
            y = high;
        }
        if constexpr (Compress) {
            // Detector.
            const F mid = (lanes::evens(y) + lanes::odds(y)) * half;
            const F u = lanes::select(linked, mid, y);
            F level;
            if (rms) {
                const F square = u * u;
                F old;
                if (independent) {
                    // Independent mode keeps left and right squares interleaved in the window;
                    // linked mode packs one square per entry.
                    old = F{c.window[2 * wi], c.window[2 * wi + 1], 0.0f, 0.0f};
                } else {
                    old = lanes::splat<F>(c.window[wi]);
                }
                F s = (sum - old) + square;
                // Rounding in the running sum can push it slightly below zero, where the square
                // root would give NaN, so it is held at zero.
                sum = lanes::select(s >= zero, s, zero);
                if (independent) {
                    c.window[2 * wi] = square[0];
                    c.window[2 * wi + 1] = square[1];
                } else {
                    c.window[wi] = square[0];
                }
                wi = (wi + 1u) & kWindowMask;
                level = (lanes::sqrt(sum) * rmsScale) * invThreshold;
            } else {
                // Clearing the sign bit gives the absolute value.
                const F magnitude = lanes::bits<F>(lanes::bits<U>(u) & absMask);
                const F decayed = peak * decay;
                // The peak jumps up at once to a louder sample and otherwise falls by a constant
                // factor per sample.
                peak = lanes::select(magnitude > decayed, magnitude, decayed);
                level = peak * invThreshold;
            }
            // Look-ahead ring.
            float* slot = c.lookaheadRing + 2 * index;
            // The slot is read before it is overwritten, so a sample comes out last + 1 steps
            // after it went in; even last = 0 delays by one sample.
            const F delayed = F{slot[0], slot[1], 0.0f, 0.0f} * outScale;
            const F stored = y * invThreshold;
            slot[0] = stored[0];
            slot[1] = stored[1];
            index = index + 1;
            // Testing with > rather than equality also brings the index back when last has become
            // smaller than it.
            if (index > last) index = 0;
            // Gain.
            const F t = lanes::select(level < one, one, one / (one + (level - one) * ratio));
            // A target below the current gain means more reduction, hence the attack rate. For
            // level 3 and ratio 0.5 the target is 1 / (1 + 2 * 0.5) = 0.5; up to level 1 it is 1.
            const F k = lanes::select(t < gain, attack, release);
            gain = gain + k * (t - gain);
            y = delayed * gain;
        }
        buffer[2 * i] = y[0];
        buffer[2 * i + 1] = y[1];
    }
    lowCut.stateLeft = low[0];
    lowCut.stateRight = low[1];
    if constexpr (HighCut) {
        highCut.stateLeft = high[0];
        highCut.stateRight = high[1];
    }
    if constexpr (Compress) {
        // Just the state of the detector that ran is stored; the other one's, and the right side's
        // in linked mode, keep their old values.
        if (rms) {
            c.sumLeft = sum[0];
            if (independent) c.sumRight = sum[1];
            c.windowIndex = static_cast<int32_t>(wi);
        } else {
            c.peakLeft = peak[0];
            if (independent) c.peakRight = peak[1];
        }
        c.gainLeft = gain[0];
        c.gainRight = gain[1];
        c.lookaheadIndex = index;
    }
}

// The same code in AVX2 encoding, where the lanes' selections are single
// blend instructions, which shortens the gain's chain from sample to sample.
#if VIRADAZ_HAVE_WIDE8
template <bool HighCut, bool Compress>
VIRADAZ_WIDE8_TARGET void runWide8(MasterFilter& lowCut, MasterFilter& highCut, Compressor& c,
                                   float* buffer, uint32_t count) {
    run<HighCut, Compress>(lowCut, highCut, c, buffer, count);
}
#endif

// When the wide8 build is absent, a wide8 request runs the plain four-lane code.
template <bool HighCut, bool Compress>
VIRADAZ_LANES_INLINE void runOn(KernelPath path, MasterFilter& lowCut, MasterFilter& highCut,
                                Compressor& c, float* buffer, uint32_t count) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8)
        return runWide8<HighCut, Compress>(lowCut, highCut, c, buffer, count);
#else
    (void)path;
#endif
    run<HighCut, Compress>(lowCut, highCut, c, buffer, count);
}

}  // namespace

void filterAndCompress(MasterFilter& lowCut, MasterFilter& highCut, Compressor& compressor,
                       float* buffer, uint32_t count, KernelPath path) {
    // Other paths use the units' own renders one after the other, filters first.
    if (path != KernelPath::wide4 && path != KernelPath::wide8) {
        renderMasterFilters(lowCut, highCut, buffer, count);
        render(compressor, buffer, count);
        return;
    }
    // The decision whether the high-cut runs is taken once per block.
    const bool highCutRuns = std::bit_cast<uint32_t>(highCut.coef) != std::bit_cast<uint32_t>(1.0f);
    // Bit 2 of modeBits bypasses the compressor, which leaves its ring, window and gain as they
    // were.
    const bool compress = (compressor.modeBits & 4) == 0;
    // Fixing both choices as template arguments keeps their tests out of the sample loop. A
    // high-cut coefficient of exactly 1.0 would make the filter follow its input, so that stage is
    // left out and its state stays put.
    if (highCutRuns) {
        if (compress) return runOn<true, true>(path, lowCut, highCut, compressor, buffer, count);
        return runOn<true, false>(path, lowCut, highCut, compressor, buffer, count);
    }
    if (compress) return runOn<false, true>(path, lowCut, highCut, compressor, buffer, count);
    runOn<false, false>(path, lowCut, highCut, compressor, buffer, count);
}

}  // namespace viradaz
