#include "units/kernels.h"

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

Kernels resolveKernelPath(KernelPath requested) {
#if !VIRADAZ_HAVE_LANES
    (void)requested;
    return Kernels::reference;
#else
    switch (requested) {
        case KernelPath::reference:
            return Kernels::reference;
        case KernelPath::wide4:
            return Kernels::wide4;
        case KernelPath::wide8:
            return wide8Available() ? Kernels::wide8 : Kernels::wide4;
        default:
            break;
    }
#if defined(__EMSCRIPTEN__) && !defined(__wasm_simd128__)
    // Without SIMD128 the compiler spells the lanes out one value at a time,
    // and the plain scalar code is about twice as fast as they are.
    return Kernels::reference;
#else
    return wide8Available() ? Kernels::wide8 : Kernels::wide4;
#endif
#endif
}

}  // namespace viradaz
