// What `ktz play` plays: a module file, or a song or MIDI file made into a
// module in memory, with the facts the player shows about it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ktz/module_input.h"
#include "platform/files.h"
#include "player/song_map.h"

namespace viradaz::ktz::play {

struct SongFacts {
    uint64_t lastEventSample = 0;    // where the last event is served
    uint16_t channelsWithNotes = 0;  // bit ch: channel ch has notes
    SongMap map;                     // the tempo and time signatures, as the library has them
    // The name of the patch each channel starts with, where a bank has it.
    std::array<std::string, 16> patchNames;
};

// The song's state at a sample: tempo, time signature and bar:beat, counted
// as the library counts them (player/song_map.h: bars from tick 0).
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
