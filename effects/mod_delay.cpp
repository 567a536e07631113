#include "effects/mod_delay.h"

#include <cmath>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kRateTop = 1973915.5f;  // phase step at the top rate, before rounding

// Bounds a bipolar parameter to 0..128 so that its factor stays within -1..+1;
// values inside the range pass unchanged. NaN counts as 0.
inline float clampParam(float p) {
    if (!(p >= 0.0f)) return 0.0f;
    return p > 128.0f ? 128.0f : p;
}

// Read tap of one line: the whole-slot offset and the interpolation weight w
// (the weight on the younger of the two slots).
struct Tap {
    uint32_t whole;
    float weight;
};

inline Tap modulation(uint32_t ph, uint32_t depth) {
    uint32_t tri = ph << 1;
    if (ph & 0x80000000u) tri = ~tri;
    const uint64_t product = static_cast<uint64_t>(tri) * depth;
    const float fraction = phaseToFloat(static_cast<uint32_t>(product)) - 1.0f;
    return {static_cast<uint32_t>(product >> 32), 1.0f - fraction};
}

// The per-sample core shared by both render forms. Indices are computed in
// unsigned arithmetic and masked, so no field value can reach outside a line.
template <bool Send>
inline void run(ModDelay& d, const float* in, uint32_t inStride, float* out, uint32_t count) {
    float* const lineL = d.lineLeft;
    float* const lineR = d.lineRight;
    const uint32_t mask = static_cast<uint32_t>(d.lineMask);
    const uint32_t delayL = static_cast<uint32_t>(d.delayLeft);
    const uint32_t delayR = static_cast<uint32_t>(d.delayRight);
    const uint32_t depth = static_cast<uint32_t>(d.modDepth);
    const uint32_t step = d.phaseStep;
    const uint32_t offset = d.phaseOffset;
    const float feedback = d.feedbackGain;
    const float dry = d.dryGain;
    const float wet = d.wetGain;
    uint32_t wi = static_cast<uint32_t>(d.writeIndex) & mask;
    uint32_t phase = d.phase;

    for (uint32_t i = 0; i < count; ++i) {
        const float inL = in[inStride * i];
        const float inR = Send ? inL : in[inStride * i + 1];

        const Tap tapR = modulation(phase + offset, depth);
        const uint32_t oR = (wi - (tapR.whole + delayR) - 1u) & mask;
        const float olderR = lineR[oR];
        const float vR = olderR + tapR.weight * (lineR[(oR + 1u) & mask] - olderR);
        lineR[wi] = inR + vR * feedback;

        const Tap tapL = modulation(phase, depth);
        const uint32_t oL = (wi - (tapL.whole + delayL)) & mask;
        const float olderL = lineL[oL];
        const float vL = olderL + tapL.weight * (lineL[(oL + 1u) & mask] - olderL);
        lineL[wi] = inL + vL * feedback;

        if (Send) {
            out[2 * i] += vL * wet;
            out[2 * i + 1] += vR * wet;
        } else {
            const float outR = vR * wet + inR * dry;
            const float outL = vL * wet + inL * dry;
            out[2 * i] = outL;
            out[2 * i + 1] = outR;
        }

        phase += step;
        wi = (wi + 1u) & mask;
    }

    d.writeIndex = static_cast<int32_t>(wi);
    d.phase = phase;
}

}  // namespace

void init(ModDelay& d) {
    d.writeIndex = 0;
    d.phase = 0;
    const uint32_t n = static_cast<uint32_t>(d.lineMask) + 1u;
    for (uint32_t i = 0; i < n; ++i) {
        d.lineLeft[i] = 0.0f;
        d.lineRight[i] = 0.0f;
    }
}

void setParams(ModDelay& d, const float* params) {
    const float mix = params[0];
    const float feedback = clampParam(params[1]);

    d.wetGain = ((mix - kCentre) * kInv128) * 2.0f;
    d.dryGain = 1.0f - std::fabs(d.wetGain);
    d.feedbackGain = ((feedback - kCentre) * kInv128) * 2.0f;

    const float k = static_cast<float>(d.lineMask - 1023) * kInv128;
    d.delayLeft = toInt32(params[2] * k);
    d.delayRight = toInt32(params[3] * k);
    d.phaseStep = static_cast<uint32_t>(toInt32(kRateTop * calcFreq(params[4] * kInv128)));
    d.modDepth = toInt32((params[5] * kInv128) * 1023.0f);
    d.phaseOffset = fractionToPhase((params[6] - kCentre) * kInv128);
}

void renderInPlace(ModDelay& d, float* buffer, uint32_t count) {
    if (d.wetGain == 0.0f) return;
    run<false>(d, buffer, 2, buffer, count);
}

void renderSend(ModDelay& d, const float* source, float* dest, uint32_t count) {
    if (d.wetGain == 0.0f) return;
    run<true>(d, source, 1, dest, count);
}

}  // namespace viradaz
