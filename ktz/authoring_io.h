// What ktz build, ktz export and ktz import-midi share: their outputs,
// planned before the work and written after it, and the songs, banks and
// modules they read and make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "ktz/commands.h"
#include "ktz/output_file.h"
#include "player/module.h"

namespace viradaz::ktz {

// Strips one of the given suffixes (the first that matches) and adds `ext`.
std::string defaultOutput(const std::string& in, const std::vector<std::string>& suffixes,
                          const std::string& ext);

// One output of a command, planned before the work and written after it.
struct Output {
    std::string path;
    OutputTarget target;
    OutputFile file;
};

// Refuses what must not be written before any work is done; a `binary`
// output is not written to a terminal.
bool plan(Context& ctx, Output& out, bool force, const std::vector<std::string>& inputs,
          bool binary);
bool openOut(Context& ctx, Output& out);
bool writeOut(Context& ctx, Output& out, const void* data, size_t size);
bool commitOut(Context& ctx, Output& out);
// Opens, writes and commits in one go.
bool writeWhole(Context& ctx, Output& out, const void* data, size_t size);

// A command that reads standard input has no name to derive an output from,
// and standard input can be read once: false after the usage error.
bool needsOutput(Context& ctx, const std::string& command, const std::string& input,
                 const std::string& output, const std::string& bank = "");

// The text of a song or bank from a file or standard input; nothing after
// reporting.
std::optional<std::string> readText(Context& ctx, const std::string& path);
std::optional<authoring::Bank> readBank(Context& ctx, const std::string& path);

// The bank's path as a song written to `song` refers to it: from the song's
// directory, or as given for standard output. A bank read from standard
// input has no path: its patches are named but written out.
std::string bankPathFor(const std::string& bank, const std::string& song);

// The module bytes of `data`, validated; empty after reporting a failure.
std::vector<uint8_t> encodeModule(Context& ctx, const ModuleData& data, const std::string& file);

// Events of every kind in the module, the tempo track's included.
size_t eventCount(const ModuleData& m);

}  // namespace viradaz::ktz
