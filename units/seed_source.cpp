/*
 * Yields a generator's start state, either from a running counter or repeatably from seed, voice
 * and slot.
 */
#include "units/seed_source.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace viradaz {

uint32_t freeRunningCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<uint32_t>(__rdtsc());
#else
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

uint32_t seedFor(const SeedSource& source, uint32_t voice, uint32_t slot) {
    if (!source.deterministic) return freeRunningCounter();
    // Slots below 5 keep the pairs apart: voice 2, slot 3 gives 13.
    uint32_t i = 5u * voice + slot;
    // The odd multiplier keeps different i different modulo 2^32.
    return source.seed ^ (i * 0x9E3779B9u);
}

}  // namespace viradaz
