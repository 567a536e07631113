// ktz: inspect, check, render and author KTZ modules.
#include <CLI/CLI.hpp>

#include "tools/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"ktz: inspect, check, render and author KTZ modules"};
    app.require_subcommand(1);
    viradaz::ktz::Context ctx;
    viradaz::ktz::addCheckCommand(app, ctx);
    viradaz::ktz::addInfoCommand(app, ctx);
    viradaz::ktz::addDumpCommand(app, ctx);
    viradaz::ktz::addRenderCommand(app, ctx);
    viradaz::ktz::addAuthoringCommands(app, ctx);
    CLI11_PARSE(app, argc, argv);
    return ctx.exitCode;
}
