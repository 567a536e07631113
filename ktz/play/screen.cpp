#include "ktz/play/screen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ktz/text_style.h"
#include "player/printable.h"

namespace viradaz::ktz::play {

namespace {

constexpr double kMeterFloorDb = -48.0;  // the left end of a meter

// Columns of UTF-8 text: every byte that does not continue a character.
int columns(const std::string& text) {
    int n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// A line under construction: text with colour spans, and its width.
// Text beyond `limit` columns is cut off.
class Line {
public:
    Line(bool color, int limit) : color_(color), limit_(limit) {}
    Line& add(std::string text, const char* style = nullptr) {
        text = fitText(text, limit_ - width_);
        if (text.empty()) return *this;
        if (style && color_) text_ += style;
        text_ += text;
        if (style && color_) text_ += kReset;
        width_ += columns(text);
        return *this;
    }
    Line& pad(int to) {
        if (to > width_) add(std::string(static_cast<size_t>(to - width_), ' '));
        return *this;
    }
    int width() const { return width_; }
    const std::string& text() const { return text_; }

private:
    bool color_;
    int limit_;
    std::string text_;
    int width_ = 0;
};

double decibels(float peak) {
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -1e9;
}

// "-12.5 dB", right-aligned in `width` columns; "-inf dB" for nothing at all.
std::string dbText(float peak, int width = 0) {
    const double db = decibels(peak);
    char text[24];
    if (db < -200.0)
        std::snprintf(text, sizeof text, "%*s dB", std::max(width - 3, 0), "-inf");
    else if (db >= 0.05)  // above full scale: it clips
        std::snprintf(text, sizeof text, "%+*.1f dB", std::max(width - 3, 0), db);
    else
        std::snprintf(text, sizeof text, "%*.1f dB", std::max(width - 3, 0), db);
    return text;
}

const char* levelStyle(float peak) {
    const double db = decibels(peak);
    if (db >= -0.5) return kRed;
    if (db >= -6.0) return kYellow;
    return kGreen;
}

// A meter `width` columns wide between brackets.
void meter(Line& line, float peak, int width, bool silent) {
    const double db = std::max(kMeterFloorDb, std::min(0.0, decibels(peak)));
    int filled = static_cast<int>(std::lround((db - kMeterFloorDb) / -kMeterFloorDb * width));
    if (peak <= 0.0f) filled = 0;
    line.add("[");
    line.add(std::string(static_cast<size_t>(filled), '#'), silent ? kDim : levelStyle(peak));
    line.add(std::string(static_cast<size_t>(width - filled), '.'), kDim);
    line.add("]");
}

std::string transportText(const ScreenState& s) {
    if (!s.waiting.empty()) return s.waiting + "...";
    switch (s.transport) {
        case Transport::playing:
        case Transport::fadingIn:
            return "> playing";
        case Transport::fadingOut:
        case Transport::paused:
            return "|| paused";
        case Transport::ended:
            return "[] ended";
    }
    return "";
}

const char* loopText(LoopMode mode) {
    switch (mode) {
        case LoopMode::off:
            return "";
        case LoopMode::song:
            return "loop song";
        case LoopMode::list:
            return "loop list";
    }
    return "";
}

std::string channelKey(int channel) {
    return std::string(
        1, channel <= 9 ? static_cast<char>('0' + channel) : static_cast<char>('a' + channel - 10));
}

const std::vector<std::pair<std::string, std::string>>& helpLines() {
    static const std::vector<std::pair<std::string, std::string>> lines = {
        {"space", "pause, resume; at the end, play again"},
        {"<- ->", "back, on 5 seconds"},
        {"up down", "on, back 60 seconds"},
        {"Home 0", "from the start"},
        {"n p", "next, previous file"},
        {"l", "loop: off, song, whole list"},
        {"+ -", "volume"},
        {"1..9 a..g", "mute channel 1..16 (again: unmute)"},
        {"s, 1..9 a..g", "solo a channel (again: unsolo)"},
        {"!", "every channel heard again"},
        {"?", "this help; any key closes it"},
        {"q", "quit"},
    };
    return lines;
}

}  // namespace

std::string fitText(const std::string& text, int width) {
    const std::string safe = printable(text);
    std::string out;
    int cols = 0;
    for (char ch : safe) {
        const bool continues = (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
        if (!continues && cols == width) break;
        out += ch;
        if (!continues) ++cols;
    }
    return out;
}

std::vector<std::string> wrapText(const std::string& text, int width, int most) {
    std::vector<std::string> lines;
    std::string rest = fitText(text, 1 << 20);
    while (!rest.empty() && static_cast<int>(lines.size()) < most) {
        if (columns(rest) <= width) {
            lines.push_back(rest);
            break;
        }
        std::string line = fitText(rest, width);
        // Break at the last space that leaves the line at least half full.
        const size_t space = line.rfind(' ');
        if (space != std::string::npos && columns(line.substr(0, space)) >= width / 2)
            line.resize(space);
        rest.erase(0, line.size());
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (static_cast<int>(lines.size()) == most - 1 && !rest.empty()) {
            const std::string cut = fitText(line, std::max(0, width - 3));
            line = cut + "...";
        }
        lines.push_back(line);
    }
    return lines;
}

std::string clockText(uint64_t samples) {
    const uint64_t tenths = samples * 10 / kSampleRate;
    const uint64_t seconds = tenths / 10;
    char text[40];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(tenths % 10));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu.%llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(tenths % 10));
    return text;
}

// "90", "1:30", "1:30.5" or "1:02:03.5" as seconds.
std::optional<double> parseClock(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    double total = 0.0;
    size_t at = 0;
    int fields = 0;
    for (;;) {
        const size_t colon = text.find(':', at);
        const std::string part =
            text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos)
            return std::nullopt;
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
        const bool last = colon == std::string::npos;
        if (!last && part.find('.') != std::string::npos) return std::nullopt;
        if (fields > 0 && v >= 60.0) return std::nullopt;
        total = total * 60.0 + v;
        if (++fields > 3) return std::nullopt;
        if (last) break;
        at = colon + 1;
    }
    if (total > kMaxClockSeconds) return std::nullopt;
    return total;
}

std::string fileLine(const std::string& name, const SongFacts& facts, uint64_t length) {
    const int channels = std::popcount(facts.channelsWithNotes);
    const SongPlace start = placeAt(facts, 0);
    char text[128];
    std::snprintf(text, sizeof text, ": %s (last event %s), %d channel%s, %.0f bpm, %d/%d",
                  clockText(length).c_str(), clockText(facts.lastEventSample).c_str(), channels,
                  channels == 1 ? "" : "s", start.bpm, start.numerator, start.denominator);
    return fitText(name, 200) + text;
}

namespace {

// The file, and where it stands in the list.
Line titleLine(const ScreenState& s, int width, bool color) {
    Line l(color, width);
    std::string right;
    if (s.fileCount > 1)
        right = "file " + std::to_string(s.fileIndex + 1) + " of " + std::to_string(s.fileCount);
    if (s.watching) right += right.empty() ? "watching" : ", watching";
    const int room = width - 10 - (right.empty() ? 0 : columns(right) + 2);
    l.add("ktz play  ", kBold).add(fitText(s.name, std::max(room, 1)), kCyan);
    if (!right.empty()) l.pad(width - columns(right)).add(right);
    return l;
}

// Transport, position, length and progress.
Line transportLine(const ScreenState& s, int width, bool color) {
    Line l(color, width);
    const std::string state = transportText(s);
    const char* style =
        s.transport == Transport::playing || s.transport == Transport::fadingIn ? kGreen : kYellow;
    l.add(state, s.waiting.empty() ? style : kYellow).pad(11);
    l.add(clockText(s.position) + " / " + clockText(s.length) + "  ");
    const std::string loop = loopText(s.loop);
    const int bar = width - l.width() - 2 - (loop.empty() ? 0 : columns(loop) + 2);
    if (bar >= 5) {
        const double done =
            s.length == 0
                ? 1.0
                : std::min(1.0, static_cast<double>(s.position) / static_cast<double>(s.length));
        const int filled = static_cast<int>(done * bar);
        // The last event is marked where the tail begins.
        int mark = -1;
        if (s.lastEvent < s.length && s.length > 0)
            mark = static_cast<int>(static_cast<double>(s.lastEvent) /
                                    static_cast<double>(s.length) * bar);
        l.add("[").add(std::string(static_cast<size_t>(filled), '#'));
        std::string rest(static_cast<size_t>(bar - filled), '-');
        if (mark >= filled && mark < bar) rest[static_cast<size_t>(mark - filled)] = '|';
        l.add(rest, kDim).add("]");
    }
    if (!loop.empty()) l.add("  ").add(loop, kCyan);
    return l;
}

// The song at the position, and the engine: the clip count when there is
// one, and the load last, dropped first when the line is short.
Line engineLine(const ScreenState& s, int width, bool color) {
    Line l(color, width);
    char text[160];
    std::snprintf(text, sizeof text, "%.1f bpm  %d/%d  bar %u:%u  voices %2u/16  ", s.place.bpm,
                  s.place.numerator, s.place.denominator, s.place.bar, s.place.beat,
                  static_cast<unsigned>(s.voices));
    l.add(text);
    l.add("peak ").add(dbText(s.masterPeak), levelStyle(s.masterPeak));
    std::string clip;
    if (s.clipped > 0) clip = "  clip " + std::to_string(s.clipped);
    std::snprintf(text, sizeof text, "  vol %3.0f%%", static_cast<double>(s.volume) * 100.0);
    const std::string volume = text;
    std::snprintf(text, sizeof text, "  load %3.0f%%", static_cast<double>(s.load) * 100.0);
    const std::string load = text;
    l.add(clip, kRed);
    if (l.width() + columns(volume) + columns(load) <= width) l.add(load);
    l.add(volume);
    return l;
}

Line channelLine(const ScreenState& s, const ChannelRow& c, int width, bool color) {
    Line l(color, width);
    char label[16];
    std::snprintf(label, sizeof label, " %2d ", c.channel);
    l.add(label);
    l.add(s.soloArmed ? channelKey(c.channel) : " ", kDim);
    l.add(c.muted ? " M " : c.solo ? " S " : "   ", c.muted ? kRed : c.solo ? kYellow : nullptr);
    // The patch's name after the level, in up to a fifth of the width.
    const int nameRoom = c.patch.empty() ? 0 : std::min(columns(c.patch), width / 5);
    meter(l, c.silent ? 0.0f : c.peak, std::max(4, width - 22 - (nameRoom ? nameRoom + 2 : 0)),
          c.silent);
    if (!c.silent)
        l.add(" ").add(dbText(c.peak, 9));
    else if (nameRoom)
        l.pad(l.width() + 10);
    if (nameRoom) l.add("  ").add(fitText(c.patch, nameRoom), kDim);
    return l;
}

// The channels, or the help.
std::vector<Line> middleRows(const ScreenState& s, int width, bool color) {
    std::vector<Line> rows;
    if (s.help) {
        for (const auto& [keys, what] : helpLines()) {
            Line l(color, width);
            l.add("  ").add(keys, kBold).pad(18).add(what);
            rows.push_back(l);
        }
        return rows;
    }
    for (const ChannelRow& c : s.channels) rows.push_back(channelLine(s, c, width, color));
    if (s.channels.empty()) {
        Line l(color, width);
        l.add(" no channel has notes", kDim);
        rows.push_back(l);
    }
    return rows;
}

Line keysLine(const ScreenState& s, int width, bool color) {
    Line keys(color, width);
    keys.add(s.soloArmed ? fitText("solo: press the channel's key (1..9, a..g)", width)
                         : fitText("space pause  arrows seek  n p file  l loop  + - vol  1-g mute  "
                                   "? help  q quit",
                                   width),
             kDim);
    return keys;
}

// The top always; then the message, the key line and the blank lines as
// room allows; the rows get the rest, the last shown saying how many more.
std::vector<std::string> fitLines(const std::vector<Line>& top, const std::vector<Line>& rows,
                                  const std::vector<Line>& bottom, const Line& keys, bool soloArmed,
                                  int width, int height, bool color) {
    std::vector<std::string> out;
    auto emit = [&](const Line& l) {
        if (static_cast<int>(out.size()) < height) out.push_back(l.text());
    };
    for (const Line& l : top) emit(l);
    const int left = height - static_cast<int>(out.size());
    const int messageLines = static_cast<int>(bottom.size());
    const bool withKeys = left - messageLines - 1 >= 2 || (soloArmed && left > messageLines);
    int room = left - messageLines - (withKeys ? 1 : 0);
    const bool blanks = room >= static_cast<int>(rows.size()) + 2;
    if (blanks) room -= 2;
    if (blanks) emit(Line(color, width));
    const int shown = std::min(room, static_cast<int>(rows.size()));
    for (int i = 0; i < shown; ++i) {
        if (i == shown - 1 && shown < static_cast<int>(rows.size())) {
            Line more(color, width);
            more.add(" ... " + std::to_string(rows.size() - static_cast<size_t>(i)) + " more",
                     kDim);
            emit(more);
        } else {
            emit(rows[static_cast<size_t>(i)]);
        }
    }
    if (blanks) emit(Line(color, width));
    for (const Line& l : bottom) emit(l);
    if (withKeys) emit(keys);
    return out;
}

}  // namespace

std::vector<std::string> drawScreen(const ScreenState& s, int width, int height, bool color) {
    width = std::max(width, 20);
    height = std::max(height, 1);
    const std::vector<Line> top = {titleLine(s, width, color), transportLine(s, width, color),
                                   engineLine(s, width, color)};
    std::vector<Line> bottom;
    for (const std::string& part : wrapText(s.message, width)) {
        Line l(color, width);
        l.add(part, s.messageIsError ? kRed : kYellow);
        bottom.push_back(l);
    }
    return fitLines(top, middleRows(s, width, color), bottom, keysLine(s, width, color),
                    s.soloArmed, width, height, color);
}

}  // namespace viradaz::ktz::play
