// Memory that is reserved first and committed as it is used: the snapshot
// store's. Reserving takes address space only (POSIX: an inaccessible
// mapping the system does not charge; Windows: reserved pages); committing
// makes a prefix of it usable, in steps of kCommitStep, so that what a store
// holds in memory grows with its snapshots. In WebAssembly, which has no
// address space apart from its heap, the whole store is allocated when it is
// reserved.
#pragma once

#include <cstdint>

namespace viradaz {

inline constexpr uint64_t kCommitStep = 1ull << 20;  // bytes committed at a time

struct ReservedMemory {
    uint8_t* base = nullptr;
    uint64_t reserved = 0;   // bytes of address space
    uint64_t committed = 0;  // bytes from base on that may be used
};

// Reserves `bytes`; false when the system refuses (out of address space, or
// a limit such as ulimit -v).
bool reserveMemory(ReservedMemory& memory, uint64_t bytes);

// Makes the first `bytes` usable (at most what was reserved); false when the
// system refuses to commit them (no memory left to back them).
bool commitMemory(ReservedMemory& memory, uint64_t bytes);

// Gives everything back.
void releaseMemory(ReservedMemory& memory);

}  // namespace viradaz
