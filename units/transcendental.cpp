#include "units/transcendental.h"

#include <algorithm>
#include <iterator>

namespace viradaz::transcendental_detail {

namespace {

struct HardCase {
    uint32_t input;   // bit pattern of the argument
    uint32_t result;  // bit pattern of the reference result
};

#include "units/transcendental_hard_cases.inc"

template <size_t N>
float lookup(const HardCase (&table)[N], float x, float computed) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const HardCase* end = table + N;
    const HardCase* it = std::lower_bound(
        table, end, bits, [](const HardCase& c, uint32_t key) { return c.input < key; });
    if (it != end && it->input == bits) return std::bit_cast<float>(it->result);
    return computed;
}

}  // namespace

float exp2Wide(float x) {
    double y;
    const float f = exp2Eval(x, y);
    // Results below the smallest normal float round on a coarser grid: they
    // always consult the table.
    if (y < 0x1p-126 || nearMidpoint(y)) return exp2HardCase(x, f);
    return f;
}

float exp2HardCase(float x, float computed) {
    return lookup(kExp2HardCases, x, computed);
}
float log2HardCase(float x, float computed) {
    return lookup(kLog2HardCases, x, computed);
}
float sinHardCase(float x, float computed) {
    return lookup(kSinHardCases, x, computed);
}
float atanHardCase(float x, float computed) {
    return lookup(kAtanHardCases, x, computed);
}

// |x| = m 2^e with m a 24-bit integer. x 32/pi = m 2^(e+4) (2/pi), and modulo 64
// only the bits of 2/pi from weight 2^-(e-1) on matter: 128 of them, W, give
// x 32/pi mod 64 = m W 2^-122 with an error below 2^-98.
double reduceLarge(uint32_t absBits, uint32_t& j) {
    const uint32_t m = (absBits & 0x007FFFFFu) | 0x00800000u;
    const int32_t e = static_cast<int32_t>(absBits >> 23) - 150;
    const uint32_t first = static_cast<uint32_t>(e + 30);  // bit of weight 2^-(e-1)
    const uint32_t q = first >> 5, shift = first & 31u;
    uint32_t w[4];
    for (uint32_t k = 0; k < 4; ++k) {
        w[k] = kTwoOverPi[q + k] << shift;
        if (shift != 0) w[k] |= kTwoOverPi[q + k + 1] >> (32u - shift);
    }
    // p = m W, five 32-bit words, p[0] the most significant.
    uint32_t p[5];
    uint64_t carry = 0;
    for (int k = 3; k >= 0; --k) {
        const uint64_t t = static_cast<uint64_t>(m) * w[k] + carry;
        p[k + 1] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    p[0] = static_cast<uint32_t>(carry);
    // Bits 122..127 of p are the integer part modulo 64, the bits below the
    // fraction; a fraction of one half or more counts from the next integer.
    uint32_t k = p[1] >> 26;
    int64_t hi = static_cast<int64_t>((static_cast<uint64_t>(p[1] & 0x03FFFFFFu) << 32) | p[2]);
    const uint64_t lo = (static_cast<uint64_t>(p[3]) << 32) | p[4];
    if (hi >= (int64_t{1} << 57)) {
        hi -= int64_t{1} << 58;
        k += 1;
    }
    j = k & 63u;
    const double f = static_cast<double>(hi) * 0x1p-58 + static_cast<double>(lo) * 0x1p-122;
    return f * kStepHi + f * kStepLo;
}

}  // namespace viradaz::transcendental_detail
