// The engine's byte forms of patches and of the PatchMap.
#include <algorithm>

#include "authoring/song/song_format.h"

namespace viradaz::authoring {

bool operator==(const PatchDef& a, const PatchDef& b) {
    return a.bytes == b.bytes && a.maxPolyphony == b.maxPolyphony && a.routes == b.routes;
}

std::vector<uint8_t> patchBytes(const PatchDef& p) {
    std::vector<uint8_t> out(kRoutesOffset + kRouteBytes * p.routes.size());
    std::copy(p.bytes.begin(), p.bytes.end(), out.begin());
    out[kMaxPolyphonyOffset] = p.maxPolyphony;
    out[kRouteCountOffset] = static_cast<uint8_t>(p.routes.size());
    for (size_t r = 0; r < p.routes.size(); ++r)
        std::copy(p.routes[r].begin(), p.routes[r].end(),
                  out.begin() + kRoutesOffset + kRouteBytes * r);
    return out;
}

std::optional<PatchDef> readPatch(const uint8_t* region, size_t size, int program) {
    size_t entry = static_cast<size_t>(program) * kPatchMapEntryBytes;
    if (entry + kPatchMapEntryBytes > size) return std::nullopt;
    uint32_t off = readLe32(region + entry);
    if (off > size || size - off < kPatchHeaderBytes) return std::nullopt;
    const uint8_t* p = region + off;
    size_t routes = p[kRouteCountOffset];
    if (size - off < kPatchHeaderBytes + kRouteBytes * routes) return std::nullopt;
    PatchDef d;
    std::copy(p, p + kPatchParams, d.bytes.begin());
    d.maxPolyphony = p[kMaxPolyphonyOffset];
    for (size_t i = 0; i < routes; ++i) {
        const uint8_t* r = p + kRoutesOffset + kRouteBytes * i;
        d.routes.push_back({r[kRouteSource], r[kRouteAmount], r[kRouteDestination]});
    }
    return d;
}

std::optional<PatchDef> readPatch(const std::vector<uint8_t>& region, int program) {
    return readPatch(region.data(), region.size(), program);
}

std::vector<uint8_t> makePatchMap(const std::vector<PatchDef>& patches,
                                  const std::array<int, 128>& programs) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const PatchDef& p : patches) bytes.push_back(patchBytes(p));
    // One entry per program: build the map over 128 patch slots that point
    // at the patches, then keep each patch once.
    std::vector<uint8_t> out(128 * kPatchMapEntryBytes);
    std::vector<uint32_t> offsets;
    for (const auto& b : bytes) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    for (int i = 0; i < 128; ++i) {
        int idx = programs[i] >= 0 ? programs[i] : programs[0];
        uint32_t off = offsets[static_cast<size_t>(idx)];
        for (uint32_t k = 0; k < kPatchMapEntryBytes; ++k)
            out[i * kPatchMapEntryBytes + k] = static_cast<uint8_t>(off >> (8 * k));
    }
    return out;
}

const PatchDef* Bank::find(const std::string& name) const {
    for (const PatchDef& p : patches)
        if (p.name == name) return &p;
    return nullptr;
}

const Category* Bank::category(const std::string& name) const {
    for (const Category& c : categories)
        if (c.name == name) return &c;
    return nullptr;
}

bool Bank::bendsPitch(const PatchDef& patch) const {
    if (!pitchBend) return false;
    // Every pitched oscillator's transpose must take both controllers (noise
    // does not follow the key, and modes 0 and 5..7 are off); a patch of
    // noise alone has no pitch to bend.
    bool pitched = false;
    for (uint32_t osc : {kOsc1, kOsc2, kOsc3}) {
        const uint8_t mode = patch.bytes[osc] & 7;
        if (mode == 0 || mode >= 4) continue;
        pitched = true;
        bool up = false, down = false;
        for (const auto& r : patch.routes) {
            if (r[kRouteDestination] != osc + 1) continue;  // the transpose
            up = up || (r[kRouteSource] == pitchBend->up && r[kRouteAmount] > 64);
            down = down || (r[kRouteSource] == pitchBend->down && r[kRouteAmount] < 64);
        }
        if (!up || !down) return false;
    }
    return pitched;
}

}  // namespace viradaz::authoring
