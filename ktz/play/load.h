// What `ktz play` plays: a module file, or a song or MIDI file made into a
// module in memory, with the facts the player shows about it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ktz/module_input.h"
#include "platform/files.h"

namespace viradaz::ktz::play {

// The tempo and time signature from one sample of the song on.
struct TempoMark {
    uint64_t sample = 0;        // where the player serves it
    uint32_t tick = 0;          // the song tick served there
    uint32_t tempoSamples = 0;  // microseconds per quarter note * 441
    uint8_t numerator = 4;      // time signature
    uint8_t denominator = 4;    // plain note value
    uint32_t bar = 1;           // the bar `tick` falls in, counted from 1
    uint32_t barTick = 0;       // the tick at which that bar begins
};

struct SongFacts {
    uint64_t lastEventSample = 0;    // where the last event is served
    uint32_t timeDivision = 96;      // ticks per quarter note
    uint32_t firstTick = 0;          // the tick that sounds at sample 0
    uint16_t channelsWithNotes = 0;  // bit ch: channel ch has notes
    std::vector<TempoMark> tempo;    // from sample 0 on, in order; never empty
    // The name of the patch each channel starts with, where a bank has it.
    std::array<std::string, 16> patchNames;
};

// The song's state at a sample: tempo, time signature and bar:beat.
struct SongPlace {
    double bpm = 120.0;
    uint8_t numerator = 4, denominator = 4;
    uint32_t bar = 1;   // from 1
    uint32_t beat = 1;  // from 1, in units of the time signature's denominator
};
SongPlace placeAt(const SongFacts& facts, uint64_t sample);

// One version of a file, ready to play.
struct LoadedFile {
    std::string path;                    // as given
    InputKind kind = InputKind::module;  // a module, or built from a song or a MIDI file
    std::vector<uint8_t> image;          // the validated module bytes
    SongFacts facts;
    platform::FileStamp stamp;  // the file as read
};

// Reads `path` (a module, a song or a MIDI file, as ktz/module_input.h
// says; "-" is standard input) as a private copy. A path that is not a
// regular file is refused at once. False when it gives no module; the
// messages say why.
bool loadFile(const std::string& path, const InputOptions& options, LoadedFile& out,
              InputMessages& messages);
// The same with the bundled bank; the errors as whole lines.
bool loadFile(const std::string& path, LoadedFile& out, std::vector<std::string>& errors);

// The facts of a validated module image.
SongFacts factsOf(const std::vector<uint8_t>& image);

}  // namespace viradaz::ktz::play
