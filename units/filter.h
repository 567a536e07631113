// Filter: two-integrator state-variable filter, evaluated twice per sample.
#pragma once

#include <cstdint>

namespace viradaz {

struct Filter {
    int32_t mode;  // filter type modulo 8 (FilterType; 6 and 7 off)
    float freq;    // frequency coefficient, 1/1024..1
    float damp;    // damping, 1 - resonance/128, 0..1
    float low;     // low-pass integrator state
    float band;    // band-pass integrator state
};

// The output a filter's mode selects.
enum class FilterType : uint32_t {
    off = 0,       // the input, copied; the state does not change (also 6 and 7)
    lowPass = 1,   // low
    bandPass = 2,  // band
    highPass = 3,  // high
    notch = 4,     // high + low
    peak = 5,      // (high + band) + low
};

inline FilterType filterType(const Filter& f) {
    const uint32_t type = static_cast<uint32_t>(f.mode) & 7u;
    return type <= 5u ? static_cast<FilterType>(type) : FilterType::off;
}

void init(Filter& f);
// params: mode, cutoff, resonance (each 0..128; cutoff and resonance above 128 act as 128).
void setParams(Filter& f, const float* params);
// Writes `count` (1..256) samples into dest; src and dest may be the same buffer.
void render(Filter& f, const float* src, float* dest, uint32_t count);

}  // namespace viradaz
