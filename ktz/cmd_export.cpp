// ktz export: a module (or a song or MIDI file, made into one) written as a song.
#include <memory>
#include <string>

#include "authoring/song/song_format.h"
#include "ktz/authoring_io.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/module_input.h"

namespace viradaz::ktz {

namespace {

struct ExportArgs {
    std::string input, output, bank;
    bool force = false, everyNote = false;
};

int runExport(Context& ctx, const ExportArgs& args) {
    if (!needsOutput(ctx, "export", args.input, args.output, args.bank)) return kUsageStatus;
    Output out;
    out.path =
        args.output.empty() ? defaultOutput(args.input, {".ktz"}, ".song.json") : args.output;
    if (!plan(ctx, out, args.force, {args.input, args.bank}, false)) return kFailureStatus;
    BankSource bankSource(args.bank);
    InputOptions options;
    options.bank = &bankSource;
    ModuleInput input;
    InputMessages messages;
    const bool ok = readModuleInput(args.input, options, input, messages);
    report(ctx.report, messages);
    if (!ok) return kFailureStatus;
    // A MIDI file's patches are named after the bank it was imported with.
    const authoring::Bank* bank = input.bank;
    if (!bank && !args.bank.empty()) {
        messages.clear();
        bank = bankSource.get(messages);
        report(ctx.report, messages);
        if (!bank) return kFailureStatus;
    }
    Module m;
    buildIndex(m, input.data(), input.size());
    authoring::ExportOptions how;
    how.bank = bank;
    how.bankPath = bankPathFor(args.bank, out.path);
    how.patterns = !args.everyNote;
    std::string why;
    auto song = authoring::exportSong(m, why, how);
    if (!song) {
        ctx.report.error(inputName(args.input), why);
        return kFailureStatus;
    }
    return writeWhole(ctx, out, song->data(), song->size()) ? 0 : kFailureStatus;
}

}  // namespace

void addExportCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<ExportArgs>();
    CLI::App* cmd = app.add_subcommand("export", "Write a module as a song (JSON)");
    cmd->add_option("FILE", args->input,
                    "module, song file or Standard MIDI File (- reads standard input)")
        ->required();
    cmd->add_option("-o,--output", args->output,
                    "song to write, - for standard output (default: FILE as .song.json)");
    cmd->add_option("--bank", args->bank,
                    "bank whose patches the song refers to by name where they match; a MIDI file's "
                    "patches come from it (default: the bundled bank)");
    cmd->add_flag("--every-note", args->everyNote,
                  "write every note where it plays, the bars that repeat as well (no patterns)");
    cmd->add_flag("-f,--force", args->force, "replace an existing output file");
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx] {
        ctx.activity = "exporting " + inputName(args->input);
        ctx.run = [args, &ctx] { return runExport(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
