#include "ktz/synth/keyboard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "authoring/patches/browse.h"
#include "authoring/patches/demo.h"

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
            stepPatch(-1, now);
            return true;
        case '=':
        case '+':
            stepPatch(1, now);
            return true;
        case '[':
            stepCategory(-1, now);
            return true;
        case ']':
            stepCategory(1, now);
            return true;
        case '\r':
        case '\n':
            startDemo(now);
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
    size_t sent = 0;
    for (; sent < demo_.size() && demo_[sent].at <= now; ++sent) {
        const DemoEvent& e = demo_[sent];
        const uint8_t msg[3] = {static_cast<uint8_t>((e.on ? 0x90 : 0x80) | demoChannel_), e.key,
                                e.velocity};
        live::postMidi(session_, msg, 3);
        if (e.on) {
            demoHeld_.push_back(e.key);
        } else if (auto it = std::find(demoHeld_.begin(), demoHeld_.end(), e.key);
                   it != demoHeld_.end()) {
            demoHeld_.erase(it);
        }
    }
    demo_.erase(demo_.begin(), demo_.begin() + static_cast<long>(sent));
    // A program change of the keyboard's that has landed needs remembering no longer.
    for (uint32_t c = 0; c < chosen_.size(); ++c)
        if (chosen_[c].patch >= 0 && live::channelPatch(session_, c) == chosen_[c].patch)
            chosen_[c] = Chosen{};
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
    stopDemo();
}

std::optional<ComputerKeyboard::Clock::time_point> ComputerKeyboard::nextDue() const {
    if (demo_.empty()) return std::nullopt;
    return demo_.front().at;
}

int ComputerKeyboard::patchNow() const {
    const int shown = live::channelPatch(session_, static_cast<uint32_t>(channel_));
    const Chosen& c = chosen_[static_cast<size_t>(channel_)];
    return c.patch >= 0 && shown == c.before ? c.patch : shown;
}

void ComputerKeyboard::select(int patch, Clock::time_point now) {
    const bool replay = demoPlaying();
    for (const Note& n : notes_) noteOff(n);
    notes_.clear();
    stopDemo();
    Chosen& c = chosen_[static_cast<size_t>(channel_)];
    c.before = live::channelPatch(session_, static_cast<uint32_t>(channel_));
    c.patch = patch;
    live::postSelect(session_, static_cast<uint32_t>(channel_), patch);
    if (replay) startDemo(now);
}

void ComputerKeyboard::stepPatch(int step, Clock::time_point now) {
    const auto groups = authoring::presetGroups(live::currentBank(session_).bank);
    if (groups.empty()) return;
    const int patch = patchNow();
    for (const authoring::PresetGroup& g : groups) {
        const auto it = std::find(g.patches.begin(), g.patches.end(), patch);
        if (it == g.patches.end()) continue;
        const int n = static_cast<int>(g.patches.size());
        const int at = static_cast<int>(it - g.patches.begin());
        select(g.patches[static_cast<size_t>(((at + step) % n + n) % n)], now);
        return;
    }
    select(groups.front().patches.front(), now);  // an edit: the first preset
}

void ComputerKeyboard::stepCategory(int step, Clock::time_point now) {
    const auto groups = authoring::presetGroups(live::currentBank(session_).bank);
    if (groups.empty()) return;
    const int patch = patchNow();
    const int n = static_cast<int>(groups.size());
    int at = -1;
    for (int i = 0; i < n; ++i) {
        const std::vector<int>& g = groups[static_cast<size_t>(i)].patches;
        if (std::find(g.begin(), g.end(), patch) != g.end()) at = i;
    }
    const int next = at < 0 ? 0 : ((at + step) % n + n) % n;  // an edit: the first category
    select(groups[static_cast<size_t>(next)].patches.front(), now);
}

void ComputerKeyboard::startDemo(Clock::time_point now) {
    stopDemo();
    const authoring::Bank& bank = live::currentBank(session_).bank;
    const int patch = patchNow();
    if (patch < 0 || static_cast<size_t>(patch) >= bank.patches.size()) return;
    const authoring::PatchDef& def = bank.patches[static_cast<size_t>(patch)];
    std::vector<authoring::PhraseNote> phrase = authoring::demoPhrase(bank, def);
    double bpm = 120;
    if (phrase.empty())
        phrase.push_back({0, authoring::auditionKey(bank, def), 1, 100});
    else
        bpm = bank.category(def.category)->bpm;
    const double beat = 60.0 / bpm;
    auto at = [&](double beats) {
        return now + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(beats * beat));
    };
    for (const authoring::PhraseNote& n : phrase) {
        demo_.push_back({at(n.beat), true, n.key, n.velocity});
        demo_.push_back({at(n.beat + std::max(n.beats, 1.0 / 96)), false, n.key, 0});
    }
    // Note-offs before note-ons at one time, so that a key may start where
    // the phrase's previous note of it ends.
    std::stable_sort(demo_.begin(), demo_.end(), [](const DemoEvent& a, const DemoEvent& b) {
        return a.at != b.at ? a.at < b.at : (!a.on && b.on);
    });
    demoChannel_ = channel_;
    tick(now);
}

void ComputerKeyboard::stopDemo() {
    for (uint8_t key : demoHeld_) {
        const uint8_t msg[3] = {static_cast<uint8_t>(0x80 | demoChannel_), key, 0};
        live::postMidi(session_, msg, 3);
    }
    demoHeld_.clear();
    demo_.clear();
}

BrowsePlace ComputerKeyboard::place() const {
    BrowsePlace p;
    p.patch = patchNow();
    const auto groups = authoring::presetGroups(live::currentBank(session_).bank);
    p.groups = static_cast<int>(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i].patches;
        const auto it = std::find(g.begin(), g.end(), p.patch);
        if (it == g.end()) continue;
        p.category = groups[i].category;
        p.position = static_cast<int>(it - g.begin()) + 1;
        p.count = static_cast<int>(g.size());
        p.group = static_cast<int>(i) + 1;
    }
    return p;
}

std::vector<int> ComputerKeyboard::held() const {
    std::vector<int> keys;
    for (const Note& n : notes_) keys.push_back(n.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace viradaz::ktz::synth
