// ktz info: the facts of a module.
#include <memory>
#include <string>

#include "authoring/inspect.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"

namespace viradaz::ktz {

namespace {

struct InfoArgs {
    std::string file;
    bool json = false;
};

int runInfo(Context& ctx, const InfoArgs& args) {
    ModuleImage image;
    const LoadResult r = loadModule(args.file, image);
    if (!r.ok()) {
        ctx.report.error(describeLoadFailure(inputName(args.file), r));
        return kFailureStatus;
    }
    Module m;
    buildIndex(m, image.data(), image.size());
    StdoutText out;
    out.add(args.json ? authoring::moduleInfoJson(m, 2) + "\n" : authoring::moduleInfoText(m));
    std::string error;
    if (out.finish(error)) return 0;
    ctx.report.error("standard output", error);
    return kFailureStatus;
}

}  // namespace

void addInfoCommand(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* cmd = app.add_subcommand("info", "Summarise a module (- reads standard input)");
    cmd->add_flag("--json", args->json, "print one JSON object");
    cmd->add_option("FILE", args->file, "module file")->required();
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx]() {
        ctx.activity = "summarising " + inputName(args->file);
        ctx.run = [args, &ctx]() { return runInfo(ctx, *args); };
    });
}

}  // namespace viradaz::ktz
