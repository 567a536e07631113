#include "ktz/commands.h"

namespace viradaz::ktz {

void addQuietFlag(CLI::App& cmd, Context& ctx) {
    cmd.add_flag("-q,--quiet", ctx.report.quiet, "no summaries, progress or warnings");
}

void addBankOption(CLI::App& cmd, std::string& bank) {
    cmd.add_option("--bank", bank, "the patch bank for MIDI files (default: the bundled bank)");
}

CLI::Validator seedValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint64_t v = 0;
            if (text == "random") return {};
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                text.size() > 10 || !CLI::detail::lexical_cast(text, v) || v > 0xFFFFFFFFull)
                return "value " + text + " is neither a number from 0 to 4294967295 nor random";
            return {};
        },
        "SEED");
}

std::optional<uint32_t> seedOf(const std::string& text) {
    if (text == "random") return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text));
}

}  // namespace viradaz::ktz
