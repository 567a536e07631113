// Placeholder: ktz build, export, import-midi.
#include "tools/commands.h"

namespace viradaz::ktz {

void addAuthoringCommands(CLI::App&, Context&) {}

}  // namespace viradaz::ktz
