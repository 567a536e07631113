#include "ktz/report.h"

#include <unistd.h>

#include <cstdio>

#include "ktz/output_file.h"
#include "platform/console.h"
#include "player/printable.h"

namespace viradaz::ktz {

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Reporter::emit(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (erase_) erase_();
    // Names and text from files never drive the terminal.
    std::string text = printable(line);
    text += '\n';
    // Standard error as the run found it: a run with a console of its own has
    // pointed descriptor 2 itself at nothing (platform/console.h).
    std::fflush(platform::messages);
    writeAll(fileno(platform::messages), text.data(), text.size());  // nowhere to report a failure
    if (draw_) draw_();
}

void Reporter::error(const std::string& line) {
    emit(line);
}

void Reporter::error(const std::string& file, const std::string& what) {
    emit(file + ": " + what);
}

void Reporter::warning(const std::string& file, const std::string& what) {
    if (!quiet) emit(file + ": warning: " + what);
}

void Reporter::summary(const std::string& line) {
    if (!quiet) emit(line);
}

void Reporter::diagnostics(const std::string& file, const std::vector<std::string>& errors,
                           const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings) warning(file, w);
    constexpr size_t kShown = 40;
    for (size_t i = 0; i < errors.size() && i < kShown; ++i) error(file, errors[i]);
    if (errors.size() > kShown)
        error(file, "and " + std::to_string(errors.size() - kShown) + " more errors");
}

int Reporter::usage(const std::string& command, const std::string& problem) {
    emit("ktz: " + problem + "; see 'ktz help" + (command.empty() ? "" : " " + command) + "'");
    return kUsageStatus;
}

void Reporter::setOverlay(std::function<void()> erase, std::function<void()> draw) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    erase_ = std::move(erase);
    draw_ = std::move(draw);
}

void Reporter::withLock(const std::function<void()>& f) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    f();
}

}  // namespace viradaz::ktz
