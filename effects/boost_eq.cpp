/*
 * Raises the bass of interleaved stereo in place with a second-order low shelf. setParams turns
 * one gain value into coefficients that both channels share; render filters left, then right, and
 * carries each channel's last two inputs and outputs over to the next call. A gain that converts
 * to 0 makes render return at once, leaving buffer and history untouched.
 */
#include "effects/boost_eq.h"

#include <cmath>

#include "units/dsp.h"

namespace viradaz {

namespace {

// sin(w0) and cos(w0) for w0 = 2 pi 150 / 44100, as single-precision values.
constexpr float kSinW0 = 0.021369751542806625f;
constexpr float kCosW0 = 0.9997716546058655f;

struct History {
    float x1, x2, y1, y2;
};

// Direct form I over one channel of an interleaved stereo buffer.
inline void filterChannel(const BoostEq& eq, float* samples, uint32_t count, History& h) {
    const float a1 = eq.a1, a2 = eq.a2, b0 = eq.b0, b1 = eq.b1, b2 = eq.b2;
    float x1 = h.x1, x2 = h.x2, y1 = h.y1, y2 = h.y2;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[2 * i];
        const float y = b0 * x + ((b1 * x1 - a1 * y1) + (b2 * x2 - a2 * y2));
        // The older sample moves first; in the other order both slots would hold the new input.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[2 * i] = y;
    }
    h = {x1, x2, y1, y2};
}

}  // namespace

void init(BoostEq&) {}

void setParams(BoostEq& eq, const float* params) {
    const float p = params[0];
    eq.enabled = toInt32(p);
    if (eq.enabled == 0) return;

    const float a = pow2(p * kInv128);
    const float am1 = a - 1.0f;
    const float ap1 = a + 1.0f;
    // The root equals sqrt(2a), because (a^2 + 1) - (a - 1)^2 = 2a. At p = 128, a is 2 and the
    // root is sqrt(5 - 1) = 2; the shelf's gain at DC is a^2 = 4, about 12 dB.
    const float beta = std::sqrt((a * a + 1.0f) - am1 * am1) * kSinW0;
    const float a0 = (beta + am1 * kCosW0) + ap1;
    const float n = 1.0f / a0;

    eq.b1 = ((2.0f * (am1 - ap1 * kCosW0)) * a) * n;
    eq.a1 = -(2.0f * (ap1 * kCosW0 + am1)) * n;
    eq.a2 = ((am1 * kCosW0 + ap1) - beta) * n;
    eq.b0 = ((ap1 - am1 * kCosW0) + beta) * (a * n);
    eq.b2 = (a * n) * ((ap1 - am1 * kCosW0) - beta);
}

void render(BoostEq& eq, float* buffer, uint32_t count) {
    if (eq.enabled == 0) return;
    History left{eq.x1Left, eq.x2Left, eq.y1Left, eq.y2Left};
    filterChannel(eq, buffer, count, left);
    History right{eq.x1Right, eq.x2Right, eq.y1Right, eq.y2Right};
    filterChannel(eq, buffer + 1, count, right);
    eq.x1Left = left.x1;
    eq.x2Left = left.x2;
    eq.y1Left = left.y1;
    eq.y2Left = left.y2;
    eq.x1Right = right.x1;
    eq.x2Right = right.x2;
    eq.y1Right = right.y1;
    eq.y2Right = right.y2;
}

}  // namespace viradaz
