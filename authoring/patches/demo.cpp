#include "authoring/patches/demo.h"

#include <algorithm>
#include <cmath>

namespace viradaz::authoring {

namespace {

constexpr uint32_t kTicksPerBeat = 96;

uint32_t ticks(double beats) {
    return static_cast<uint32_t>(std::lround(beats * kTicksPerBeat));
}

}  // namespace

std::vector<PhraseNote> demoPhrase(const Bank& bank, const PatchDef& patch) {
    const Category* c = bank.category(patch.category);
    if (!c) return {};
    const int shift = patch.demoKey ? int{*patch.demoKey} - int{c->key} : 0;
    std::vector<PhraseNote> out;
    for (PhraseNote n : c->phrase) {
        const int key = int{n.key} + shift;
        if (key < 0 || key > 127) continue;  // the bank reader refuses such keys
        n.key = static_cast<uint8_t>(key);
        out.push_back(n);
    }
    return out;
}

uint8_t auditionKey(const Bank& bank, const PatchDef& patch) {
    if (patch.demoKey) return *patch.demoKey;
    if (const Category* c = bank.category(patch.category)) return c->key;
    return 60;
}

ModuleData patchModule(const PatchDef& patch, const std::vector<PhraseNote>& notes, double bpm) {
    ModuleData m;
    m.timeDivision = kTicksPerBeat;
    m.tempos.push_back({0, static_cast<uint32_t>(std::lround(60e6 / bpm))});
    ChannelEvents& ch = m.channels[0];
    // Note-offs sort before note-ons at one tick, so a note may start where
    // the previous one of its key ends.
    struct Edge {
        uint32_t tick;
        bool on;
        uint8_t key, velocity;
    };
    std::vector<Edge> edges;
    for (const PhraseNote& n : notes) {
        const uint32_t start = ticks(n.beat);
        edges.push_back({start, true, n.key, n.velocity});
        edges.push_back({start + std::max<uint32_t>(1, ticks(n.beats)), false, n.key, 0});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
    });
    for (const Edge& e : edges) ch.notes.push_back({e.tick, e.key, e.velocity});
    if (!ch.notes.empty()) ch.programs.push_back({0, 0});
    std::array<int, 128> programs{};
    m.patchMap = makePatchMap({patch}, programs);
    const auto master = defaultMasterBytes();
    m.globalParams.assign(master.begin(), master.end());
    return m;
}

std::optional<ModuleData> demoModule(const Bank& bank, const std::string& name,
                                     std::string& error) {
    const PatchDef* patch = bank.find(name);
    if (!patch) {
        error = "no patch \"" + name + "\" in the bank";
        return std::nullopt;
    }
    std::vector<PhraseNote> phrase = demoPhrase(bank, *patch);
    if (phrase.empty()) {
        error = "patch \"" + name + "\" has no category with a phrase";
        return std::nullopt;
    }
    return patchModule(*patch, phrase, bank.category(patch->category)->bpm);
}

}  // namespace viradaz::authoring
