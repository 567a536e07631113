#include "units/numeric_mode.h"

#include <cfenv>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define VIRADAZ_X86 1
#endif

namespace viradaz {

namespace {
#ifdef VIRADAZ_X86
constexpr uint32_t kExceptionMasks = 0x1F80;    // IM DM ZM OM UM PM
constexpr uint32_t kRoundingBits = 0x6000;      // RC: 00 = nearest, ties to even
constexpr uint32_t kFlushToZero = 0x8000;       // FTZ
constexpr uint32_t kDenormalsAreZero = 0x0040;  // DAZ

uint16_t readX87() {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void writeX87(uint16_t cw) {
    __asm__ volatile("fldcw %0" : : "m"(cw));
}
#endif
}  // namespace

uint32_t engineControlWord(uint32_t callerControl) {
#ifdef VIRADAZ_X86
    uint32_t w = callerControl & ~(kRoundingBits | kFlushToZero | kDenormalsAreZero);
    return w | kExceptionMasks;
#else
    return callerControl;
#endif
}

uint32_t currentControlWord() {
#ifdef VIRADAZ_X86
    return _mm_getcsr();
#else
    return static_cast<uint32_t>(fegetround());
#endif
}

NumericModeGuard::NumericModeGuard() {
#ifdef VIRADAZ_X86
    savedControl = _mm_getcsr();
    _mm_setcsr(engineControlWord(savedControl));
    savedX87 = readX87();
    // x87: all exceptions masked (bits 0-5), precision single (PC = 00),
    // rounding to nearest (RC = 00); the infinity bit is kept as it was.
    writeX87(static_cast<uint16_t>((savedX87 & ~0x0F3Fu) | 0x003Fu));
#else
    savedControl = static_cast<uint32_t>(fegetround());
    savedX87 = 0;
    fesetround(FE_TONEAREST);
#endif
}

NumericModeGuard::~NumericModeGuard() {
#ifdef VIRADAZ_X86
    writeX87(savedX87);
    _mm_setcsr(savedControl);
#else
    fesetround(static_cast<int>(savedControl));
#endif
}

}  // namespace viradaz
