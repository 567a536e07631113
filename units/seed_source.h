// Where the random generators of the oscillators and LFOs get their seeds.
//
// By default every generator is seeded from a free-running counter (the
// processor's time-stamp counter where there is one), so runs differ. In the
// deterministic mode, with seed S, generator instance i gets the state
// (S XOR (i * 0x9E3779B9)) mod 2^32, where i = 5 * voice + j and j is 0 for
// osc1, 1 osc2, 2 osc3, 3 lfo1, 4 lfo2. The seeds are drawn at every engine
// init.
#pragma once

#include <cstdint>

namespace viradaz {

struct SeedSource {
    bool deterministic = false;  // false: free-running counter; true: derive from seed
    uint32_t seed = 0;           // S, any 32-bit value
};

enum SeedSlot : uint32_t {
    kSeedOsc1 = 0,
    kSeedOsc2 = 1,
    kSeedOsc3 = 2,
    kSeedLfo1 = 3,
    kSeedLfo2 = 4
};

// The low 32 bits of a free-running counter.
uint32_t freeRunningCounter();

// The seed for generator `slot` (0..4) of voice `voice` (0..15).
uint32_t seedFor(const SeedSource& source, uint32_t voice, uint32_t slot);

}  // namespace viradaz
