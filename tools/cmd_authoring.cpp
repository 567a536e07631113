// ktz build, ktz export and ktz import-midi.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "player/module.h"
#include "player/module_file.h"
#include "tools/commands.h"
#include "tools/midi_import.h"
#include "tools/song_format.h"

namespace viradaz::ktz {

namespace {

namespace fs = std::filesystem;

// Strips one of the given suffixes (the first that matches) and adds `ext`.
std::string defaultOutput(const std::string& in, const std::vector<std::string>& suffixes,
                          const std::string& ext) {
    // The order of suffixes matters: with ".song.json" ahead of ".json", "a.song.json" becomes
    // "a.ktz" and not "a.song.ktz". The size test keeps at least one character of the input, so a
    // file named just ".json" becomes ".json.ktz". The comparison is case-sensitive.
    for (const std::string& s : suffixes)
        if (in.size() > s.size() && in.compare(in.size() - s.size(), s.size(), s) == 0)
            return in.substr(0, in.size() - s.size()) + ext;
    return in + ext;
}

// Writes bytes to `path` unless it exists and `force` is off. Reports failures.
bool writeOutput(const std::string& path, const std::string& bytes, bool force) {
    if (path == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return true;
    }
    std::error_code ec;
    if (!force && fs::exists(path, ec)) {
        std::fprintf(stderr, "%s: already exists (use --force to overwrite)\n", path.c_str());
        return false;
    }
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s: write failed\n", path.c_str());
            fs::remove(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot write (%s)\n", path.c_str(), ec.message().c_str());
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

void printDiagnostics(const std::string& file, const authoring::Diagnostics& diag) {
    for (const std::string& w : diag.warnings)
        std::fprintf(stderr, "%s: warning: %s\n", file.c_str(), w.c_str());
    constexpr size_t kShown = 40;
    for (size_t i = 0; i < diag.errors.size() && i < kShown; ++i)
        std::fprintf(stderr, "%s: %s\n", file.c_str(), diag.errors[i].c_str());
    if (diag.errors.size() > kShown)
        std::fprintf(stderr, "%s: and %zu more errors\n", file.c_str(),
                     diag.errors.size() - kShown);
}

// The module bytes of `data`, validated; empty after reporting a failure.
std::vector<uint8_t> encodeModule(const ModuleData& data, const std::string& file) {
    std::string why;
    std::vector<uint8_t> bytes = writeModule(data, &why);
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
        return bytes;
    }
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        std::fprintf(stderr, "%s: the module would not play: %s\n", file.c_str(),
                     check.reason.c_str());
        bytes.clear();
    }
    return bytes;
}

// Counts for the summary line. One tempo and one channel with 10 notes, 1 program, 2 bends and
// controller lists of 4 and 0 events give 1 + 10 + 1 + 2 + 4 = 18.
size_t eventCount(const ModuleData& m) {
    size_t n = m.tempos.size();
    for (const ChannelEvents& c : m.channels) {
        n += c.notes.size() + c.programs.size() + c.bends.size();
        for (auto& k : c.controllers) n += k.size();
    }
    return n;
}

// The bank's path as a song written to `out` refers to it: relative to the
// song's directory where there is one.
std::string bankPathFor(const std::string& bank, const std::string& out) {
    if (out == "-") return bank;
    std::error_code ec;
    fs::path rel = fs::relative(fs::absolute(bank, ec), fs::absolute(out, ec).parent_path(), ec);
    return ec || rel.empty() ? fs::absolute(bank, ec).string() : rel.string();
}

int runBuild(const std::string& song, std::string out, bool force) {
    std::string text, why;
    if (!authoring::readFileText(song, text, why)) {
        std::fprintf(stderr, "%s: %s\n", song.c_str(), why.c_str());
        return 1;
    }
    authoring::Diagnostics diag;
    std::string dir = fs::path(song).parent_path().string();
    auto data = authoring::buildSong(text, dir, diag);
    printDiagnostics(song, diag);
    if (!data) return 1;
    std::vector<uint8_t> bytes = encodeModule(*data, song);
    if (bytes.empty()) return 1;
    if (out.empty()) out = defaultOutput(song, {".song.json", ".json"}, ".ktz");
    if (!writeOutput(out, std::string(bytes.begin(), bytes.end()), force)) return 1;
    std::printf("%s: %zu bytes, %zu events\n", out.c_str(), bytes.size(), eventCount(*data));
    return 0;
}

int runExport(const std::string& file, std::string out, bool force, const std::string& bankPath) {
    std::vector<uint8_t> image;
    LoadResult load = loadModuleFile(file, image);
    if (!load.ok()) {
        std::fprintf(stderr, "%s\n", describeLoadFailure(file, load).c_str());
        return 1;
    }
    std::optional<authoring::Bank> bank;
    if (!bankPath.empty()) {
        authoring::Diagnostics diag;
        bank = authoring::loadBank(bankPath, diag);
        printDiagnostics(bankPath, diag);
        if (!bank) return 1;
    }
    Module m;
    buildIndex(m, image.data(), image.size());
    if (out.empty()) out = defaultOutput(file, {".ktz"}, ".song.json");
    authoring::ExportOptions how;
    how.bank = bank ? &*bank : nullptr;
    if (bank) how.bankPath = bankPathFor(bankPath, out);
    std::string why;
    auto song = authoring::exportSong(m, why, how);
    if (!song) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
        return 1;
    }
    return writeOutput(out, *song, force) ? 0 : 1;
}

int runImportMidi(const std::string& file, std::string out, bool force, const std::string& bankPath,
                  const std::string& songOut, const authoring::MidiImportOptions& options) {
    std::vector<uint8_t> bytes;
    {
        std::string text, why;
        if (!authoring::readFileText(file, text, why)) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
        bytes.assign(text.begin(), text.end());
    }
    authoring::Diagnostics diag;
    std::optional<authoring::Bank> bank;
    if (bankPath.empty())
        bank = authoring::builtinBank(diag);
    else
        bank = authoring::loadBank(bankPath, diag);
    if (!bank) {
        printDiagnostics(bankPath.empty() ? "built-in bank" : bankPath, diag);
        return 1;
    }
    authoring::MidiImport result =
        authoring::importMidi(bytes.data(), bytes.size(), *bank, options);
    if (!result.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), result.error.c_str());
        return 1;
    }
    std::vector<uint8_t> module = encodeModule(result.module, file);
    if (module.empty()) return 1;
    if (out.empty()) out = defaultOutput(file, {".mid", ".midi", ".MID", ".smf"}, ".ktz");
    if (!songOut.empty()) {
        Module index;
        buildIndex(index, module.data(), module.size());
        authoring::ExportOptions how;
        how.bank = &*bank;
        if (!bankPath.empty()) how.bankPath = bankPathFor(bankPath, songOut);
        std::string why;
        auto song = authoring::exportSong(index, why, how);
        if (!song || !writeOutput(songOut, *song, force)) {
            if (!song) std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
            return 1;
        }
    }
    if (!writeOutput(out, std::string(module.begin(), module.end()), force)) return 1;
    for (const std::string& line : result.summary) std::printf("%s\n", line.c_str());
    std::printf("%s: %zu bytes, %zu events\n", out.c_str(), module.size(),
                eventCount(result.module));
    return 0;
}

}  // namespace

void addAuthoringCommands(CLI::App& app, Context& ctx) {
    struct Options {
        std::string input, output, bank, song;
        bool force = false;
        authoring::MidiImportOptions midi;
    };
    auto opts = std::make_shared<Options>();

    CLI::App* build = app.add_subcommand("build", "Build a module from a song (JSON)");
    build->add_option("SONG", opts->input, "song file")->required();
    build->add_option("-o,--output", opts->output, "module to write (default: SONG as .ktz)");
    build->add_flag("--force", opts->force, "overwrite an existing output");
    build->callback(
        [opts, &ctx] { ctx.exitCode = runBuild(opts->input, opts->output, opts->force); });

    CLI::App* exp = app.add_subcommand("export", "Write a module as a song (JSON)");
    exp->add_option("FILE", opts->input, "module file")->required();
    exp->add_option("-o,--output", opts->output, "song to write, - for standard output");
    exp->add_option("--bank", opts->bank, "bank whose patch names to use for matching patches");
    exp->add_flag("--force", opts->force, "overwrite an existing output");
    exp->callback([opts, &ctx] {
        ctx.exitCode = runExport(opts->input, opts->output, opts->force, opts->bank);
    });

    CLI::App* mid = app.add_subcommand("import-midi", "Build a module from a Standard MIDI File");
    mid->add_option("FILE", opts->input, "MIDI file (format 0 or 1)")->required();
    mid->add_option("--bank", opts->bank, "patch bank (default: the bundled bank)");
    mid->add_option("-o,--output", opts->output, "module to write (default: FILE as .ktz)");
    mid->add_option("--song", opts->song, "also write the result as a song (JSON)");
    mid->add_flag("--force", opts->force, "overwrite existing outputs");
    mid->add_flag("--keep-controller6", opts->midi.keepController6,
                  "keep controller 6 (it moves the master high-cut in a module)");
    mid->callback([opts, &ctx] {
        ctx.exitCode = runImportMidi(opts->input, opts->output, opts->force, opts->bank, opts->song,
                                     opts->midi);
    });
}

}  // namespace viradaz::ktz
