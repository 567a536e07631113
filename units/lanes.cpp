#include "units/lanes.h"

namespace viradaz {

bool wide8Available() {
#if VIRADAZ_HAVE_WIDE8
    // Checks the operating system's support of the 256-bit registers too;
    // the explicit initialisation makes it safe before static constructors ran.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

KernelPath resolveKernelPath(KernelPath requested) {
#if defined(__EMSCRIPTEN__) && !defined(__wasm_simd128__)
    // Without SIMD128 the compiler spells the lanes out one value at a time,
    // and the straightforward code is about twice as fast as they are.
    if (requested == KernelPath::automatic) return KernelPath::reference;
#endif
    if (requested == KernelPath::automatic) {
        return wide8Available() ? KernelPath::wide8 : KernelPath::wide4;
    }
    if (requested == KernelPath::wide8 && !wide8Available()) return KernelPath::wide4;
    return requested;
}

}  // namespace viradaz
