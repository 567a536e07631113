// The status area of `ktz play`: what it shows, drawn into lines that fit the
// terminal (80x24 holds everything, 16 channels included; a smaller one
// drops the key hints, then channels), with colours unless told not to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ktz/play/load.h"
#include "ktz/play/session.h"

namespace viradaz::ktz::play {

struct ChannelRow {
    int channel = 1;      // 1..16
    bool muted = false;   // muted with its key
    bool solo = false;    // soloed
    bool silent = false;  // not heard: muted, or another channel is soloed
    float peak = 0.0f;    // what the strip adds to the mix, largest magnitude lately
    std::string patch;    // the name of its patch, or empty
};

struct ScreenState {
    std::string name;  // the file, as given
    uint32_t fileIndex = 0, fileCount = 1;
    Transport transport = Transport::playing;
    std::string waiting;                // a change waiting for the snapshots ("seeking"), or empty
    uint64_t position = 0, length = 0;  // samples; length: the audible end
    bool lengthKnown = true;            // false while it is being measured
    uint64_t lastEvent = 0;             // where the last event is served
    uint64_t clipped = 0;               // samples the output clipped
    SongPlace place;
    uint8_t voices = 0;
    float masterPeak = 0.0f;
    float load = 0.0f;  // render time over real time
    float volume = 1.0f;
    LoopMode loop = LoopMode::off;
    bool watching = false;
    std::vector<ChannelRow> channels;
    bool soloArmed = false;  // `s` was pressed: a channel key solos
    bool help = false;
    std::string message;  // shown in its own line: an error, or a note
    bool messageIsError = false;
};

// At most `height` lines, none wider than `width` columns, with colour
// escapes only when `color`.
std::vector<std::string> drawScreen(const ScreenState& state, int width, int height, bool color);

// "M:SS.s", or "H:MM:SS.s" from an hour on.
std::string clockText(uint64_t samples);
// Seconds from "90", "1:30", "1:30.5" or "1:02:03.5", at most a day; nothing
// for anything else.
inline constexpr double kMaxClockSeconds = 86400.0;
std::optional<double> parseClock(const std::string& text);

// The line a file gets when standard output is not a terminal.
std::string fileLine(const std::string& name, const SongFacts& facts, uint64_t length);

// `text` with control characters written out (player/printable.h), cut to
// `width` columns.
std::string fitText(const std::string& text, int width);
// `text` made printable and broken into lines of at most `width` columns, at
// spaces where it can be; at most `most` lines, the last cut with "...".
std::vector<std::string> wrapText(const std::string& text, int width, int most = 4);

}  // namespace viradaz::ktz::play
