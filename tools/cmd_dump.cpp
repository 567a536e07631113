// ktz dump: every event in the order the sequencer serves it.
#include "tools/commands.h"

namespace viradaz::ktz {

void addDumpCommand(CLI::App&, Context&) {}

}  // namespace viradaz::ktz
