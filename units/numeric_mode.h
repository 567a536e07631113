// The engine's numeric mode and the scoped guard that installs it.
//
// While the engine renders or handles MIDI, every float operation is single
// precision, rounds to nearest with ties to even, traps on nothing, and keeps
// subnormal values (on x86-64: FTZ and DAZ off). The guard saves the caller's
// floating-point control state on construction and restores it on destruction,
// so every return path leaves the caller's settings as they were.
#pragma once

#include <cstdint>

namespace viradaz {

struct NumericModeGuard {
    NumericModeGuard();
    ~NumericModeGuard();
    NumericModeGuard(const NumericModeGuard&) = delete;
    NumericModeGuard& operator=(const NumericModeGuard&) = delete;

    uint32_t savedControl;  // the caller's SSE control/status word (MXCSR) or fenv rounding mode
    uint16_t savedX87;      // the caller's x87 control word (x86 only)
};

// The control word the guard installs for a given caller's control word
// (exposed for tests; x86-64 MXCSR layout, identity elsewhere).
uint32_t engineControlWord(uint32_t callerControl);

// Reads the current SSE control/status word (0 where there is none).
uint32_t currentControlWord();

}  // namespace viradaz
