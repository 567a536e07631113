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
#include "ktz/module_input.h"

namespace viradaz::ktz {

namespace {

struct ImportArgs {
    std::string input, output, bank, song;
    bool force = false;
    authoring::MidiImportOptions midi;
};

// The module beside a MIDI file: its extension (.mid, .kar, ...) replaced.
std::string moduleFileFor(const std::string& input) {
    const size_t slash = input.find_last_of("/\\");
    const size_t dot = input.rfind('.');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
        return input + ".ktz";
    return input.substr(0, dot) + ".ktz";
}

// The imported module written as a song; nothing after reporting.
std::optional<std::string> songOf(Context& ctx, const std::vector<uint8_t>& module,
                                  const authoring::Bank& bank, const ImportArgs& args,
                                  const std::string& songPath) {
    Module index;
    buildIndex(index, module.data(), module.size());
    authoring::ExportOptions how;
    how.bank = &bank;
    // Without --bank the song refers to the bundled bank by name.
    how.bankPath = args.bank.empty() ? authoring::kBuiltinBank : bankPathFor(args.bank, songPath);
    std::string why;
    auto text = authoring::exportSong(index, why, how);
    if (!text) ctx.report.error(inputName(args.input), why);
    return text;
}

int runImportMidi(Context& ctx, const ImportArgs& args) {
    if (!needsOutput(ctx, "import-midi", args.input, args.output, args.bank)) return kUsageStatus;
    const std::string name = inputName(args.input);
    Output module, song;
    module.path = args.output.empty() ? moduleFileFor(args.input) : args.output;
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
    BankSource source(args.bank);
    InputMessages messages;
    const authoring::Bank* bank = source.get(messages);
    report(ctx.report, messages);
    if (!bank) return kFailureStatus;
    FileMessages imported{name, {}, {}, {}};
    ModuleData data;
    const std::vector<uint8_t> encoded = importMidiModule(bytes, *bank, args.midi, imported, &data);
    ctx.report.diagnostics(name, imported.errors, imported.warnings);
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
    for (const std::string& line : imported.summary) ctx.report.summary(name + ": " + line);
    ctx.report.summary(outputName(module.path) + ": " + std::to_string(encoded.size()) +
                       " bytes, " + plural(eventCount(data), "event", "events"));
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
    cmd->add_flag("-f,--force", args->force, "replace existing output files");
    cmd->add_flag("--keep-controller6", args->midi.keepController6,
                  "keep controller 6 (it moves the master high-cut in a module)");
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx] {
        ctx.activity = "importing " + inputName(args->input);
        ctx.run = [args, &ctx] { return runImportMidi(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
