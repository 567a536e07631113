// libFuzzer target: any text through the song reader; whatever builds must
// export to a song that builds again into the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "player/module.h"
#include "tools/json_text.h"
#include "tools/song_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace viradaz;
    std::string why;
    auto doc =
        authoring::parseJsonText(std::string(reinterpret_cast<const char*>(data), size), why);
    if (!doc) return 0;
    authoring::Diagnostics diag;
    auto song = authoring::parseSong(*doc, "", diag);
    if (!song) return 0;
    std::vector<uint8_t> bytes = writeModule(*song, &why);
    if (bytes.empty() || !validateModule(bytes.data(), bytes.size()).ok) return 0;
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    ModuleData read = readModule(index);
    auto exported = authoring::exportSong(read, why);
    if (!exported) std::abort();
    auto text = authoring::parseJsonText(authoring::formatJson(*exported), why);
    if (!text) std::abort();
    authoring::Diagnostics again;
    auto rebuilt = authoring::parseSong(*text, "", again);
    if (!rebuilt) std::abort();
    if (rebuilt->channels != read.channels || rebuilt->tempos != read.tempos ||
        rebuilt->globalParams != read.globalParams)
        std::abort();
    return 0;
}
