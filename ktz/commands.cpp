#include "ktz/commands.h"

#include <cmath>
#include <cstdio>

#include "ktz/play/screen.h"

namespace viradaz::ktz {

void addQuietFlag(CLI::App& cmd, Context& ctx) {
    cmd.add_flag("-q,--quiet", ctx.report.quiet, "no summaries, progress or warnings");
}

void addBankOption(CLI::App& cmd, std::string& bank) {
    cmd.add_option("--bank", bank, "the patch bank for MIDI files (default: the bundled bank)");
}

CLI::Validator timeValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (!play::parseClock(text))
                return "value " + text + " is not a time (SECONDS, M:SS or H:MM:SS, up to a day)";
            return {};
        },
        "TIME");
}

CLI::Validator numberValidator(double low, double high, const std::string& what) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", low, high);
    const std::string text = what + " from " + range;
    return CLI::Validator(
        [low, high, text](std::string& value) -> std::string {
            double v = 0.0;
            if (!CLI::detail::lexical_cast(value, v) || !std::isfinite(v) || v < low || v > high)
                return "value " + value + " is not " + text;
            return {};
        },
        "NUMBER");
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
