// Standard MIDI Files (format 0 and 1) into module events, with program
// numbers mapped to patches through a bank, the General MIDI drums split by
// instrument, and what the engine does not hear (sustain pedal, expression,
// pitch bend) turned into what it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "player/module.h"

namespace viradaz::authoring {

struct MidiImportOptions {
    // Controller 6 is data entry in General MIDI files, but in a module it
    // moves the master high-cut; it is dropped unless this is set.
    bool keepController6 = false;
};

struct MidiImport {
    std::string error;                  // one line; empty on success
    ModuleData module;                  // the events and patches, valid when error is empty
    std::vector<std::string> summary;   // what was mapped, approximated or dropped, one line each
    std::vector<std::string> warnings;  // what the user should know: a file without notes
};

MidiImport importMidi(const uint8_t* data, size_t size, const Bank& bank,
                      const MidiImportOptions& options = {});

}  // namespace viradaz::authoring
