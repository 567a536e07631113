#include "engine/strip_lanes.h"

#include <cstring>

#include "effects/boost_eq_lanes.h"
#include "effects/compressor_lanes.h"
#include "engine/patch_layout.h"
#include "units/lanes.h"

namespace viradaz {

namespace {

// Wrapping a slot with this mask works only while the window length is a power of two.
constexpr uint32_t kWindowMask = kCompressorWindow - 1;

// ---- compressors and boosts side by side ---------------------------------------------
//
// Strip k is the lane pair (2k, 2k + 1) of the job's lanes, its left and its
// right side; a group of W lanes holds W / 2 strips. The lanes of a strip
// whose compressor is bypassed, or whose boost is off, run on the side, and
// the selections drop what they computed.

template <int W>
struct StripGroup {
    using I = typename lanes::Vec<W>::I;
    CompressorLanes<W> comp;
    BoostLanes<W> boost;
    I compressing;  // the compressor runs
    I boosting;     // the boost runs
};

// Where each strip's samples are.
struct StripStreams {
    float* buffer[kLaneStrips];         // the strip's stereo buffer
    const float* delayed[kLaneStrips];  // the look-ahead ring's output for the block, stereo
    Compressor* rms[kLaneStrips];       // the compressor whose RMS window the lanes use, or none
};

// The RMS windows' squares of the W samples from sample i of the block on,
// for the strips of a group from `first` on, as the rows of their lanes: the
// squares leaving the windows, and back the ones entering them.
template <int W>
VIRADAZ_LANES_INLINE void loadWindowRows(typename lanes::Vec<W>::F (&row)[W], const StripStreams& s,
                                         uint32_t first, uint32_t i) {
    VIRADAZ_UNROLL
    for (uint32_t c = 0; c < W / 2; ++c) {
        const Compressor* comp = s.rms[first + c];
        if (comp) {
            const uint32_t slot = (static_cast<uint32_t>(comp->windowIndex) + i) & kWindowMask;
            loadWindow<W>(*comp, slot, row[2 * c], row[2 * c + 1]);
        } else {
            row[2 * c] = row[2 * c + 1] = lanes::splat<typename lanes::Vec<W>::F>(0.0f);
        }
    }
    lanes::transpose(row);
}

template <int W>
VIRADAZ_LANES_INLINE void storeWindowRows(typename lanes::Vec<W>::F (&row)[W],
                                          const StripStreams& s, uint32_t first, uint32_t i) {
    lanes::transpose(row);
    VIRADAZ_UNROLL
    for (uint32_t c = 0; c < W / 2; ++c) {
        Compressor* comp = s.rms[first + c];
        if (!comp) continue;
        const uint32_t slot = (static_cast<uint32_t>(comp->windowIndex) + i) & kWindowMask;
        storeWindow<W>(*comp, slot, row[2 * c], row[2 * c + 1]);
    }
}

// G groups from strip `first` on, in one pass over the samples so that their
// chains overlap, in tiles of W samples transposed into W vectors of one
// sample each.
template <int W, int G, Detectors D>
VIRADAZ_LANES_INLINE void runPass(StripGroup<W>* groups, const StripStreams& s, uint32_t first,
                                  uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    constexpr uint32_t kPerGroup = W / 2;
    constexpr bool kRms = D != Detectors::peak;
    StripGroup<W> lane[G];
    for (int g = 0; g < G; ++g) lane[g] = groups[g];
    // A tile of W samples, m of them in the block: whole tiles with m a
    // constant, so that their loops over the samples unroll.
    auto tile = [&](uint32_t i, uint32_t m) __attribute__((always_inline)) {
        F x[G][W], delayed[G][W], old[G][W], out[G][W], squares[G][W];
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            const uint32_t at = first + static_cast<uint32_t>(g) * kPerGroup;
            lanes::splitRows(x[g], s.buffer + at, i);
            lanes::splitRows(delayed[g], s.delayed + at, i);
            if constexpr (kRms) loadWindowRows<W>(old[g], s, at, i);
        }
        VIRADAZ_UNROLL
        for (uint32_t j = 0; j < m; ++j) {
            VIRADAZ_UNROLL
            for (int g = 0; g < G; ++g) {
                StripGroup<W>& l = lane[g];
                const F in = x[g][j];
                // The peak detector reads no square leaving the window.
                const F leaving = kRms ? old[g][j] : lanes::splat<F>(0.0f);
                const F level = l.comp.template level<D>(l.comp.input(in), leaving, squares[g][j]);
                const F compressed =
                    lanes::select(l.compressing, delayed[g][j] * l.comp.smooth(level), in);
                out[g][j] = lanes::select(l.boosting, l.boost.step(compressed), compressed);
            }
        }
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            const uint32_t at = first + static_cast<uint32_t>(g) * kPerGroup;
            for (uint32_t j = m; j < static_cast<uint32_t>(W); ++j) {
                out[g][j] = x[g][j];
                if constexpr (kRms) squares[g][j] = old[g][j];
            }
            lanes::joinRows(out[g], s.buffer + at, i);
            if constexpr (kRms) storeWindowRows<W>(squares[g], s, at, i);
        }
    };
    uint32_t i = 0;
    for (; i + W <= count; i += W) tile(i, W);
    if (i < count) tile(i, count - i);
    for (int g = 0; g < G; ++g) groups[g] = lane[g];
}

// All strips in passes of at most two groups: two groups' chains are
// enough to keep the processor busy, and their state and tiles come near
// to fitting its registers, where more groups would spill to the stack.
template <int W, Detectors D>
VIRADAZ_LANES_INLINE void runPasses(StripGroup<W>* groups, const StripStreams& s, uint32_t strips,
                                    uint32_t count) {
    constexpr uint32_t kPerGroup = W / 2;
    for (uint32_t first = 0; first < strips; first += 2 * kPerGroup) {
        StripGroup<W>* pass = groups + first / kPerGroup;
        if (strips - first <= kPerGroup) {
            runPass<W, 1, D>(pass, s, first, count);
        } else {
            runPass<W, 2, D>(pass, s, first, count);
        }
    }
}

// Every lane of every group filled: the job's strips, whose running compressors first move their
// look-ahead rings over the block, and idle strips on `idle` after them. Returns whether a strip
// uses the RMS detector.
template <int W>
VIRADAZ_LANES_INLINE bool gather(const StripLaneJob& job, uint32_t count, StripGroup<W>* groups,
                                 StripStreams& s, float* idle) {
    bool anyRms = false;
    for (uint32_t k = 0; k < kLaneStrips; ++k) {
        StripGroup<W>& group = groups[k / (W / 2)];
        const int p = static_cast<int>(k % (W / 2));
        Compressor* c = k < job.count ? job.compressor[k] : nullptr;
        const BoostEq* b = k < job.count ? job.boost[k] : nullptr;
        const bool compressing = c != nullptr && !bypassed(*c);
        const bool boosting = b != nullptr && b->enabled != 0;
        s.buffer[k] = k < job.count ? job.buffer[k] : idle;
        s.delayed[k] = idle;
        s.rms[k] = nullptr;
        if (compressing) {
            runLookahead(*c, s.buffer[k], c->levels, count);
            s.delayed[k] = c->levels;
            group.comp.set(p, *c);
            if (rmsDetector(*c)) s.rms[k] = c;
            anyRms = anyRms || rmsDetector(*c);
        } else {
            group.comp.setIdle(p);
        }
        if (boosting) {
            group.boost.set(p, *b);
        } else {
            group.boost.setIdle(p);
        }
        group.compressing[2 * p] = group.compressing[2 * p + 1] = compressing ? -1 : 0;
        group.boosting[2 * p] = group.boosting[2 * p + 1] = boosting ? -1 : 0;
    }
    return anyRms;
}

struct StripKernel {
    static void reference(const StripLaneJob& job, uint32_t count) {
        for (uint32_t k = 0; k < job.count; ++k) {
            render(*job.compressor[k], job.buffer[k], count);
            render(*job.boost[k], job.buffer[k], count);
        }
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(const StripLaneJob& job, uint32_t count) {
        StripGroup<W> groups[2 * kLaneStrips / W];
        StripStreams s;
        alignas(32) float idle[2 * kFrameLength];  // the buffer of the lanes without a strip
        if (job.count < kLaneStrips) std::memset(idle, 0, sizeof idle);
        if (gather<W>(job, count, groups, s, idle)) {
            runPasses<W, Detectors::either>(groups, s, job.count, count);
        } else {
            runPasses<W, Detectors::peak>(groups, s, job.count, count);
        }
        for (uint32_t k = 0; k < job.count; ++k) {
            const StripGroup<W>& group = groups[k / (W / 2)];
            const int p = static_cast<int>(k % (W / 2));
            if (group.compressing[2 * p] != 0) group.comp.put(p, *job.compressor[k], count);
            if (group.boosting[2 * p] != 0) group.boost.put(p, *job.boost[k]);
        }
    }
};

// ---- sends and output, W samples at a time ------------------------------------------

struct OutputKernel {
    static void reference(const ChannelStrip& strip, const float* channel, float* reverbBus,
                          float* delayBus, float* mix, uint32_t count) {
        addOutput(strip, channel, reverbBus, delayBus, mix, count);
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(const ChannelStrip& strip, const float* channel,
                                           float* reverbBus, float* delayBus, float* mix,
                                           uint32_t count) {
        using F = typename lanes::Vec<W>::F;
        const uint32_t whole = count / W * W;
        const float levels[2] = {strip.reverbSend, strip.delaySend};
        float* const buses[2] = {reverbBus, delayBus};
        for (int k = 0; k < 2; ++k) {
            if (levels[k] == 0.0f) continue;
            const F level = lanes::splat<F>(levels[k]);
            float* bus = buses[k];
            for (uint32_t i = 0; i < whole; i += W) {
                F left, right;
                lanes::split(channel + 2 * i, left, right);
                lanes::store(bus + i, lanes::load<F>(bus + i) + (left + right) * level);
            }
            addSend(channel + 2 * whole, levels[k], bus + whole, count - whole);
        }
        const F gains = lanes::splat<F>(strip.gain);
        uint32_t i = 0;
        for (; i + W <= 2 * count; i += W) {
            lanes::store(mix + i, lanes::load<F>(mix + i) + lanes::load<F>(channel + i) * gains);
        }
        for (; i < 2 * count; ++i) mix[i] += channel[i] * strip.gain;
    }
};

}  // namespace

void compressAndBoost(const StripLaneJob& job, uint32_t count, Kernels path) {
    if (job.count == 0) return;
    runKernel<StripKernel>(path, job, count);
}

void renderEffects(ChannelStrip& strip, float* channel, uint32_t count, Kernels path) {
    if (strip.fxOrder == 0) {
        renderStereoFast(strip.distortion, channel, channel, count, path);
        renderInPlaceFast(strip.modDelay, channel, count, path);
    } else {
        renderInPlaceFast(strip.modDelay, channel, count, path);
        renderStereoFast(strip.distortion, channel, channel, count, path);
    }
}

void addOutput(const ChannelStrip& strip, const float* channel, float* reverbBus, float* delayBus,
               float* mix, uint32_t count, Kernels path) {
    runKernel<OutputKernel>(path, strip, channel, reverbBus, delayBus, mix, count);
}

}  // namespace viradaz
