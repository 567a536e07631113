// The reverb's lane form: the eight combs side by side and the all-passes
// several samples at a time, each lane with the operations of the scalar
// form (effects/reverb.cpp) in the same order.
#include "effects/reverb.h"
#include "units/lanes.h"

namespace viradaz {

namespace {

// ---- lanes ----------------------------------------------------------------------------
//
// The eight combs, left 1..4 then right 1..4, are the lanes (one vector of
// eight, or two of four): their low-pass states are the only chains from
// sample to sample. Every line is longer than a block, so the slots a block
// reads were written in earlier blocks and the combs' reads and writes go
// through in tiles of W samples, transposed. The all-passes are longer than
// a tile, so they run W samples at a time along the samples.

constexpr int32_t kLineOf[8] = {0, 1, 2, 3, 6, 7, 8, 9};  // comb lane to line

// W floats of a ring from `pos` on, wrapping at `length`, and back.
template <class F>
VIRADAZ_LANES_INLINE F loadRing(const float* line, int32_t pos, int32_t length) {
    constexpr int32_t kWidth = sizeof(F) / sizeof(float);
    if (pos + kWidth <= length) return lanes::load<F>(line + pos);
    F v;
    for (int32_t j = 0; j < kWidth; ++j) v[j] = line[(pos + j) % length];
    return v;
}

template <class F>
VIRADAZ_LANES_INLINE void storeRing(float* line, int32_t pos, int32_t length, F v) {
    constexpr int32_t kWidth = sizeof(F) / sizeof(float);
    if (pos + kWidth <= length) return lanes::store(line + pos, v);
    for (int32_t j = 0; j < kWidth; ++j) line[(pos + j) % length] = v[j];
}

// One all-pass over W samples of `a`.
template <class F>
VIRADAZ_LANES_INLINE F allpass(float* line, int32_t& pos, int32_t length, F gain, F a) {
    constexpr int32_t kWidth = sizeof(F) / sizeof(float);
    const F z = loadRing<F>(line, pos, length);
    const F w = a + gain * z;
    storeRing(line, pos, length, w);
    pos += kWidth;
    if (pos >= length) pos -= length;
    return z - gain * w;
}

// Renders the whole tiles of the block; returns the samples done.
template <int W>
VIRADAZ_LANES_INLINE uint32_t renderLanes(Reverb& r, const float* bus, float* dest,
                                          uint32_t count) {
    using F = typename lanes::Vec<W>::F;
    using I = typename lanes::Vec<W>::I;
    constexpr int G = 8 / W;
    int32_t pos[12];
    for (int32_t k = 0; k < 12; ++k) pos[k] = reverbPosition(r, k);
    float* line[12];
    for (int32_t k = 0; k < 12; ++k) line[k] = r.lines + reverbLineStart(k);
    F q[G], gain[G];
    I plus[G];
    for (int g = 0; g < G; ++g) {
        for (int l = 0; l < W; ++l) {
            const int k = g * W + l;
            q[g][l] = r.lowpassState[k];
            gain[g][l] = r.combGain[k % 4];
            plus[g][l] = k % 2 == 0 ? -1 : 0;  // combs 1 and 3 add the input, 2 and 4 subtract it
        }
    }
    const F damp = lanes::splat<F>(r.dampCoef);
    const F allpassA = lanes::splat<F>(r.allpassGain[0]);
    const F allpassB = lanes::splat<F>(r.allpassGain[1]);
    const float scale = r.inputScale;
    uint32_t i = 0;
    for (; i + W <= count; i += W) {
        F rows[G][W];
        // Unrolled, so that each comb's line, length and position are its own.
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            VIRADAZ_UNROLL
            for (int l = 0; l < W; ++l) {
                const int k = kLineOf[g * W + l];
                rows[g][l] = loadRing<F>(line[k], pos[k], kReverbLengths[k]);
            }
            lanes::transpose(rows[g]);
        }
        VIRADAZ_UNROLL
        for (int j = 0; j < W; ++j) {
            const F x = lanes::splat<F>(bus[i + j] * scale);
            VIRADAZ_UNROLL
            for (int g = 0; g < G; ++g) {
                const F t = gain[g] * rows[g][j];
                const F v = lanes::select(plus[g], t + x, t - x);
                q[g] = q[g] + (v - q[g]) * damp;
                rows[g][j] = q[g];
            }
        }
        // rows[g][l] is now comb g W + l's outputs for the W samples.
        F combs[8];
        VIRADAZ_UNROLL
        for (int g = 0; g < G; ++g) {
            lanes::transpose(rows[g]);
            VIRADAZ_UNROLL
            for (int l = 0; l < W; ++l) {
                const int c = g * W + l;
                const int k = kLineOf[c];
                storeRing(line[k], pos[k], kReverbLengths[k], rows[g][l]);
                pos[k] += W;
                if (pos[k] >= kReverbLengths[k]) pos[k] -= kReverbLengths[k];
                combs[c] = rows[g][l];
            }
        }
        F left = ((combs[0] + combs[1]) + combs[2]) + combs[3];
        left = allpass(line[4], pos[4], kReverbLengths[4], allpassA, left);
        left = allpass(line[5], pos[5], kReverbLengths[5], allpassB, left);
        F right = ((combs[4] + combs[5]) + combs[6]) + combs[7];
        right = allpass(line[10], pos[10], kReverbLengths[10], allpassA, right);
        right = allpass(line[11], pos[11], kReverbLengths[11], allpassB, right);
        F lo, hi;
        lanes::interleave(left, right, lo, hi);
        float* d = dest + 2 * i;
        lanes::store(d, lanes::load<F>(d) + lo);
        lanes::store(d + W, lanes::load<F>(d + W) + hi);
    }
    for (int32_t k = 0; k < 12; ++k) r.positions[k] = pos[k];
    for (int g = 0; g < G; ++g) {
        for (int l = 0; l < W; ++l) r.lowpassState[g * W + l] = q[g][l];
    }
    return i;
}

// The whole tiles of the block on lanes, the rest by the scalar form.
struct ReverbKernel {
    static void reference(Reverb& r, const float* bus, float* dest, uint32_t count) {
        render(r, bus, dest, count);
    }
    template <int W>
    static VIRADAZ_LANES_INLINE void lanes(Reverb& r, const float* bus, float* dest,
                                           uint32_t count) {
        const uint32_t done = renderLanes<W>(r, bus, dest, count);
        if (done < count) render(r, bus + done, dest + 2 * done, count - done);
    }
};

}  // namespace

void renderFast(Reverb& r, const float* bus, float* dest, uint32_t count, Kernels path) {
    runKernel<ReverbKernel>(path, r, bus, dest, count);
}

}  // namespace viradaz
