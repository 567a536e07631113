// ktz build, ktz export and ktz import-midi.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi/import.h"
#include "authoring/song/song_format.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"
#include "player/module.h"

namespace viradaz::ktz {

namespace {

namespace fs = std::filesystem;

// Strips one of the given suffixes (the first that matches) and adds `ext`.
std::string defaultOutput(const std::string& in, const std::vector<std::string>& suffixes,
                          const std::string& ext) {
    for (const std::string& s : suffixes)
        if (in.size() > s.size() && in.compare(in.size() - s.size(), s.size(), s) == 0)
            return in.substr(0, in.size() - s.size()) + ext;
    return in + ext;
}

// One output of a command, planned before the work and written after it.
struct Output {
    std::string path;
    OutputTarget target;
    OutputFile file;
};

// Refuses what must not be written before any work is done.
bool plan(Context& ctx, Output& out, bool force, const std::vector<std::string>& inputs,
          bool binary) {
    std::string error;
    if (!planOutput(out.path, force, inputs, out.target, error)) {
        ctx.report.error(outputName(out.path), error);
        return false;
    }
    if (binary && out.target.kind == OutputKind::kStandardOutput && isatty(STDOUT_FILENO)) {
        ctx.report.error(
            "standard output is a terminal; a module is not written there (redirect it, or give "
            "-o FILE)");
        return false;
    }
    return true;
}

bool openOut(Context& ctx, Output& out) {
    std::string error;
    if (out.file.open(out.target, error)) return true;
    ctx.report.error(outputName(out.path), error);
    return false;
}

bool writeOut(Context& ctx, Output& out, const void* data, size_t size) {
    std::string error;
    if (out.file.write(data, size, error)) return true;
    ctx.report.error(outputName(out.path), error);
    out.file.discard();
    return false;
}

bool commitOut(Context& ctx, Output& out) {
    std::string error;
    if (out.file.commit(error)) return true;
    ctx.report.error(outputName(out.path), error);
    out.file.discard();
    return false;
}

bool writeWhole(Context& ctx, Output& out, const void* data, size_t size) {
    return openOut(ctx, out) && writeOut(ctx, out, data, size) && commitOut(ctx, out);
}

// A command that reads standard input has no name to derive an output from,
// and standard input can be read once.
bool needsOutput(Context& ctx, const std::string& command, const std::string& input,
                 const std::string& output, const std::string& bank = "") {
    if (input == "-" && bank == "-") {
        ctx.report.usage(command, command + ": standard input (-) can be read only once");
        return false;
    }
    if (input != "-" || !output.empty()) return true;
    ctx.report.usage(command, command +
                                  ": reading standard input needs -o FILE (or -o - for "
                                  "standard output)");
    return false;
}

// The text of a song or bank from a file or standard input; nothing after
// reporting.
std::optional<std::string> readText(Context& ctx, const std::string& path) {
    std::string text, why;
    if (readInput(path, kMaxTextInput, text, why)) return text;
    ctx.report.error(inputName(path), why);
    return std::nullopt;
}

std::optional<authoring::Bank> readBank(Context& ctx, const std::string& path) {
    auto text = readText(ctx, path);
    if (!text) return std::nullopt;
    authoring::Diagnostics diag;
    auto bank = authoring::parseBank(*text, "", diag);
    ctx.report.diagnostics(inputName(path), diag.errors, diag.warnings);
    return bank;
}

// The bank's path as a song written to `song` refers to it: from the song's
// directory, or as given for standard output. A bank read from standard
// input has no path: its patches are named but written out.
std::string bankPathFor(const std::string& bank, const std::string& song) {
    if (bank.empty() || bank == "-") return "";
    if (song == "-") return bank;
    std::error_code ec;
    fs::path rel = fs::relative(fs::absolute(bank, ec), fs::absolute(song, ec).parent_path(), ec);
    return ec || rel.empty() ? fs::absolute(bank, ec).string() : rel.string();
}

// The module bytes of `data`, validated; empty after reporting a failure.
std::vector<uint8_t> encodeModule(Context& ctx, const ModuleData& data, const std::string& file) {
    std::string why;
    std::vector<uint8_t> bytes = writeModule(data, &why);
    if (bytes.empty()) {
        ctx.report.error(file, why);
        return bytes;
    }
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        ctx.report.error(file, "the module would not play: " + check.reason);
        bytes.clear();
    }
    return bytes;
}

size_t eventCount(const ModuleData& m) {
    size_t n = m.tempos.size();
    for (const ChannelEvents& c : m.channels) {
        n += c.notes.size() + c.programs.size() + c.bends.size();
        for (auto& k : c.controllers) n += k.size();
    }
    return n;
}

struct Args {
    std::string input, output, bank, song;
    bool force = false;
    authoring::MidiImportOptions midi;
};

int runBuild(Context& ctx, const Args& args) {
    if (!needsOutput(ctx, "build", args.input, args.output)) return kUsageStatus;
    const std::string name = inputName(args.input);
    Output out;
    out.path = args.output.empty() ? defaultOutput(args.input, {".song.json", ".json"}, ".ktz")
                                   : args.output;
    if (!plan(ctx, out, args.force, {args.input}, true)) return kFailureStatus;
    auto text = readText(ctx, args.input);
    if (!text) return kFailureStatus;
    authoring::Diagnostics diag;
    const std::string dir = args.input == "-" ? "" : fs::path(args.input).parent_path().string();
    auto data = authoring::buildSong(*text, dir, diag);
    ctx.report.diagnostics(name, diag.errors, diag.warnings);
    if (!data) return kFailureStatus;
    const std::vector<uint8_t> bytes = encodeModule(ctx, *data, name);
    if (bytes.empty()) return kFailureStatus;
    if (!writeWhole(ctx, out, bytes.data(), bytes.size())) return kFailureStatus;
    ctx.report.summary(outputName(out.path) + ": " + std::to_string(bytes.size()) + " bytes, " +
                       std::to_string(eventCount(*data)) + " events");
    return 0;
}

int runExport(Context& ctx, const Args& args) {
    if (!needsOutput(ctx, "export", args.input, args.output, args.bank)) return kUsageStatus;
    Output out;
    out.path =
        args.output.empty() ? defaultOutput(args.input, {".ktz"}, ".song.json") : args.output;
    if (!plan(ctx, out, args.force, {args.input, args.bank}, false)) return kFailureStatus;
    ModuleImage image;
    const LoadResult load = loadModule(args.input, image);
    if (!load.ok()) {
        ctx.report.error(describeLoadFailure(inputName(args.input), load));
        return kFailureStatus;
    }
    std::optional<authoring::Bank> bank;
    if (!args.bank.empty()) {
        bank = readBank(ctx, args.bank);
        if (!bank) return kFailureStatus;
    }
    Module m;
    buildIndex(m, image.data(), image.size());
    authoring::ExportOptions how;
    how.bank = bank ? &*bank : nullptr;
    how.bankPath = bankPathFor(args.bank, out.path);
    std::string why;
    auto song = authoring::exportSong(m, why, how);
    if (!song) {
        ctx.report.error(inputName(args.input), why);
        return kFailureStatus;
    }
    return writeWhole(ctx, out, song->data(), song->size()) ? 0 : kFailureStatus;
}

int runImportMidi(Context& ctx, const Args& args) {
    if (!needsOutput(ctx, "import-midi", args.input, args.output, args.bank)) return kUsageStatus;
    const std::string name = inputName(args.input);
    Output module, song;
    module.path = args.output.empty()
                      ? defaultOutput(args.input, {".mid", ".midi", ".MID", ".smf"}, ".ktz")
                      : args.output;
    song.path = args.song;
    if (!song.path.empty()) {
        if (song.path == module.path)
            return ctx.report.usage(
                "import-midi",
                "import-midi: --song and -o name the same file (" + outputName(song.path) + ")");
        if (!plan(ctx, song, args.force, {args.input, args.bank}, false)) return kFailureStatus;
    }
    if (!plan(ctx, module, args.force, {args.input, args.bank}, true)) return kFailureStatus;

    std::string bytes, why;
    if (!readInput(args.input, kMaxTextInput, bytes, why)) {
        ctx.report.error(name, why);
        return kFailureStatus;
    }
    std::optional<authoring::Bank> bank;
    if (args.bank.empty()) {
        authoring::Diagnostics diag;
        bank = authoring::builtinBank(diag);
        ctx.report.diagnostics("built-in bank", diag.errors, diag.warnings);
    } else {
        bank = readBank(ctx, args.bank);
    }
    if (!bank) return kFailureStatus;
    authoring::MidiImport result = authoring::importMidi(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *bank, args.midi);
    if (!result.error.empty()) {
        ctx.report.error(name, result.error);
        return kFailureStatus;
    }
    const std::vector<uint8_t> encoded = encodeModule(ctx, result.module, name);
    if (encoded.empty()) return kFailureStatus;
    std::string songText;
    if (!song.path.empty()) {
        Module index;
        buildIndex(index, encoded.data(), encoded.size());
        authoring::ExportOptions how;
        how.bank = &*bank;
        how.bankPath = bankPathFor(args.bank, song.path);
        auto text = authoring::exportSong(index, why, how);
        if (!text) {
            ctx.report.error(name, why);
            return kFailureStatus;
        }
        songText = std::move(*text);
    }
    // Both outputs are complete in their temporary files before either is
    // moved into place.
    if (!song.path.empty() &&
        !(openOut(ctx, song) && writeOut(ctx, song, songText.data(), songText.size())))
        return kFailureStatus;
    if (!(openOut(ctx, module) && writeOut(ctx, module, encoded.data(), encoded.size())))
        return kFailureStatus;
    if (!song.path.empty() && !commitOut(ctx, song)) return kFailureStatus;
    if (!commitOut(ctx, module)) return kFailureStatus;
    for (const std::string& line : result.summary) ctx.report.summary(name + ": " + line);
    ctx.report.summary(outputName(module.path) + ": " + std::to_string(encoded.size()) +
                       " bytes, " + std::to_string(eventCount(result.module)) + " events");
    return 0;
}

}  // namespace

void addAuthoringCommands(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<Args>();

    CLI::App* build = app.add_subcommand("build", "Build a module from a song (JSON)");
    build->add_option("SONG", args->input, "song file (- reads standard input)")->required();
    build->add_option("-o,--output", args->output,
                      "module to write, - for standard output (default: SONG as .ktz)");
    build->add_flag("--force", args->force, "replace an existing output file");
    addQuietFlag(*build, ctx);
    build->callback([args, &ctx] {
        ctx.activity = "building " + inputName(args->input);
        ctx.run = [args, &ctx] { return runBuild(ctx, *args); };
    });

    CLI::App* exp = app.add_subcommand("export", "Write a module as a song (JSON)");
    exp->add_option("FILE", args->input, "module file (- reads standard input)")->required();
    exp->add_option("-o,--output", args->output,
                    "song to write, - for standard output (default: FILE as .song.json)");
    exp->add_option("--bank", args->bank,
                    "bank whose patches the song refers to by name where they match");
    exp->add_flag("--force", args->force, "replace an existing output file");
    addQuietFlag(*exp, ctx);
    exp->callback([args, &ctx] {
        ctx.activity = "exporting " + inputName(args->input);
        ctx.run = [args, &ctx] { return runExport(ctx, *args); };
    });

    CLI::App* mid = app.add_subcommand("import-midi", "Build a module from a Standard MIDI File");
    mid->add_option("FILE", args->input, "MIDI file, format 0 or 1 (- reads standard input)")
        ->required();
    mid->add_option("--bank", args->bank, "patch bank (default: the bundled bank)");
    mid->add_option("-o,--output", args->output,
                    "module to write, - for standard output (default: FILE as .ktz)");
    mid->add_option("--song", args->song, "also write the result as a song (JSON)");
    mid->add_flag("--force", args->force, "replace existing output files");
    mid->add_flag("--keep-controller6", args->midi.keepController6,
                  "keep controller 6 (it moves the master high-cut in a module)");
    addQuietFlag(*mid, ctx);
    mid->callback([args, &ctx] {
        ctx.activity = "importing " + inputName(args->input);
        ctx.run = [args, &ctx] { return runImportMidi(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
