#include "ktz/play/load.h"

#include <algorithm>

#include "authoring/song/song_format.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/timeline.h"

namespace viradaz::ktz::play {

namespace {

// The patches the channels start with, named after the bank patches they
// equal (the bundled bank's, or --bank's).
void namePatches(const std::vector<uint8_t>& image, const authoring::Bank* bank, SongFacts& facts) {
    if (!bank) return;
    Module m;
    buildIndex(m, image.data(), image.size());
    const uint8_t* region = m.image + m.patchMapStart;
    const size_t regionSize = m.size - m.patchMapStart;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (m.streams[ch][kStreamNotes].count == 0) continue;
        const StreamIndex& programs = m.streams[ch][kStreamPrograms];
        // The first program change's value plane, or program 0.
        const int program =
            programs.count > 0 ? m.image[programs.start + 3 * uint64_t{programs.count}] & 0x7F : 0;
        const auto patch = authoring::readPatch(region, regionSize, program);
        if (!patch) continue;
        for (const authoring::PatchDef& p : bank->patches)
            if (p == *patch) {
                facts.patchNames[ch] = p.name;
                break;
            }
    }
}

}  // namespace

SongFacts factsOf(const std::vector<uint8_t>& image) {
    SongFacts f;
    Module m;
    buildIndex(m, image.data(), image.size());
    for (int ch = 0; ch < kChannels; ++ch)
        if (m.streams[ch][kStreamNotes].count > 0) f.channelsWithNotes |= uint16_t(1u << ch);
    f.lastEventSample = walkTimeline(m).lastSample;
    f.map = buildSongMap(m);
    return f;
}

SongPlace placeAt(const SongFacts& f, uint64_t sample) {
    const std::vector<viradaz::TempoMark>& marks = f.map.marks;
    auto it =
        std::upper_bound(marks.begin(), marks.end(), sample,
                         [](uint64_t s, const viradaz::TempoMark& t) { return s < t.sample; });
    const viradaz::TempoMark& t = it == marks.begin() ? marks.front() : *(it - 1);
    SongPlace p;
    if (t.tempo > 0) p.bpm = 60.0 * 1e6 / t.tempo;
    // Ticks since the mark at its tempo: tempo * 441 / 10000 samples a quarter note.
    const double quarterSamples = static_cast<double>(t.tempo) * kTempoScale / 10000.0;
    const double ticks = quarterSamples > 0.0
                             ? static_cast<double>(sample - std::min(sample, t.sample)) *
                                   f.map.timeDivision / quarterSamples
                             : 0.0;
    const MusicalPlace place = placeAtTick(f.map, t.tick + static_cast<uint64_t>(ticks));
    p.numerator = place.numerator;
    p.denominator = place.denominator;
    p.bar = place.bar;
    p.beat = place.beat;
    return p;
}

bool loadFile(const std::string& path, const InputOptions& options, LoadedFile& out,
              InputMessages& messages) {
    out = LoadedFile{};
    out.path = path;
    out.stamp = platform::stampOf(path);
    InputOptions how = options;
    how.privateCopy = true;
    how.regularOnly = true;
    ModuleInput input;
    if (!readModuleInput(path, how, input, messages)) return false;
    out.kind = input.kind;
    out.image = std::move(input.bytes);
    out.facts = factsOf(out.image);
    static BankSource bundled;
    InputMessages ignored;  // a bank that cannot be read names nothing
    namePatches(out.image, input.bank ? input.bank : (how.bank ? how.bank : &bundled)->get(ignored),
                out.facts);
    return true;
}

bool loadFile(const std::string& path, LoadedFile& out, std::vector<std::string>& errors) {
    InputMessages messages;
    const bool ok = loadFile(path, InputOptions{}, out, messages);
    errors = errorLines(messages);
    return ok;
}

}  // namespace viradaz::ktz::play
