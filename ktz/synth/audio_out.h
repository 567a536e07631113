// Where `ktz synth` sends its sound, each rendering the session on the
// output's own thread: JACK (two audio ports and a MIDI port, sample-exact
// MIDI), the sound card through PortAudio with a small buffer, or nowhere
// (rendered in real time, unheard: no sound card, or asked for).
//
// A sound card that stops answering (its sound server gone) is not yet
// opened again here as `ktz play` does: that reopen lives in the ring of
// audio/audio_stream.h, which is heard a whole ring (0.37 s) after it is
// rendered, far too late for an instrument. The card's callback renders
// the session itself, with a buffer of --latency; reopening it wants the
// same bounded open, close and retry in audio/ for a stream that renders in
// its callback.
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
