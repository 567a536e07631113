#include "ktz/play/load.h"

#include <algorithm>
#include <memory>

#include "authoring/song/song_format.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/timeline.h"

namespace viradaz::ktz::play {

namespace {

uint32_t ticksPerBar(uint32_t timeDivision, uint8_t numerator, uint8_t denominator) {
    const uint64_t t = uint64_t{timeDivision} * 4 * std::max<uint8_t>(numerator, 1) /
                       std::max<uint8_t>(denominator, 1);
    return static_cast<uint32_t>(std::clamp<uint64_t>(t, 1, 0xFFFFFFFFu));
}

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
    f.timeDivision = m.timeDivision;
    for (int ch = 0; ch < kChannels; ++ch)
        if (m.streams[ch][kStreamNotes].count > 0) f.channelsWithNotes |= uint16_t(1u << ch);
    const Timeline timeline = walkTimeline(m);
    f.lastEventSample = timeline.lastSample;
    f.firstTick = timeline.firstTick;

    // The sequencer alone, stepped from event to event as the pump steps it.
    auto player = std::make_unique<ModulePlayer>();
    open(*player, image.data(), image.size(), nullptr);
    viradaz::play(*player);
    uint64_t sample = 0;
    TempoMark mark;
    mark.tick = f.firstTick;
    mark.tempoSamples = player->tempoSamples;
    mark.barTick = f.firstTick;
    f.tempo.push_back(mark);
    while (player->playing.load() != 0) {
        serviceEvents(*player);
        TempoMark& last = f.tempo.back();
        if (player->tempoSamples != last.tempoSamples || player->timeSigNum != last.numerator ||
            player->timeSigDen != last.denominator) {
            TempoMark next;
            next.sample = sample;
            next.tick = player->curTime;
            next.tempoSamples = player->tempoSamples;
            next.numerator = player->timeSigNum;
            next.denominator = player->timeSigDen;
            // Bars counted in the time signature that held until here; a
            // bar begun under it counts as a whole one.
            const uint32_t perBar = ticksPerBar(f.timeDivision, last.numerator, last.denominator);
            const uint32_t elapsed = next.tick - last.barTick;
            next.bar = last.bar + (elapsed + perBar - 1) / perBar;
            next.barTick = next.tick;
            if (next.sample == last.sample)
                last = next;
            else
                f.tempo.push_back(next);
        }
        if (player->playing.load() == 0) break;
        const uint32_t gap = nextGapSamples(*player);
        if (gap == kNoPendingEvent) break;
        sample += gap;
    }
    return f;
}

SongPlace placeAt(const SongFacts& f, uint64_t sample) {
    auto it = std::upper_bound(f.tempo.begin(), f.tempo.end(), sample,
                               [](uint64_t s, const TempoMark& m) { return s < m.sample; });
    const TempoMark& m = it == f.tempo.begin() ? f.tempo.front() : *(it - 1);
    SongPlace p;
    p.numerator = m.numerator;
    p.denominator = m.denominator;
    if (m.tempoSamples > 0) p.bpm = 60.0 * 1e6 * kTempoScale / m.tempoSamples;
    // Ticks since the mark at its tempo: tempoSamples / 10000 samples a quarter note.
    const double quarterSamples = m.tempoSamples / 10000.0;
    const double ticks = quarterSamples > 0.0
                             ? static_cast<double>(sample - std::min(sample, m.sample)) *
                                   f.timeDivision / quarterSamples
                             : 0.0;
    const double tick = static_cast<double>(m.tick - m.barTick) + ticks;
    const uint32_t perBar = ticksPerBar(f.timeDivision, m.numerator, m.denominator);
    const double perBeat = static_cast<double>(perBar) / std::max<uint8_t>(m.numerator, 1);
    const auto bars = static_cast<uint64_t>(tick / perBar);
    p.bar = static_cast<uint32_t>(std::min<uint64_t>(m.bar + bars, 0xFFFFFFFFu));
    p.beat = 1 + static_cast<uint32_t>((tick - static_cast<double>(bars) * perBar) / perBeat);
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
