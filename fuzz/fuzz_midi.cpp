// libFuzzer target: any bytes through the MIDI importer, and whatever it
// accepts through the module writer and validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "player/module.h"
#include "tools/midi_import.h"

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
    viradaz::authoring::MidiImport r = viradaz::authoring::importMidi(data, size, bank());
    if (!r.error.empty()) return 0;
    std::string why;
    std::vector<uint8_t> bytes = viradaz::writeModule(r.module, &why);
    if (!bytes.empty()) viradaz::validateModule(bytes.data(), bytes.size());
    return 0;
}
