// libFuzzer target: any bytes through the MIDI importer; whatever it accepts
// goes through the module writer and validation, and a module that plays
// must survive export and build as the song round trip promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authoring/midi/import.h"
#include "player/module.h"

namespace {

const viradaz::authoring::Bank& bank() {
    static const viradaz::authoring::Bank b = [] {
        viradaz::authoring::Diagnostics diag;
        auto loaded = viradaz::authoring::builtinBank(diag);
        if (!loaded) std::abort();
        return *loaded;
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace viradaz;
    authoring::MidiImport r = authoring::importMidi(data, size, bank());
    if (!r.error.empty()) return 0;
    std::string why;
    std::vector<uint8_t> bytes = writeModule(r.module, &why);
    if (bytes.empty()) return 0;
    if (!validateModule(bytes.data(), bytes.size()).ok) return 0;
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    authoring::ExportOptions how;
    how.bank = &bank();
    auto song = authoring::exportSong(index, why, how);
    if (!song) return 0;  // too large for a song file
    authoring::Diagnostics diag;
    auto again = authoring::buildSong(*song, "", diag);
    if (!again || again->channels != readModule(index).channels) std::abort();
    return 0;
}
