// The terminal styles the screens of ktz play and ktz synth draw with (ANSI
// escapes; a style is ended by kReset).
#pragma once

namespace viradaz::ktz {

inline constexpr const char* kReset = "\x1b[0m";
inline constexpr const char* kBold = "\x1b[1m";
inline constexpr const char* kDim = "\x1b[2m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kCyan = "\x1b[36m";

}  // namespace viradaz::ktz
