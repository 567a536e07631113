// The computer keyboard as a MIDI keyboard: two rows of letters as piano
// keys (z s x d c v g b h n j m , l . ; / from C, q 2 w 3 e r 5 t 6 y 7 u i 9
// o 0 p an octave higher), the arrows for the octave (left, right) and the
// velocity (up, down), < and > for the channel, space to silence the
// keyboard's notes. A terminal tells when a key goes down, not when it comes
// up: a note lasts kHold after the last press of its key (a held key
// repeats, so it sounds while held).
//
// It browses the bank's presets as authoring/patches/browse.h lists them:
// [ and ] load the previous or next category's first preset into the
// keyboard's channel, - and = the previous or next preset of the category
// (program changes, as a MIDI keyboard would send them), and Enter plays the
// category's demo phrase on that channel through the live session, so that
// it sounds as the patch does there (a preset stepped to while the phrase
// plays starts it again).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "ktz/play/keys.h"
#include "live/live_session.h"

namespace viradaz::ktz::synth {

inline constexpr auto kHold = std::chrono::milliseconds(450);
inline constexpr int kVelocityStep = 8;

// Where the keyboard's channel stands in the preset browser.
struct BrowsePlace {
    int patch = -1;        // the bank patch the channel plays; -1: an edit of its own
    std::string category;  // its group (empty: the patches of no category)
    int position = 0;      // 1.. within the group; 0 for an edit
    int count = 0;         // patches in the group
    int group = 0;         // 1.. among the groups
    int groups = 0;
};

class ComputerKeyboard {
public:
    using Clock = std::chrono::steady_clock;

    explicit ComputerKeyboard(live::LiveSession& session) : session_(session) {}
    // What the key does; false when it means nothing to the keyboard.
    bool key(const play::Key& key, Clock::time_point now = Clock::now());
    // Ends the notes whose time is up.
    void tick(Clock::time_point now = Clock::now());
    // Ends every note of the keyboard (and the demo phrase).
    void silence();
    // The time of the demo phrase's next note-on or note-off, if one plays.
    std::optional<Clock::time_point> nextDue() const;
    bool demoPlaying() const { return !demo_.empty(); }
    BrowsePlace place() const;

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
    struct DemoEvent {
        Clock::time_point at;
        bool on;
        uint8_t key, velocity;
    };
    void noteOff(const Note& note);
    // The bank patch the channel plays or was last given by the keyboard
    // (a program change takes a block to show), -1 for an edit.
    int patchNow() const;
    void select(int patch, Clock::time_point now);
    void stepPatch(int step, Clock::time_point now);
    void stepCategory(int step, Clock::time_point now);
    void startDemo(Clock::time_point now);
    void stopDemo();

    live::LiveSession& session_;
    int channel_ = 0;
    int octave_ = 4;  // z plays C4 (60)
    int velocity_ = 100;
    std::vector<Note> notes_;
    struct Chosen {
        int patch = -1;   // the keyboard's last program change on the channel
        int before = -1;  // what the channel showed when it was sent
    };
    std::array<Chosen, 16> chosen_{};
    std::vector<DemoEvent> demo_;    // still to send, in time order
    std::vector<uint8_t> demoHeld_;  // keys of the phrase sounding now
    int demoChannel_ = 0;
};

// The piano key a character plays, in semitones from the octave's C, or -1.
int pianoKey(char c);

}  // namespace viradaz::ktz::synth
