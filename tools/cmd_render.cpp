// Placeholder: ktz render.
#include "tools/commands.h"

namespace viradaz::ktz {

void addRenderCommand(CLI::App&, Context&) {}

}  // namespace viradaz::ktz
