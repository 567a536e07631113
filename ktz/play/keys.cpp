#include "ktz/play/keys.h"

namespace viradaz::ktz::play {

namespace {

constexpr size_t kMaxParams = 16;  // a longer sequence is not a key of ours

Key special(KeyKind kind) {
    return Key{kind, 0};
}

// The key a CSI or SS3 sequence ending in `final` stands for.
Key finalKey(char final, const std::string& params) {
    switch (final) {
        case 'A':
            return special(KeyKind::up);
        case 'B':
            return special(KeyKind::down);
        case 'C':
            return special(KeyKind::right);
        case 'D':
            return special(KeyKind::left);
        case 'H':
            return special(KeyKind::home);
        case '~': {
            // Home as "1~" or "7~", with modifiers after a semicolon.
            const std::string number = params.substr(0, params.find(';'));
            if (number == "1" || number == "7") return special(KeyKind::home);
            return special(KeyKind::other);
        }
        default:
            return special(KeyKind::other);
    }
}

}  // namespace

std::optional<Key> KeyDecoder::feed(uint8_t byte) {
    switch (state_) {
        case State::ground:
            if (byte == 0x1B) {
                state_ = State::escape;
                return std::nullopt;
            }
            if (byte >= 0xC0) {
                // The first byte of a multi-byte character: none is a key here.
                utf8Left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
                state_ = State::utf8;
                return special(KeyKind::other);
            }
            if (byte >= 0x80) return special(KeyKind::other);
            return Key{KeyKind::character, static_cast<char>(byte)};
        case State::utf8:
            if ((byte & 0xC0) == 0x80 && --utf8Left_ > 0) return std::nullopt;
            state_ = State::ground;
            if ((byte & 0xC0) == 0x80) return std::nullopt;
            return feed(byte);
        case State::escape:
            if (byte == '[') {
                state_ = State::csi;
                params_.clear();
                overlong_ = false;
                return std::nullopt;
            }
            if (byte == 'O') {
                state_ = State::ss3;
                return std::nullopt;
            }
            // Escape twice: the first is a key of its own. Escape before
            // another byte is what a terminal sends for Alt with that key:
            // the key itself.
            if (byte == 0x1B) return special(KeyKind::escape);
            state_ = State::ground;
            return feed(byte);
        case State::csi:
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::ground;
                if (overlong_) return special(KeyKind::other);
                return finalKey(static_cast<char>(byte), params_);
            }
            if (byte < 0x20 || byte > 0x3F) {
                state_ = State::ground;
                return special(KeyKind::other);
            }
            // A sequence longer than any key's is read to its end all the same.
            if (params_.size() < kMaxParams)
                params_ += static_cast<char>(byte);
            else
                overlong_ = true;
            return std::nullopt;
        case State::ss3:
            state_ = State::ground;
            return finalKey(static_cast<char>(byte), "");
    }
    return std::nullopt;
}

std::optional<Key> KeyDecoder::flush() {
    const State was = state_;
    state_ = State::ground;
    switch (was) {
        case State::ground:
        case State::utf8:
            return std::nullopt;
        case State::escape:
            return special(KeyKind::escape);
        case State::csi:
        case State::ss3:
            return special(KeyKind::other);
    }
    return std::nullopt;
}

std::vector<Key> decodeKeys(const std::string& bytes) {
    KeyDecoder d;
    std::vector<Key> keys;
    for (char c : bytes)
        if (auto k = d.feed(static_cast<uint8_t>(c))) keys.push_back(*k);
    if (auto k = d.flush()) keys.push_back(*k);
    return keys;
}

}  // namespace viradaz::ktz::play
