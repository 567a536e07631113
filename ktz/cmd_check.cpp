// ktz check: validate modules, songs and MIDI files.
#include <memory>
#include <string>
#include <vector>

#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/module_input.h"
#include "ktz/output_file.h"
#include "player/printable.h"

namespace viradaz::ktz {

namespace {

struct CheckArgs {
    std::vector<std::string> files;
    std::string bank;
};

int runCheck(Context& ctx, const CheckArgs& args) {
    int status = 0;
    StdoutText out;
    BankSource bank(args.bank);
    InputOptions options;
    options.bank = &bank;
    for (const std::string& path : args.files) {
        ModuleInput input;
        InputMessages messages;
        const bool ok = readModuleInput(path, options, input, messages);
        report(ctx.report, messages);
        if (ok) {
            if (!ctx.report.quiet) out.add(printable(inputName(path)) + ": ok\n");
        } else {
            status = kFailureStatus;
        }
    }
    std::string error;
    if (!out.finish(error)) {
        ctx.report.error("standard output", error);
        status = kFailureStatus;
    }
    return status;
}

}  // namespace

void addCheckCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<CheckArgs>();
    CLI::App* cmd = app.add_subcommand(
        "check", "Validate modules, songs and MIDI files: exit 0 when every one gives a module");
    cmd->add_option("FILE", args->files, kInputFilesHelp)->required();
    addBankOption(*cmd, args->bank);
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx]() {
        ctx.activity = "checking " + inputName(args->files.front());
        ctx.run = [args, &ctx]() { return runCheck(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
