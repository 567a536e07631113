// Where `ktz synth` sends its sound, each rendering the session on the
// output's own thread: JACK (two audio ports and a MIDI port, sample-exact
// MIDI), the sound card through PortAudio with a small buffer, or nowhere
// (rendered in real time, unheard: no sound card, or asked for).
//
// A keeper thread watches the output. One that has gone (the JACK server
// shut down, the sound server went away, or it has not asked for sound for
// kOutputLostAfterMs) is counted in `losses`; the keeper renders the session
// by the clock in its place, so that it goes on in time, and opens the same
// output again every kReopenEveryMs, beside the clock and never waiting on
// it; once it answers, it renders from there on and `returns` counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/live_session.h"

namespace viradaz::ktz::synth {

enum class AudioChoice : uint8_t { automatic, jack, card, none };
enum class AudioKind : uint8_t { none, jack, card };

struct AudioOut {
    AudioKind kind = AudioKind::none;
    std::string description;               // what plays, for the screen
    std::string jackName;                  // the JACK client's name, when JACK plays
    double latencyMs = 0;                  // from a render to the ear, as the output reports it
    std::atomic<uint32_t> xruns{0};        // blocks the output missed
    std::atomic<uint32_t> blockFrames{0};  // the last callback's frames
    std::atomic<uint32_t> losses{0};       // times the output went away
    std::atomic<uint32_t> returns{0};      // times it was opened again and plays on
    struct Link;
    Link* link = nullptr;

    AudioOut() = default;
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;
    ~AudioOut();
};

// Starts the output: `automatic` takes JACK when a JACK server runs at
// 44100 Hz, else the sound card (`device`: by name, empty for the default),
// else none. False (with `error`) when the output asked for cannot start;
// `note` says why an automatic choice fell back.
bool startAudio(AudioOut& out, AudioChoice choice, live::LiveSession& session, double latencyMs,
                const std::string& device, const std::string& clientName, std::string& error,
                std::string& note);
// Stops rendering (the session is not touched after it returns).
void stopAudio(AudioOut& out);

}  // namespace viradaz::ktz::synth
