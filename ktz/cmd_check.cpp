// ktz check: validate modules.
#include <memory>
#include <string>
#include <vector>

#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"

namespace viradaz::ktz {

namespace {

int runCheck(Context& ctx, const std::vector<std::string>& files) {
    int status = 0;
    StdoutText out;
    for (const std::string& path : files) {
        ModuleImage image;
        const LoadResult r = loadModule(path, image);
        if (r.ok()) {
            if (!ctx.report.quiet) out.add(inputName(path) + ": ok\n");
        } else {
            ctx.report.error(describeLoadFailure(inputName(path), r));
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
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* cmd = app.add_subcommand("check",
                                       "Validate modules: exit 0 when every one is valid (- reads "
                                       "standard input)");
    cmd->add_option("FILE", *files, "module files")->required();
    addQuietFlag(*cmd, ctx);
    cmd->callback([files, &ctx]() {
        ctx.activity = "checking " + inputName(files->front());
        ctx.run = [files, &ctx]() { return runCheck(ctx, *files); };
    });
}

}  // namespace viradaz::ktz
