#include "engine/master_lanes.h"

#include "effects/compressor_lanes.h"
#include "engine/master_filter_lanes.h"

namespace viradaz {

namespace {

// Lane 0 is the left side, lane 1 the right; lanes 2 and 3 run along unused.
// Both widths run these four lanes: the eight-lane path compiles them for
// AVX2, where the lanes' selections are single blend instructions, which
// shortens the gain's chain from sample to sample.
using F = lanes::Vec<4>::F;

template <bool HighCut, bool Compress, Detectors D>
VIRADAZ_LANES_INLINE void run(MasterFilter& lowCut, MasterFilter& highCut, Compressor& c,
                              float* buffer, uint32_t count) {
    MasterFilterLanes<F> filters(lowCut, highCut);
    CompressorLanes<4> comp;
    comp.setIdle(1);
    comp.set(0, c);
    LookaheadLanes<F> ring(c);
    constexpr uint32_t kWindowMask = kCompressorWindow - 1;
    uint32_t wi = static_cast<uint32_t>(c.windowIndex) & kWindowMask;
    for (uint32_t i = 0; i < count; ++i) {
        F y = filters.step<HighCut>(F{buffer[2 * i], buffer[2 * i + 1]});
        if constexpr (Compress) {
            F square, old = {};
            if constexpr (D == Detectors::rms) old = windowAt<F>(c, wi);
            const F level = comp.level<D>(comp.input(y), old, square);
            if constexpr (D == Detectors::rms) {
                putWindowAt(c, wi, square);
                wi = (wi + 1u) & kWindowMask;
            }
            const F delayed = ring.step(y);
            y = delayed * comp.smooth(level);
        }
        buffer[2 * i] = y[0];
        buffer[2 * i + 1] = y[1];
    }
    filters.put<HighCut>(lowCut, highCut);
    if constexpr (Compress) {
        comp.put(0, c, count);
        ring.put(c);
    }
}

template <bool HighCut>
VIRADAZ_LANES_INLINE void runFor(MasterFilter& lowCut, MasterFilter& highCut, Compressor& c,
                                 float* buffer, uint32_t count) {
    if (bypassed(c)) return run<HighCut, false, Detectors::peak>(lowCut, highCut, c, buffer, count);
    if (rmsDetector(c))
        return run<HighCut, true, Detectors::rms>(lowCut, highCut, c, buffer, count);
    run<HighCut, true, Detectors::peak>(lowCut, highCut, c, buffer, count);
}

struct MasterKernel {
    static void reference(MasterFilter& lowCut, MasterFilter& highCut, Compressor& c, float* buffer,
                          uint32_t count) {
        renderMasterFilters(lowCut, highCut, buffer, count);
        render(c, buffer, count);
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(MasterFilter& lowCut, MasterFilter& highCut,
                                           Compressor& c, float* buffer, uint32_t count) {
        // The decision whether the high-cut runs is taken once per block.
        if (highCutRuns(highCut)) return runFor<true>(lowCut, highCut, c, buffer, count);
        runFor<false>(lowCut, highCut, c, buffer, count);
    }
};

}  // namespace

void filterAndCompress(MasterFilter& lowCut, MasterFilter& highCut, Compressor& compressor,
                       float* buffer, uint32_t count, Kernels path) {
    runKernel<MasterKernel>(path, lowCut, highCut, compressor, buffer, count);
}

}  // namespace viradaz
