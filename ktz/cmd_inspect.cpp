// ktz check and ktz info.
#include <memory>
#include <string>
#include <vector>

#include "authoring/inspect.h"
#include "ktz/commands.h"
#include "ktz/input_file.h"
#include "ktz/output_file.h"

namespace viradaz::ktz {

void addCheckCommand(CLI::App& app, Context& ctx) {
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* cmd = app.add_subcommand("check",
                                       "Validate modules: exit 0 when every one is valid (- reads "
                                       "standard input)");
    cmd->add_option("FILE", *files, "module files")->required();
    addQuietFlag(*cmd, ctx);
    cmd->callback([files, &ctx]() {
        ctx.activity = "checking " + inputName(files->front());
        ctx.run = [files, &ctx]() {
            int status = 0;
            StdoutText out;
            for (const std::string& path : *files) {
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
        };
    });
}

void addInfoCommand(CLI::App& app, Context& ctx) {
    struct Args {
        std::string file;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("info", "Summarise a module (- reads standard input)");
    cmd->add_flag("--json", args->json, "print one JSON object");
    cmd->add_option("FILE", args->file, "module file")->required();
    addQuietFlag(*cmd, ctx);
    cmd->callback([args, &ctx]() {
        ctx.activity = "summarising " + inputName(args->file);
        ctx.run = [args, &ctx]() {
            ModuleImage image;
            const LoadResult r = loadModule(args->file, image);
            if (!r.ok()) {
                ctx.report.error(describeLoadFailure(inputName(args->file), r));
                return kFailureStatus;
            }
            Module m;
            buildIndex(m, image.data(), image.size());
            StdoutText out;
            out.add(args->json ? authoring::moduleInfoJson(m, 2) + "\n"
                               : authoring::moduleInfoText(m));
            std::string error;
            if (out.finish(error)) return 0;
            ctx.report.error("standard output", error);
            return kFailureStatus;
        };
    });
}

}  // namespace viradaz::ktz
