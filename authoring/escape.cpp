#include "authoring/escape.h"

#include <cstdint>
#include <cstdio>

namespace viradaz::authoring {

namespace {

// The length of the UTF-8 sequence at `s[i]` (well formed: no overlong
// forms, surrogates or code points above U+10FFFF), or 0.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    if (n == 0 || i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char shown[16];
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                std::snprintf(shown, sizeof shown, "<U+%04X>", c);
                out += shown;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const size_t n = sequenceLength(text, i);
        if (n == 0) {
            std::snprintf(shown, sizeof shown, "<0x%02X>", c);
            out += shown;
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F, the C1 controls (0x9B starts an escape sequence).
            std::snprintf(shown, sizeof shown, "<U+%04X>", static_cast<uint8_t>(text[i + 1]));
            out += shown;
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace viradaz::authoring
