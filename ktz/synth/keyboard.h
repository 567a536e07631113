// The computer keyboard as a MIDI keyboard: two rows of letters as piano
// keys (z s x d c v g b h n j m , l . ; / from C, q 2 w 3 e r 5 t 6 y 7 u i 9
// o 0 p an octave higher), the arrows for the octave (left, right) and the
// velocity (up, down), < and > for the channel, - and = for the channel's
// patch (a program change to the bank's previous or next patch), space to
// silence the keyboard's notes. A terminal tells when a key goes down, not
// when it comes up: a note lasts kHold after the last press of its key (a
// held key repeats, so it sounds while held).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ktz/play/keys.h"
#include "live/live_session.h"

namespace viradaz::ktz::synth {

inline constexpr auto kHold = std::chrono::milliseconds(450);
inline constexpr int kVelocityStep = 8;

class ComputerKeyboard {
public:
    using Clock = std::chrono::steady_clock;

    explicit ComputerKeyboard(live::LiveSession& session) : session_(session) {}
    // What the key does; false when it means nothing to the keyboard.
    bool key(const play::Key& key, Clock::time_point now = Clock::now());
    // Ends the notes whose time is up.
    void tick(Clock::time_point now = Clock::now());
    // Ends every note of the keyboard.
    void silence();

    int channel() const { return channel_; }
    int octave() const { return octave_; }
    int velocity() const { return velocity_; }
    // The keys sounding now, lowest first.
    std::vector<int> held() const;

private:
    struct Note {
        int key;
        int channel;
        Clock::time_point until;
    };
    void noteOn(int key, Clock::time_point now);
    void noteOff(const Note& note);
    void stepPatch(int step);

    live::LiveSession& session_;
    int channel_ = 0;
    int octave_ = 4;  // z plays C4 (60)
    int velocity_ = 100;
    std::vector<Note> notes_;
};

// The piano key a character plays, in semitones from the octave's C, or -1.
int pianoKey(char c);

}  // namespace viradaz::ktz::synth
