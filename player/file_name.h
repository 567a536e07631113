// File names are UTF-8 text on every system: on the programs' command lines,
// in songs that name their banks and in the C interface. Windows names files
// in UTF-16, and libstdc++ there reads a narrow string into a path in the C
// locale's single-byte code page rather than as UTF-8; these give a name to
// the system as it is meant. (A path's string() is UTF-8 on Windows already.)
#pragma once

#include <filesystem>
#include <string>

namespace viradaz {

#if defined(_WIN32)
// The UTF-16 form of `name`: read as UTF-8, or, when it is not UTF-8, in the
// ANSI code page, as the C library reads it (an older system's command line
// comes in it). Empty for an empty name.
std::wstring wideName(const std::string& name);
#endif

// `name` as a path.
inline std::filesystem::path pathOf(const std::string& name) {
#if defined(_WIN32)
    return std::filesystem::path(wideName(name));
#else
    return std::filesystem::path(name);
#endif
}

}  // namespace viradaz
