#include "ktz/play/load.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "authoring/song/song_format.h"
#include "ktz/input_file.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/timeline.h"

namespace viradaz::ktz::play {

namespace {

constexpr size_t kMaxStandardInput = size_t{1} << 30;  // a module piped in, at most 1 GB

bool startsLikeJson(const std::string& bytes) {
    const size_t at = bytes.find_first_not_of(" \t\r\n");
    return at != std::string::npos && bytes[at] == '{';
}

// The one place where a song becomes module bytes: read, checked and
// validated as `ktz build` does it. Empty after adding the errors.
std::vector<uint8_t> buildSongModule(const std::string& text, const std::string& path,
                                     std::vector<std::string>& errors) {
    const std::string name = inputName(path);
    authoring::Diagnostics diag;
    const std::string dir = path == "-" ? "" : std::filesystem::path(path).parent_path().string();
    auto data = authoring::buildSong(text, dir, diag);
    for (const std::string& e : diag.errors) errors.push_back(name + ": " + e);
    if (!data) return {};
    std::string why;
    std::vector<uint8_t> bytes = writeModule(*data, &why);
    if (bytes.empty()) {
        errors.push_back(name + ": " + why);
        return {};
    }
    const ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        errors.push_back(name + ": the module would not play: " + check.reason);
        return {};
    }
    return bytes;
}

uint32_t ticksPerBar(uint32_t timeDivision, uint8_t numerator, uint8_t denominator) {
    const uint64_t t = uint64_t{timeDivision} * 4 * std::max<uint8_t>(numerator, 1) /
                       std::max<uint8_t>(denominator, 1);
    return static_cast<uint32_t>(std::clamp<uint64_t>(t, 1, 0xFFFFFFFFu));
}

}  // namespace

bool isSongFile(const std::string& path) {
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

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

bool loadFile(const std::string& path, LoadedFile& out, std::vector<std::string>& errors) {
    out = LoadedFile{};
    out.path = path;
    out.stamp = platform::stampOf(path);
    const std::string name = inputName(path);
    if (path != "-" && !isSongFile(path)) {
        const LoadResult r = loadModuleFile(path, out.image);
        if (!r.ok()) {
            errors.push_back(describeLoadFailure(name, r));
            return false;
        }
    } else {
        std::string text, why;
        if (!readInput(path, path == "-" ? kMaxStandardInput : kMaxTextInput, text, why)) {
            errors.push_back(name + ": " + why);
            return false;
        }
        if (path == "-" && !startsLikeJson(text)) {
            out.image.assign(text.begin(), text.end());
            const ModuleCheck check = validateModule(out.image.data(), out.image.size());
            if (!check.ok) {
                errors.push_back(
                    name + ": " +
                    (out.image.empty() ? std::string("the file is empty") : check.reason));
                return false;
            }
        } else {
            out.song = true;
            out.image = buildSongModule(text, path, errors);
            if (out.image.empty()) return false;
        }
    }
    out.facts = factsOf(out.image);
    return true;
}

}  // namespace viradaz::ktz::play
