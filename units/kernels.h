// Which render code runs, and the one place where that choice is made.
//
// The engine has three forms of its per-sample code, all giving the same
// bits: the reference form (the plain scalar code, one value at a time) and
// the lane forms, which compute four or eight independent values at once
// (units/lanes.h). The caller asks for a KernelPath; the engine's init
// resolves it once, for this build and this processor, into the Kernels that
// every render then runs. A unit never sees `automatic`: its fast entry
// points take Kernels, which has no such value, and pass it to runKernel,
// which picks the form.
#pragma once

#include <cstdint>
#include <utility>

// The eight-lane forms: x86-64 with GCC, chosen at run time where the
// processor has AVX2. (On Windows, GCC keeps the stack at 16 bytes while it
// spills 32-byte vectors with aligned moves; the Windows build has the
// assembler encode every aligned vector move as the unaligned one, which is
// as fast on an aligned address, so a spill to any slot is safe:
// cmake/windows.cmake.) Not with Clang, which refuses to pass 32-byte
// vectors to the (always inlined) helpers compiled without AVX: there the
// four-lane forms run.
#if defined(VIRADAZ_REPLAY_CORE)
// The replay core (make tiny) has the reference forms alone.
#define VIRADAZ_HAVE_LANES 0
#define VIRADAZ_HAVE_WIDE8 0
#define VIRADAZ_WIDE8_TARGET
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VIRADAZ_HAVE_LANES 1
#define VIRADAZ_HAVE_WIDE8 1
#define VIRADAZ_WIDE8_TARGET __attribute__((target("avx2")))
#else
#define VIRADAZ_HAVE_LANES 1
#define VIRADAZ_HAVE_WIDE8 0
#define VIRADAZ_WIDE8_TARGET
#endif

// Lane helpers and the lane forms of the units are always inlined into the
// function that runKernel instantiates for their width, so that the
// eight-lane instantiation is compiled for AVX2 as a whole.
#define VIRADAZ_LANES_INLINE inline __attribute__((always_inline))

// Before a loop over lanes or over the samples of a tile: unrolled whole, so
// that what it indexes by its counter (each comb's line, each row of a tile)
// can stay in registers. GCC unrolls such loops by itself where it can;
// Clang (the WebAssembly build) needs to be told.
#if defined(__clang__)
#define VIRADAZ_UNROLL _Pragma("clang loop unroll(full)")
// A loop of a partial tile has no constant count and stays a loop.
#pragma clang diagnostic ignored "-Wpass-failed"
#else
#define VIRADAZ_UNROLL _Pragma("GCC unroll 16")
#endif

namespace viradaz {

// The render code a caller asks for. All of them give the same bits.
enum class KernelPath : uint8_t {
    automatic = 0,  // the widest the build and the processor support
    reference = 1,  // the plain scalar code, one value at a time
    wide4 = 2,      // four lanes: SSE2 on x86-64, SIMD128 or scalar code elsewhere
    wide8 = 3,      // eight lanes with AVX2 (x86-64 only; where absent, wide4 runs instead)
};

// The render code that runs: a KernelPath resolved for this build and
// processor.
enum class Kernels : uint8_t {
    reference = 1,
    wide4 = 2,
    wide8 = 3,  // only where wide8Available()
};

// True when this build has the eight-lane code and the processor runs it.
bool wide8Available();
// `requested` with automatic replaced by the widest path available (the
// reference path in a WebAssembly build without SIMD128, where lanes would
// be spelt out one value at a time) and an unavailable wide8 by wide4.
Kernels resolveKernelPath(KernelPath requested);

namespace kernels_detail {

template <class Kernel, class... Args>
#ifdef VIRADAZ_PROFILE_WIDE4
__attribute__((noinline))
#endif
void wide4(Args&&... args) {
    Kernel::template lanes<4>(std::forward<Args>(args)...);
}

#if VIRADAZ_HAVE_WIDE8
template <class Kernel, class... Args>
VIRADAZ_WIDE8_TARGET __attribute__((noinline)) void wide8(Args&&... args) {
    Kernel::template lanes<8>(std::forward<Args>(args)...);
}
#endif

}  // namespace kernels_detail

// Runs Kernel::reference(args...) on the reference path and
// Kernel::lanes<W>(args...) on the path of W lanes. Kernel::lanes must be
// VIRADAZ_LANES_INLINE (and so must everything it calls that works on
// vectors), so that its eight-lane instantiation becomes AVX2 code.
template <class Kernel, class... Args>
inline void runKernel(Kernels path, Args&&... args) {
#if !VIRADAZ_HAVE_LANES
    (void)path;
    return Kernel::reference(std::forward<Args>(args)...);
#else
#if VIRADAZ_HAVE_WIDE8
    if (path == Kernels::wide8) {
        return kernels_detail::wide8<Kernel>(std::forward<Args>(args)...);
    }
#endif
    if (path == Kernels::reference) return Kernel::reference(std::forward<Args>(args)...);
    kernels_detail::wide4<Kernel>(std::forward<Args>(args)...);
#endif
}

}  // namespace viradaz
