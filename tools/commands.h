// The `ktz` subcommands. Each add* function registers one subcommand on the
// app; the command runs through its callback and sets `exitCode`.
#pragma once

#include <CLI/CLI.hpp>

namespace viradaz::ktz {

struct Context {
    int exitCode = 0;
};

void addCheckCommand(CLI::App& app, Context& ctx);       // ktz check FILE...
void addInfoCommand(CLI::App& app, Context& ctx);        // ktz info [--json] FILE
void addDumpCommand(CLI::App& app, Context& ctx);        // ktz dump FILE
void addRenderCommand(CLI::App& app, Context& ctx);      // ktz render FILE...
void addAuthoringCommands(CLI::App& app, Context& ctx);  // ktz build / export / import-midi

}  // namespace viradaz::ktz
