// Placeholder: ktz check, info, dump.
#include "tools/commands.h"

namespace viradaz::ktz {

void addCheckCommand(CLI::App&, Context&) {}
void addInfoCommand(CLI::App&, Context&) {}
void addDumpCommand(CLI::App&, Context&) {}

}  // namespace viradaz::ktz
