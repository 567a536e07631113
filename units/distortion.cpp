#include "units/distortion.h"

#include <bit>
#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kGainCentre = 32.0f;     // input gain parameter giving a gain of 1
constexpr float kGainOctaves = 0.0625f;  // octaves of input gain per parameter step
constexpr float kCrushDepth = 256.0f;    // crusher step per modeParam1 unit
constexpr float kCrushScale = 32768.0f;  // crusher full scale, 2^15
constexpr uint32_t kSignBit = 0x80000000u;

inline float overdrive(float x, float inGain, float bias, float outScale) {
    return atanPrecise(x * inGain + bias) * outScale;
}

// Values of magnitude 1 or more (infinities and NaN included) become 1.0
// with their sign; values inside (-1, 1) pass unchanged.
inline float clip(float x, float inGain, float bias, float outScale) {
    uint32_t bits = std::bit_cast<uint32_t>(x * inGain + bias);
    if ((bits & ~kSignBit) >= kClipLimitBits) bits = (bits & kSignBit) | kClipLimitBits;
    return std::bit_cast<float>(bits) * outScale;
}

inline float crush(float x, float inGain, float scale, int32_t step, int32_t mask) {
    int32_t k = toInt32((x * inGain) * scale);
    k = static_cast<int32_t>(static_cast<uint32_t>(k) * static_cast<uint32_t>(step));
    if (k > kCrushClamp) k = kCrushClamp;
    if (k < -kCrushClamp) k = -kCrushClamp;
    k ^= mask;
    return static_cast<float>(k) * kCrushOut;
}

// Types 1 to 3 keep no state, so the mono and the stereo forms share one
// loop over `count` floats.
void shape(const Distortion& d, const float* src, float* dest, uint32_t count) {
    const float inGain = d.inGain, bias = d.bias, outScale = d.outScale;
    switch (distortionType(d)) {
        case DistortionType::overdrive:
            for (uint32_t i = 0; i < count; ++i)
                dest[i] = overdrive(src[i], inGain, bias, outScale);
            break;
        case DistortionType::clip:
            for (uint32_t i = 0; i < count; ++i) dest[i] = clip(src[i], inGain, bias, outScale);
            break;
        case DistortionType::crusher: {
            const float scale = d.crushScale;
            const int32_t step = d.crushStep, mask = d.crushXor;
            for (uint32_t i = 0; i < count; ++i) dest[i] = crush(src[i], inGain, scale, step, mask);
            break;
        }
        case DistortionType::off:
        case DistortionType::decimator:  // not a shape: render and renderStereo hold instead
            if (src != dest) std::memmove(dest, src, count * sizeof(float));
            break;
    }
}

// Decimator over `channels` interleaved channels (1 or 2), holding into
// held[0..channels-1]. A rate of 0 stands for a full cycle per sample (the
// top of the mapping): every sample is taken and the phase stays put.
template <int Channels>
void decimate(Distortion& d, const float* src, float* dest, uint32_t count, float* held) {
    float h[Channels];
    for (int c = 0; c < Channels; ++c) h[c] = held[c];
    const uint32_t rate = d.holdRate;
    if (rate == 0) {
        for (int c = 0; c < Channels; ++c) h[c] = src[(count - 1) * Channels + c];
        if (src != dest) std::memmove(dest, src, count * Channels * sizeof(float));
    } else {
        uint32_t phase = d.holdPhase;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = phase + rate;
            if (next < phase) {
                for (int c = 0; c < Channels; ++c) h[c] = src[i * Channels + c];
            }
            phase = next;
            for (int c = 0; c < Channels; ++c) dest[i * Channels + c] = h[c];
        }
        d.holdPhase = phase;
    }
    for (int c = 0; c < Channels; ++c) held[c] = h[c];
}

}  // namespace

void init(Distortion& d) {
    d.holdPhase = 0;
    d.holdLeft = 0.0f;
    d.holdRight = 0.0f;
}

void setParams(Distortion& d, const float* params) {
    d.mode = toInt32(params[0]);
    d.inGain = pow2((params[1] - kGainCentre) * kGainOctaves);
    const float p1 = params[2], p2 = params[3];
    switch (distortionType(d)) {
        case DistortionType::overdrive:
            d.outScale = (p1 * kInv128) / atanPrecise(d.inGain);
            d.bias = (((p2 - kCentre) * kInv128) * 2.0f) * d.inGain;
            break;
        case DistortionType::clip:
            d.outScale = p1 * kInv128;
            d.bias = (((p2 - kCentre) * kInv128) * 2.0f) * d.inGain;
            break;
        case DistortionType::crusher: {
            const float depth = kCrushDepth * p1 + 1.0f;
            d.crushScale = kCrushScale / depth;
            d.crushStep = toInt32(depth);
            d.crushXor = static_cast<int32_t>(static_cast<uint32_t>(toInt32(p2)) << 9);
            break;
        }
        case DistortionType::decimator:
            d.holdRate = fractionToPhase(calcFreq(p1 * kInv128));
            break;
        case DistortionType::off:
            break;
    }
}

void render(Distortion& d, const float* src, float* dest, uint32_t count) {
    if (distortionType(d) == DistortionType::decimator) {
        decimate<1>(d, src, dest, count, &d.holdRight);
    } else {
        shape(d, src, dest, count);
    }
}

void renderStereo(Distortion& d, const float* src, float* dest, uint32_t count) {
    if (distortionType(d) == DistortionType::decimator) {
        float held[2] = {d.holdLeft, d.holdRight};
        decimate<2>(d, src, dest, count, held);
        d.holdLeft = held[0];
        d.holdRight = held[1];
    } else {
        shape(d, src, dest, 2 * count);
    }
}

}  // namespace viradaz
