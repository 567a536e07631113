#include "ktz/synth/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "authoring/patches/names.h"
#include "ktz/play/screen.h"
#include "ktz/text_style.h"

namespace viradaz::ktz::synth {

namespace {

constexpr double kFloorDb = -48.0;
constexpr int kMeterWidth = 20;

std::string styled(const std::string& text, const char* style, bool color) {
    return color ? style + text + kReset : text;
}

std::string meter(float peak, bool color) {
    const double db = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -1e9;
    int filled = static_cast<int>(std::lround((db - kFloorDb) / -kFloorDb * kMeterWidth));
    filled = std::clamp(filled, 0, kMeterWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    std::string rest(static_cast<size_t>(kMeterWidth - filled), '.');
    return styled(bar, db > -1.0 ? kRed : kGreen, color && filled > 0) + styled(rest, kDim, color);
}

std::string notesText(const std::vector<int>& keys) {
    std::string t;
    for (int k : keys) {
        if (!t.empty()) t.push_back(' ');
        t.append(authoring::keyName(k));
    }
    return t;
}

}  // namespace

std::string describeMessage(uint32_t packed) {
    if (packed == 0) return "none yet";
    const int status = static_cast<int>(packed & 0xFF), d1 = static_cast<int>(packed >> 8 & 0xFF),
              d2 = static_cast<int>(packed >> 16 & 0xFF);
    const int kind = status >> 4, ch = (status & 15) + 1;
    char hex[16];
    const bool one = kind == 0xC || kind == 0xD;
    if (one)
        std::snprintf(hex, sizeof hex, "%02X %02X", status, d1);
    else
        std::snprintf(hex, sizeof hex, "%02X %02X %02X", status, d1, d2);
    std::string c = ", channel " + std::to_string(ch);
    std::string what;
    switch (kind) {
        case 0x8:
            what = "note off" + c + ", " + authoring::keyName(d1);
            break;
        case 0x9:
            what = (d2 ? "note on" : "note off") + c + ", " + authoring::keyName(d1) +
                   (d2 ? ", velocity " + std::to_string(d2) : "");
            break;
        case 0xA:
            what = "key pressure" + c;
            break;
        case 0xB:
            what = "controller " + std::to_string(d1) + c + ", " + std::to_string(d2);
            break;
        case 0xC:
            what = "program change" + c + ", " + std::to_string(d1);
            break;
        case 0xD:
            what = "channel pressure" + c;
            break;
        default:
            what = "pitch bend" + c + ", " + std::to_string((d2 << 7 | d1) - 8192);
            break;
    }
    return std::string(hex) + "  " + what;
}

std::vector<std::string> drawSynthScreen(const SynthScreen& s, int width, int height, bool color) {
    std::vector<std::string> lines;
    auto add = [&](const std::string& text) {
        lines.push_back(text.find('\x1b') == std::string::npos ? play::fitText(text, width) : text);
    };
    char latency[64];
    std::snprintf(latency, sizeof latency, "%.1f ms", s.latencyMs);
    add(styled("ktz synth", kBold, color) + "  " + play::fitText(s.output, width - 11));
    add("latency " + std::string(s.latencyMs > 0 ? latency : "-") + "   xruns " +
        std::to_string(s.xruns) + "   voices " + std::to_string(s.voices) + "/16   " +
        (s.recording.empty()
             ? std::string("not recording")
             : "recording " + std::to_string(s.recorded) + " events to " + s.recording) +
        "   bank " + s.bank);
    add("MIDI in: " + s.inputs);
    add("last: " + describeMessage(s.lastMessage));
    add("keyboard: octave " + std::to_string(s.octave) + " (z = C" + std::to_string(s.octave) +
        ")   velocity " + std::to_string(s.velocity) + "   " +
        (s.keyboardHeld.empty() ? std::string() : "held " + notesText(s.keyboardHeld)));
    if (s.presetName.empty()) {
        add("preset: (edited)");
        add("");
    } else {
        std::string tags;
        for (const std::string& t : s.presetTags) tags += (tags.empty() ? "" : ", ") + t;
        const std::string where =
            (s.presetCategory.empty() ? std::string() : s.presetCategory + " ") +
            std::to_string(s.presetPosition) + "/" + std::to_string(s.presetCount);
        std::string line =
            "preset: " + where + "  " + s.presetName + (tags.empty() ? "" : "  (" + tags + ")");
        if (s.demo) {
            // The phrase's mark stays in sight however long the tags are.
            const std::string mark = "  > phrase";
            line = play::fitText(line, std::max(0, width - static_cast<int>(mark.size()))) + mark;
        }
        add(line);
        add("  " + s.presetDescription);
    }
    if (s.help) {
        add("");
        add("z s x d c v g b h n j m , l . ; /   piano keys from C (the lower row)");
        add("q 2 w 3 e r 5 t 6 y 7 u i 9 o 0 p   an octave higher (the upper row)");
        add("left right  octave      up down  velocity");
        add("< >  channel            [ ]  category, - =  preset (previous, next)");
        add("Enter  the category's phrase with the preset, on the keyboard's channel");
        add("space  silence the keyboard and the phrase     ?  this help     Esc  quit");
        add("A note lasts while its key repeats, and a moment after.");
    } else {
        for (size_t i = 0; i < s.channels.size(); ++i) {
            const SynthChannelRow& r = s.channels[i];
            char head[32];
            std::snprintf(head, sizeof head, "%2u %s ", static_cast<unsigned>(i + 1),
                          r.selected ? ">" : " ");
            std::string name = play::fitText(r.patch + (r.drums ? " (drums)" : ""), 24);
            name.resize(std::max<size_t>(name.size(), 24), ' ');
            std::string row = std::string(head) + (r.selected ? styled(name, kCyan, color) : name) +
                              " " + meter(r.peak, color) + " " +
                              play::fitText(notesText(r.notes), std::max(0, width - 51));
            add(row);
        }
    }
    const bool message = !s.message.empty();
    if (message) {
        const std::string m = play::fitText(s.message, width);
        add(s.messageIsError ? styled(m, kRed, color) : m);
    }
    add(styled(play::fitText("z..p play  <> channel  [] category  -= preset  Enter phrase  ? help  "
                             "Esc quit",
                             width),
               kDim, color));
    // Fit: a message takes the key line's place, then channels go, last first.
    if (static_cast<int>(lines.size()) > height && message) lines.pop_back();
    while (static_cast<int>(lines.size()) > height && lines.size() > 2)
        lines.erase(lines.end() - 2);
    return lines;
}

}  // namespace viradaz::ktz::synth
