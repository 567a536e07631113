#include "ktz/synth/keyboard.h"

#include <algorithm>
#include <cstring>

namespace viradaz::ktz::synth {

int pianoKey(char c) {
    static const char kLower[] = "zsxdcvgbhnjm,l.;/";
    static const char kUpper[] = "q2w3er5t6y7ui9o0p";
    if (c == 0) return -1;
    if (const char* p = std::strchr(kLower, c)) return static_cast<int>(p - kLower);
    if (const char* p = std::strchr(kUpper, c)) return 12 + static_cast<int>(p - kUpper);
    return -1;
}

bool ComputerKeyboard::key(const play::Key& key, Clock::time_point now) {
    using play::KeyKind;
    switch (key.kind) {
        case KeyKind::left:
            octave_ = std::max(0, octave_ - 1);
            return true;
        case KeyKind::right:
            octave_ = std::min(8, octave_ + 1);
            return true;
        case KeyKind::up:
            velocity_ = std::min(127, velocity_ + kVelocityStep);
            return true;
        case KeyKind::down:
            velocity_ = std::max(1, velocity_ - kVelocityStep);
            return true;
        case KeyKind::character:
            break;
        default:
            return false;
    }
    const char c = key.character;
    if (const int k = pianoKey(c); k >= 0) {
        noteOn(12 * (octave_ + 1) + k, now);
        return true;
    }
    switch (c) {
        case '<':
            silence();
            channel_ = (channel_ + 15) % 16;
            return true;
        case '>':
        case '\t':
            silence();
            channel_ = (channel_ + 1) % 16;
            return true;
        case '-':
            stepPatch(-1);
            return true;
        case '=':
        case '+':
            stepPatch(1);
            return true;
        case ' ':
            silence();
            return true;
        default:
            return false;
    }
}

void ComputerKeyboard::noteOn(int key, Clock::time_point now) {
    if (key < 0 || key > 127) return;
    for (Note& n : notes_)
        if (n.key == key && n.channel == channel_) {
            n.until = now + kHold;  // the key's repeat: it is still down
            return;
        }
    const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | channel_), static_cast<uint8_t>(key),
                            static_cast<uint8_t>(velocity_)};
    live::postMidi(session_, msg, 3);
    notes_.push_back({key, channel_, now + kHold});
}

void ComputerKeyboard::noteOff(const Note& note) {
    const uint8_t msg[3] = {static_cast<uint8_t>(0x80 | note.channel),
                            static_cast<uint8_t>(note.key), 0};
    live::postMidi(session_, msg, 3);
}

void ComputerKeyboard::tick(Clock::time_point now) {
    for (size_t i = 0; i < notes_.size();) {
        if (notes_[i].until <= now) {
            noteOff(notes_[i]);
            notes_.erase(notes_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void ComputerKeyboard::silence() {
    for (const Note& n : notes_) noteOff(n);
    notes_.clear();
}

void ComputerKeyboard::stepPatch(int step) {
    const size_t count = live::currentBank(session_).patchBytes.size();
    int now = live::channelPatch(session_, static_cast<uint32_t>(channel_));
    if (now < 0) now = 0;
    const int n = static_cast<int>(count);
    const int next = ((now + step) % n + n) % n;
    silence();
    live::postSelect(session_, static_cast<uint32_t>(channel_), next);
}

std::vector<int> ComputerKeyboard::held() const {
    std::vector<int> keys;
    for (const Note& n : notes_) keys.push_back(n.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace viradaz::ktz::synth
