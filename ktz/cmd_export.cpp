// ktz export: a module written as a song.
#include <memory>
#include <optional>
#include <string>

#include "authoring/song/song_format.h"
#include "ktz/authoring_io.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"

namespace viradaz::ktz {

namespace {

struct ExportArgs {
    std::string input, output, bank;
    bool force = false;
};

int runExport(Context& ctx, const ExportArgs& args) {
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

}  // namespace

void addExportCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<ExportArgs>();
    CLI::App* cmd = app.add_subcommand("export", "Write a module as a song (JSON)");
    cmd->add_option("FILE", args->input, "module file (- reads standard input)")->required();
    cmd->add_option("-o,--output", args->output,
                    "song to write, - for standard output (default: FILE as .song.json)");
    cmd->add_option("--bank", args->bank,
                    "bank whose patches the song refers to by name where they match");
    cmd->add_flag("--force", args->force, "replace an existing output file");
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx] {
        ctx.activity = "exporting " + inputName(args->input);
        ctx.run = [args, &ctx] { return runExport(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
