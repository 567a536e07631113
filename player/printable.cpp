#include "player/printable.h"

#include <cstdint>
#include <cstdio>

namespace viradaz {

namespace {

// The length of the UTF-8 character at `at` (2..4), or 0 when the bytes
// there are not one.
size_t characterLength(std::string_view t, size_t at) {
    const auto c = static_cast<uint8_t>(t[at]);
    const size_t n = c >= 0xF0 && c <= 0xF4   ? 4
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xC2 && c < 0xE0  ? 2
                                              : 0;  // 0xF5..0xFF lead nothing
    if (n == 0 || at + n > t.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<uint8_t>(t[at + i]) & 0xC0) != 0x80) return 0;
    const auto c1 = static_cast<uint8_t>(t[at + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F) ||
        (c == 0xED && c1 > 0x9F))
        return 0;  // overlong, beyond U+10FFFF, or a surrogate
    return n;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char code[16];
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(code, sizeof code, "<U+%04X>", c);
            out += code;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = characterLength(text, i)) {
            const auto c1 = static_cast<uint8_t>(text[i + 1]);
            if (c == 0xC2 && c1 < 0xA0) {
                std::snprintf(code, sizeof code, "<U+%04X>", c1);  // C1: U+0080..U+009F
                out += code;
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        } else {
            std::snprintf(code, sizeof code, "<0x%02X>", c);
            out += code;
            ++i;
        }
    }
    return out;
}

}  // namespace viradaz
