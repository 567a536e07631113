#include "effects/reverb.h"

#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kCombBase[4] = {0.9663846f, 0.9581864f, 0.9537839f, 0.95093316f};
constexpr float kAllpassBase[2] = {0.9942601f, 0.9980447f};

// Start of each line within Reverb::lines.
constexpr int32_t lineStart(int32_t line) {
    int32_t start = 0;
    for (int32_t i = 0; i < line; ++i) start += kReverbLengths[i];
    return start;
}

// One side: four combs and two all-passes. First is the index of the
// side's first line (0 left, 6 right), `state` its four low-pass states.
template <int32_t First>
void renderSide(Reverb& r, const float* bus, float* dest, uint32_t count, float* state) {
    float* const c1 = r.lines + lineStart(First);
    float* const c2 = r.lines + lineStart(First + 1);
    float* const c3 = r.lines + lineStart(First + 2);
    float* const c4 = r.lines + lineStart(First + 3);
    float* const p1 = r.lines + lineStart(First + 4);
    float* const p2 = r.lines + lineStart(First + 5);
    constexpr int32_t n1 = kReverbLengths[First], n2 = kReverbLengths[First + 1];
    constexpr int32_t n3 = kReverbLengths[First + 2], n4 = kReverbLengths[First + 3];
    constexpr int32_t m1 = kReverbLengths[First + 4], m2 = kReverbLengths[First + 5];
    int32_t* const pos = r.positions + First;
    // A position outside its ring (never the case after init) restarts at 0.
    auto valid = [](int32_t p, int32_t n) { return p >= 0 && p < n ? p : 0; };
    int32_t i1 = valid(pos[0], n1), i2 = valid(pos[1], n2);
    int32_t i3 = valid(pos[2], n3), i4 = valid(pos[3], n4);
    int32_t j1 = valid(pos[4], m1), j2 = valid(pos[5], m2);
    const float g1 = r.combGain[0], g2 = r.combGain[1], g3 = r.combGain[2], g4 = r.combGain[3];
    const float ga = r.allpassGain[0], gb = r.allpassGain[1];
    const float scale = r.inputScale;
    const float damp = r.dampCoef;
    float q1 = state[0], q2 = state[1], q3 = state[2], q4 = state[3];

    for (uint32_t i = 0; i < count; ++i) {
        const float x = bus[i] * scale;

        q1 = q1 + ((g1 * c1[i1] + x) - q1) * damp;
        c1[i1] = q1;
        if (++i1 == n1) i1 = 0;
        q2 = q2 + ((g2 * c2[i2] - x) - q2) * damp;
        c2[i2] = q2;
        if (++i2 == n2) i2 = 0;
        q3 = q3 + ((g3 * c3[i3] + x) - q3) * damp;
        c3[i3] = q3;
        if (++i3 == n3) i3 = 0;
        q4 = q4 + ((g4 * c4[i4] - x) - q4) * damp;
        c4[i4] = q4;
        if (++i4 == n4) i4 = 0;

        float a = ((q1 + q2) + q3) + q4;

        float z = p1[j1];
        float w = a + ga * z;
        p1[j1] = w;
        if (++j1 == m1) j1 = 0;
        a = z - ga * w;

        z = p2[j2];
        w = a + gb * z;
        p2[j2] = w;
        if (++j2 == m2) j2 = 0;
        a = z - gb * w;

        dest[2 * i] += a;
    }

    pos[0] = i1;
    pos[1] = i2;
    pos[2] = i3;
    pos[3] = i4;
    pos[4] = j1;
    pos[5] = j2;
    state[0] = q1;
    state[1] = q2;
    state[2] = q3;
    state[3] = q4;
}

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
    for (int32_t k = 0; k < 12; ++k) {
        pos[k] = r.positions[k] >= 0 && r.positions[k] < kReverbLengths[k] ? r.positions[k] : 0;
    }
    float* line[12];
    for (int32_t k = 0; k < 12; ++k) line[k] = r.lines + lineStart(k);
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
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
            for (int l = 0; l < W; ++l) {
                const int k = kLineOf[g * W + l];
                rows[g][l] = loadRing<F>(line[k], pos[k], kReverbLengths[k]);
            }
            lanes::transpose(rows[g]);
        }
        for (int j = 0; j < W; ++j) {
            const F x = lanes::splat<F>(bus[i + j] * scale);
            for (int g = 0; g < G; ++g) {
                const F t = gain[g] * rows[g][j];
                const F v = lanes::select(plus[g], t + x, t - x);
                q[g] = q[g] + (v - q[g]) * damp;
                rows[g][j] = q[g];
            }
        }
        // rows[g][l] is now comb g W + l's outputs for the W samples.
        F combs[8];
        for (int g = 0; g < G; ++g) {
            lanes::transpose(rows[g]);
#pragma GCC unroll 8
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

void renderWide4(Reverb& r, const float* bus, float* dest, uint32_t count) {
    const uint32_t done = renderLanes<4>(r, bus, dest, count);
    if (done < count) render(r, bus + done, dest + 2 * done, count - done);
}

#if VIRADAZ_HAVE_WIDE8
VIRADAZ_WIDE8_TARGET void renderWide8(Reverb& r, const float* bus, float* dest, uint32_t count) {
    const uint32_t done = renderLanes<8>(r, bus, dest, count);
    if (done < count) render(r, bus + done, dest + 2 * done, count - done);
}
#endif

}  // namespace

void init(Reverb& r) {
    std::memset(&r, 0, sizeof r);
}

void setParams(Reverb& r, const float* params) {
    const float q = 64.0f / (params[0] + 1.0f);
    const float e = q * q;
    for (int32_t j = 0; j < 4; ++j) r.combGain[j] = power(kCombBase[j], e);
    for (int32_t j = 0; j < 2; ++j) r.allpassGain[j] = power(kAllpassBase[j], e);

    // Above 128 the damping low-pass overshoots and the comb loops can grow:
    // brightness is bounded to 0..128 (NaN counts as 0).
    float brightness = params[1];
    if (!(brightness >= 0.0f)) brightness = 0.0f;
    if (brightness > 128.0f) brightness = 128.0f;
    r.dampCoef = brightness * kInv128;
    r.inputScale = params[2] * kInv128;
}

void render(Reverb& r, const float* bus, float* dest, uint32_t count) {
    renderSide<0>(r, bus, dest, count, r.lowpassState);
    renderSide<6>(r, bus, dest + 1, count, r.lowpassState + 4);
}

void renderFast(Reverb& r, const float* bus, float* dest, uint32_t count, KernelPath path) {
#if VIRADAZ_HAVE_WIDE8
    if (path == KernelPath::wide8) return renderWide8(r, bus, dest, count);
#endif
    if (path == KernelPath::reference) return render(r, bus, dest, count);
    renderWide4(r, bus, dest, count);
}

}  // namespace viradaz
