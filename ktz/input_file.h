// Reading the files the `ktz` commands are given. Every command reads `-` as
// standard input.
#pragma once

#include <cstddef>
#include <string>

#include "player/module_file.h"

namespace viradaz::ktz {

// Songs, banks and MIDI files are read whole, up to this size.
inline constexpr size_t kMaxTextInput = size_t{64} << 20;

// The name used in messages: "standard input" for "-", else the path.
std::string inputName(const std::string& path);

// A module, read into memory and validated there: what another program
// does to the file afterwards cannot reach the command.
LoadResult loadModule(const std::string& path, ModuleImage& image);

// The whole of a regular file or of standard input, at most `limit` bytes.
// On failure `error` holds the reason, with the system's where there is one.
bool readInput(const std::string& path, size_t limit, std::string& bytes, std::string& error);

}  // namespace viradaz::ktz
