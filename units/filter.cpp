#include "units/filter.h"

#include <cstring>

#include "units/dsp.h"

namespace viradaz {

namespace {

// Two updates of the state-variable filter per sample with the input held;
// the output is taken from the values the second update leaves.
template <FilterType Type>
void renderType(Filter& f, const float* src, float* dest, uint32_t count) {
    float low = f.low, band = f.band;
    const float freq = f.freq, damp = f.damp;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = src[i];
        low = low + freq * band;
        float high = (x - band * damp) - low;
        band = band + freq * high;
        low = low + freq * band;
        high = (x - band * damp) - low;
        band = band + freq * high;
        if constexpr (Type == FilterType::lowPass) dest[i] = low;
        if constexpr (Type == FilterType::bandPass) dest[i] = band;
        if constexpr (Type == FilterType::highPass) dest[i] = high;
        if constexpr (Type == FilterType::notch) dest[i] = high + low;
        if constexpr (Type == FilterType::peak) dest[i] = (high + band) + low;
    }
    f.low = low;
    f.band = band;
}

}  // namespace

void init(Filter& f) {
    f.low = 0.0f;
    f.band = 0.0f;
}

void setParams(Filter& f, const float* params) {
    f.mode = toInt32(params[0]);
    // A patch byte above 128 that no route limits would put freq above 1 or
    // make the damping negative, and the integrators would grow without
    // bound; cutoff and resonance are therefore taken at most 128.
    const float cutoff = params[1] > 128.0f ? 128.0f : params[1];
    const float resonance = params[2] > 128.0f ? 128.0f : params[2];
    f.freq = calcFreq(cutoff * kInv128);
    f.damp = 1.0f - resonance * kInv128;
}

void render(Filter& f, const float* src, float* dest, uint32_t count) {
    switch (filterType(f)) {
        case FilterType::lowPass:
            renderType<FilterType::lowPass>(f, src, dest, count);
            break;
        case FilterType::bandPass:
            renderType<FilterType::bandPass>(f, src, dest, count);
            break;
        case FilterType::highPass:
            renderType<FilterType::highPass>(f, src, dest, count);
            break;
        case FilterType::notch:
            renderType<FilterType::notch>(f, src, dest, count);
            break;
        case FilterType::peak:
            renderType<FilterType::peak>(f, src, dest, count);
            break;
        case FilterType::off:
            if (src != dest) std::memmove(dest, src, count * sizeof(float));
            break;
    }
}

}  // namespace viradaz
