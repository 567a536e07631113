// ktz import-midi: a module, and a song if asked, from a Standard MIDI File.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authoring/midi/import.h"
#include "authoring/song/song_format.h"
#include "ktz/authoring_io.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"

namespace viradaz::ktz {

namespace {

struct ImportArgs {
    std::string input, output, bank, song;
    bool force = false;
    authoring::MidiImportOptions midi;
};

// The bank the import uses: --bank, or the bundled one.
std::optional<authoring::Bank> importBank(Context& ctx, const std::string& path) {
    if (!path.empty()) return readBank(ctx, path);
    authoring::Diagnostics diag;
    auto bank = authoring::builtinBank(diag);
    ctx.report.diagnostics("built-in bank", diag.errors, diag.warnings);
    return bank;
}

// The imported module written as a song; nothing after reporting.
std::optional<std::string> songOf(Context& ctx, const std::vector<uint8_t>& module,
                                  const authoring::Bank& bank, const ImportArgs& args,
                                  const std::string& songPath) {
    Module index;
    buildIndex(index, module.data(), module.size());
    authoring::ExportOptions how;
    how.bank = &bank;
    how.bankPath = bankPathFor(args.bank, songPath);
    std::string why;
    auto text = authoring::exportSong(index, why, how);
    if (!text) ctx.report.error(inputName(args.input), why);
    return text;
}

int runImportMidi(Context& ctx, const ImportArgs& args) {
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
    const std::optional<authoring::Bank> bank = importBank(ctx, args.bank);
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
        auto text = songOf(ctx, encoded, *bank, args, song.path);
        if (!text) return kFailureStatus;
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

void addImportMidiCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<ImportArgs>();
    CLI::App* cmd = app.add_subcommand("import-midi", "Build a module from a Standard MIDI File");
    cmd->add_option("FILE", args->input, "MIDI file, format 0 or 1 (- reads standard input)")
        ->required();
    cmd->add_option("--bank", args->bank, "patch bank (default: the bundled bank)");
    cmd->add_option("-o,--output", args->output,
                    "module to write, - for standard output (default: FILE as .ktz)");
    cmd->add_option("--song", args->song, "also write the result as a song (JSON)");
    cmd->add_flag("--force", args->force, "replace existing output files");
    cmd->add_flag("--keep-controller6", args->midi.keepController6,
                  "keep controller 6 (it moves the master high-cut in a module)");
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx] {
        ctx.activity = "importing " + inputName(args->input);
        ctx.run = [args, &ctx] { return runImportMidi(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
