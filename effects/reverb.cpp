#include "effects/reverb.h"

#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kCombBase[4] = {0.9663846f, 0.9581864f, 0.9537839f, 0.95093316f};
constexpr float kAllpassBase[2] = {0.9942601f, 0.9980447f};

// One side: four combs and two all-passes. First is the index of the
// side's first line (0 left, 6 right), `state` its four low-pass states.
template <int32_t First>
void renderSide(Reverb& r, const float* bus, float* dest, uint32_t count, float* state) {
    float* const c1 = r.lines + reverbLineStart(First);
    float* const c2 = r.lines + reverbLineStart(First + 1);
    float* const c3 = r.lines + reverbLineStart(First + 2);
    float* const c4 = r.lines + reverbLineStart(First + 3);
    float* const p1 = r.lines + reverbLineStart(First + 4);
    float* const p2 = r.lines + reverbLineStart(First + 5);
    constexpr int32_t n1 = kReverbLengths[First], n2 = kReverbLengths[First + 1];
    constexpr int32_t n3 = kReverbLengths[First + 2], n4 = kReverbLengths[First + 3];
    constexpr int32_t m1 = kReverbLengths[First + 4], m2 = kReverbLengths[First + 5];
    int32_t* const pos = r.positions + First;
    int32_t i1 = reverbPosition(r, First), i2 = reverbPosition(r, First + 1);
    int32_t i3 = reverbPosition(r, First + 2), i4 = reverbPosition(r, First + 3);
    int32_t j1 = reverbPosition(r, First + 4), j2 = reverbPosition(r, First + 5);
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

}  // namespace viradaz
