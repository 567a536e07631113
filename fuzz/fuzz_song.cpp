// libFuzzer target: any text through the song and bank readers; whatever
// builds must export to a song that builds again into the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authoring/song/song_format.h"
#include "player/module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace viradaz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    authoring::Diagnostics bankDiag;
    authoring::parseBank(text, "bank", bankDiag);
    authoring::Diagnostics diag;
    auto song = authoring::buildSong(text, "", diag);
    if (!song) return 0;
    std::string why;
    std::vector<uint8_t> bytes = writeModule(*song, &why);
    if (bytes.empty() || !validateModule(bytes.data(), bytes.size()).ok) return 0;
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    ModuleData read = readModule(index);
    auto exported = authoring::exportSong(index, why);
    if (!exported) std::abort();
    authoring::Diagnostics again;
    auto rebuilt = authoring::buildSong(*exported, "", again);
    if (!rebuilt) std::abort();
    if (rebuilt->channels != read.channels || rebuilt->tempos != read.tempos ||
        rebuilt->globalParams != read.globalParams || rebuilt->timeDivision != read.timeDivision)
        std::abort();
    return 0;
}
