// The `ktz` subcommands. Each add* function registers its subcommands on the
// app; once the command line has been read, the chosen one's callback sets
// `run`, which main calls at the command boundary (see main.cpp).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ktz/report.h"

namespace viradaz::ktz {

struct Context {
    Reporter report;
    std::function<int()> run;  // the chosen command; returns the exit status
    std::string activity;      // what it does, for "not enough memory for ..."
};

// -q/--quiet, which every command takes.
void addQuietFlag(CLI::App& cmd, Context& ctx);

// --bank BANK, which every command that reads modules takes for the MIDI
// files among its inputs.
void addBankOption(CLI::App& cmd, std::string& bank);
// What the FILE arguments of those commands take.
inline constexpr const char* kInputFilesHelp =
    "modules, song files (.json) or Standard MIDI Files; - reads standard input";

// A time as --start takes it: SECONDS, M:SS or H:MM:SS, up to a day.
CLI::Validator timeValidator();
// A number from `low` to `high`, refused as "value TEXT is not WHAT from LOW
// to HIGH" with the numbers as a person writes them.
CLI::Validator numberValidator(double low, double high, const std::string& what);

// --seed's value: a number from 0 to 4294967295, or random.
CLI::Validator seedValidator();
// A checked --seed value as a seed; nothing for random (the free-running source).
std::optional<uint32_t> seedOf(const std::string& text);

void addCheckCommand(CLI::App& app, Context& ctx);   // ktz check FILE...
void addInfoCommand(CLI::App& app, Context& ctx);    // ktz info [--json] FILE...
void addDumpCommand(CLI::App& app, Context& ctx);    // ktz dump FILE
void addRenderCommand(CLI::App& app, Context& ctx);  // ktz render FILE...
void addPlayCommand(CLI::App& app, Context& ctx);    // ktz play FILE...
#if defined(VIRADAZ_HAVE_SYNTH)
void addSynthCommand(CLI::App& app, Context& ctx);  // ktz synth (POSIX, with JACK and ALSA)
#endif
void addBuildCommand(CLI::App& app, Context& ctx);       // ktz build SONG
void addExportCommand(CLI::App& app, Context& ctx);      // ktz export FILE
void addImportMidiCommand(CLI::App& app, Context& ctx);  // ktz import-midi FILE

}  // namespace viradaz::ktz
