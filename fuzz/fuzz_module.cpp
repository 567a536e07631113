// Fuzzes the module validator. Whatever the bytes, validation must not read
// outside the image; a module it accepts must index, decode, walk and
// summarise without fault and must write back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "authoring/inspect.h"
#include "player/module.h"
#include "player/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace viradaz;
    const ModuleCheck check = validateModule(size ? data : nullptr, size);
    if (!check.ok) {
        if (check.reason.empty() || check.reason.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    Module m;
    buildIndex(m, data, size);
    const Timeline t = walkTimeline(m);
    if (t.gapOverflow) std::abort();
    (void)authoring::moduleInfoJson(m);
    std::string error;
    const std::vector<uint8_t> again = writeModule(readModule(m), &error);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    return 0;
}
