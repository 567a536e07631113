// Reading Standard MIDI Files (format 0 and 1) into their tempo events and
// the channel messages of each part (a channel on a MIDI port).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace viradaz::authoring {

inline constexpr int kMidiPorts = 4;
inline constexpr int kMidiParts = kMidiPorts * 16;  // port * 16 + channel
inline constexpr int kGmDrumChannel = 9;            // MIDI channel 10

struct MidiTempoChange {
    uint32_t tick;
    int track;
    bool isTempo;    // a tempo event; otherwise a time signature
    uint32_t tempo;  // microseconds per quarter note
    uint8_t num, den, extra;
};

// One channel message; the part it belongs to gives its channel.
struct MidiMessage {
    uint32_t tick;
    uint16_t track;
    uint8_t kind;  // status >> 4: 0x8 note off .. 0xE pitch bend
    uint8_t d1, d2;
    bool isNoteOn() const { return kind == 0x9 && d2 > 0; }
    bool isNoteOff() const { return kind == 0x8 || (kind == 0x9 && d2 == 0); }
};

struct MidiFile {
    uint16_t division = 0;  // ticks per quarter note
    int format = 0;
    int tracks = 0;
    std::vector<MidiTempoChange> globals;  // ordered by tick, then track
    // Each part's messages, ordered by tick, then track, then file order.
    std::array<std::vector<MidiMessage>, kMidiParts> parts;
    uint32_t songEnd = 0;  // the latest tick at which a track ends
    size_t sysex = 0;      // system exclusive messages skipped
};

// Reads the file; on failure returns false with `error` naming what is wrong
// and the byte offset ("a data byte without a status byte (offset 23)").
bool readMidiFile(const uint8_t* data, size_t size, MidiFile& out, std::string& error);

}  // namespace viradaz::authoring
