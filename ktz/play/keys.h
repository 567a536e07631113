// The keys of `ktz play`, decoded from the bytes a terminal sends: plain
// characters, and the escape sequences of the arrow and Home keys in both of
// the forms terminals use (CSI "ESC [" and SS3 "ESC O", with or without
// parameters such as modifiers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace viradaz::ktz::play {

enum class KeyKind : uint8_t {
    character,  // `character` holds it (an ASCII byte)
    left,
    right,
    up,
    down,
    home,
    escape,  // Escape alone
    other,   // a special key or a sequence that means nothing here
};

struct Key {
    KeyKind kind = KeyKind::other;
    char character = 0;
    bool operator==(const Key&) const = default;
};

// Bytes in, keys out. An escape sequence may arrive in pieces; `flush`, called
// when no byte has followed for a moment, ends one that is still open (a lone
// Escape becomes the escape key).
class KeyDecoder {
public:
    std::optional<Key> feed(uint8_t byte);
    std::optional<Key> flush();
    bool pending() const { return state_ != State::ground; }

private:
    enum class State : uint8_t { ground, escape, csi, ss3, utf8 };
    State state_ = State::ground;
    std::string params_;     // CSI parameter bytes
    bool overlong_ = false;  // more of them than any key of ours has
    int utf8Left_ = 0;       // continuation bytes still to skip
};

// Every key in `bytes`, flushed at the end.
std::vector<Key> decodeKeys(const std::string& bytes);

}  // namespace viradaz::ktz::play
