// Filter: two-integrator state-variable filter, evaluated twice per sample.
#pragma once

#include <cstdint>

namespace viradaz {

struct Filter {
    int32_t
        mode;    // modulo 8: 0 off, 1 low-pass, 2 band-pass, 3 high-pass, 4 notch, 5 peak, 6-7 off
    float freq;  // frequency coefficient, 1/1024..1
    float damp;  // damping, 1 - resonance/128, 0..1
    float low;   // low-pass integrator state
    float band;  // band-pass integrator state
};

void init(Filter& f);
// params: mode, cutoff, resonance (each 0..128; cutoff and resonance above 128 act as 128).
void setParams(Filter& f, const float* params);
// Writes `count` (1..256) samples into dest; src and dest may be the same buffer.
void render(Filter& f, const float* src, float* dest, uint32_t count);

}  // namespace viradaz
