// Where `ktz synth` hears MIDI besides JACK: raw MIDI bytes from a device,
// a FIFO or standard input, and the ALSA sequencer. Each input runs on a
// thread of its own and hands complete channel messages to the session
// (live::postMidi); system messages and system exclusive data are skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "live/live_session.h"

namespace viradaz::ktz::synth {

// Raw MIDI bytes into complete channel messages, with running status;
// real-time bytes may come between any two bytes, system exclusive data is
// dropped up to its end.
class MidiParser {
public:
    // Feeds one byte; true when it completes a message, which `message`
    // then holds (`size` bytes, status first).
    bool feed(uint8_t byte);
    const uint8_t* message() const { return message_; }
    int size() const { return size_; }

private:
    uint8_t status_ = 0;  // running status; 0: none
    uint8_t message_[3] = {};
    int have_ = 0;  // data bytes gathered
    int size_ = 0;
    bool sysex_ = false;
};

// Reads raw MIDI from `path` ("-": standard input) until stopped or at its
// end; a FIFO has no end (one writer after the other may send).
class RawMidiInput {
public:
    ~RawMidiInput();
    // False (with `error`) when the path cannot be opened.
    bool start(const std::string& path, live::LiveSession& session, std::string& error);
    void stop();
    uint64_t messages() const { return messages_.load(); }

private:
    void run();
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int keep_ = -1;  // a FIFO's write end, held open
    live::LiveSession* session_ = nullptr;
    std::thread thread_;
    std::atomic<uint64_t> messages_{0};
};

// A port of the ALSA sequencer that other programs (and hardware) connect
// to; absent where the system has no sequencer.
class SequencerInput {
public:
    ~SequencerInput();
    // False (with `error`) when there is no sequencer to open.
    bool start(live::LiveSession& session, std::string& error);
    void stop();
    // "client:port" others connect to.
    const std::string& address() const { return address_; }

private:
    void run();
    struct Handle;
    Handle* handle_ = nullptr;
    live::LiveSession* session_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::string address_;
};

}  // namespace viradaz::ktz::synth
