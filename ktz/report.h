// How the `ktz` commands talk to the user. Data goes to standard output only
// when a command produces it there (`-o -`, info, dump, check); everything
// else is one line per message on standard error:
//
//   FILE: what is wrong          a failure that concerns one file
//   FILE: warning: what          a warning (not shown with -q)
//   FILE: 752 bytes, 3 events    a summary (not shown with -q)
//   ktz: what is wrong; see 'ktz help CMD'   a usage error (status 2)
//
// The readers of songs, banks and MIDI files return their messages as
// values; the commands hand them to the Reporter.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace viradaz::ktz {

inline constexpr int kUsageStatus = 2;  // the command line was wrong
inline constexpr int kFailureStatus = 1;

// "1 event", "3 events".
std::string plural(uint64_t n, const char* one, const char* many);

class Reporter {
public:
    bool quiet = false;  // -q: no summaries, progress or warnings

    void error(const std::string& line);                           // always shown
    void error(const std::string& file, const std::string& what);  // "FILE: what"
    void warning(const std::string& file, const std::string& what);
    void summary(const std::string& line);

    // A reader's messages about `file`: the warnings, then the errors (at
    // most 40, then how many more).
    void diagnostics(const std::string& file, const std::vector<std::string>& errors,
                     const std::vector<std::string>& warnings);

    // "ktz: PROBLEM; see 'ktz help COMMAND'"; returns kUsageStatus.
    int usage(const std::string& command, const std::string& problem);

    // Something drawn below the messages (render's progress bars): erased
    // before each message and drawn again after it, under the same lock.
    void setOverlay(std::function<void()> erase, std::function<void()> draw);
    // Runs `f` under the lock that orders the messages.
    void withLock(const std::function<void()>& f);

private:
    void emit(const std::string& line);
    std::recursive_mutex mutex_;
    std::function<void()> erase_, draw_;
};

}  // namespace viradaz::ktz
