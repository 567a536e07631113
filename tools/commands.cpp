#include "tools/commands.h"

namespace viradaz::ktz {

void addQuietFlag(CLI::App& cmd, Context& ctx) {
    cmd.add_flag("-q,--quiet", ctx.report.quiet, "no summaries, progress or warnings");
}

}  // namespace viradaz::ktz
