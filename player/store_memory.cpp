#include "player/store_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

namespace viradaz {

bool reserveMemory(ReservedMemory& m, uint64_t bytes) {
    releaseMemory(m);
    if (bytes == 0 || bytes > SIZE_MAX) return false;
    const auto size = static_cast<size_t>(bytes);
#if defined(_WIN32)
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!p) return false;
    m.base = static_cast<uint8_t*>(p);
    m.committed = 0;
#elif defined(__EMSCRIPTEN__)
    void* p = std::malloc(size);
    if (!p) return false;
    m.base = static_cast<uint8_t*>(p);
    m.committed = bytes;
#else
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    m.base = static_cast<uint8_t*>(p);
    m.committed = 0;
#endif
    m.reserved = bytes;
    return true;
}

bool commitMemory(ReservedMemory& m, uint64_t bytes) {
    if (bytes <= m.committed) return true;
    if (bytes > m.reserved) return false;
    const uint64_t to = std::min(m.reserved, (bytes + kCommitStep - 1) / kCommitStep * kCommitStep);
    uint8_t* from = m.base + m.committed;
    const auto length = static_cast<size_t>(to - m.committed);
#if defined(_WIN32)
    if (!VirtualAlloc(from, length, MEM_COMMIT, PAGE_READWRITE)) return false;
#elif !defined(__EMSCRIPTEN__)
    if (mprotect(from, length, PROT_READ | PROT_WRITE) != 0) return false;
#else
    (void)from;
    (void)length;
#endif
    m.committed = to;
    return true;
}

void releaseMemory(ReservedMemory& m) {
    if (m.base) {
#if defined(_WIN32)
        VirtualFree(m.base, 0, MEM_RELEASE);
#elif defined(__EMSCRIPTEN__)
        std::free(m.base);
#else
        munmap(m.base, static_cast<size_t>(m.reserved));
#endif
    }
    m = ReservedMemory{};
}

}  // namespace viradaz
