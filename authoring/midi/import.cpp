#include "authoring/midi/import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "authoring/midi/mapping.h"
#include "authoring/midi/midi_file.h"
#include "authoring/song/notes.h"

namespace viradaz::authoring {

namespace {

constexpr uint8_t kDataEntry = 6;  // MIDI data entry; in a module the master high-cut

std::string controllerName(int cc) {
    static const std::map<int, const char*> kNames = {{0, "bank select"},
                                                      {1, "mod wheel"},
                                                      {2, "breath"},
                                                      {4, "foot"},
                                                      {5, "portamento time"},
                                                      {8, "balance"},
                                                      {10, "pan"},
                                                      {32, "bank select"},
                                                      {64, "sustain pedal"},
                                                      {65, "portamento"},
                                                      {66, "sostenuto"},
                                                      {67, "soft pedal"},
                                                      {71, "resonance"},
                                                      {72, "release time"},
                                                      {73, "attack time"},
                                                      {74, "brightness"},
                                                      {91, "reverb"},
                                                      {93, "chorus"},
                                                      {120, "all sound off"},
                                                      {121, "reset all controllers"},
                                                      {123, "all notes off"}};
    auto it = kNames.find(cc);
    return it == kNames.end() ? "" : std::string(" (") + it->second + ")";
}

std::string plural(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "2 semitones", "3.97 semitones"
std::string semitones(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t + (t == "1" ? " semitone" : " semitones");
}

// Module programs for bank patches, given out in order of first use;
// program 0 is the patch of General MIDI program 0, which every channel
// plays before its first program change.
class Programs {
public:
    explicit Programs(const Bank& bank) : bank_(bank) {
        if (!bank.gmPrograms[0].empty())
            fallback_ = bank.gmPrograms[0];
        else if (!bank.patches.empty())
            fallback_ = bank.patches[0].name;
        programFor(fallback_);
    }
    const std::string& fallback() const { return fallback_; }
    uint8_t programFor(const std::string& name) {
        auto it = programOf_.find(name);
        if (it != programOf_.end()) return static_cast<uint8_t>(it->second);
        int p = static_cast<int>(defs_.size());
        defs_.push_back(*bank_.find(name));
        defs_.back().programs.clear();
        programs_[p] = p;
        programOf_[name] = p;
        return static_cast<uint8_t>(p);
    }
    static uint16_t ofPatch(void* self, int patch) {
        auto& programs = *static_cast<Programs*>(self);
        return programs.programFor(programs.bank_.patches[static_cast<size_t>(patch)].name);
    }
    const std::vector<PatchDef>& defs() const { return defs_; }
    std::vector<uint8_t> patchMap() const { return makePatchMap(defs_, programs_); }

private:
    const Bank& bank_;
    std::string fallback_;
    std::vector<PatchDef> defs_;
    std::array<int, 128> programs_ = filled();
    std::map<std::string, int> programOf_;
    static std::array<int, 128> filled() {
        std::array<int, 128> a;
        a.fill(-1);
        return a;
    }
};

// Tempo and time signature from every track, merged into one tempo map
// (both at one tick make one event).
std::vector<TempoEvent> tempoMap(const MidiFile& file, size_t& clamped) {
    std::vector<TempoEvent> out;
    TempoEvent cur{0, kStartTempo, 4, 4, 8};
    const auto& g = file.globals;
    for (size_t i = 0; i < g.size(); ++i) {
        if (g[i].isTempo) {
            uint32_t t = std::clamp<uint32_t>(g[i].tempo, 1, kMaxTempo);
            if (t != g[i].tempo) ++clamped;
            cur.tempo = t;
        } else {
            cur.timeSigNum = g[i].num, cur.timeSigDen = g[i].den, cur.timeSigExtra = g[i].extra;
        }
        if (i + 1 < g.size() && g[i + 1].tick == g[i].tick) continue;
        cur.tick = g[i].tick;
        out.push_back(cur);
    }
    return out;
}

bool isDrumPart(int part) {
    return part % 16 == kGmDrumChannel;
}

// Which parts play notes, whether the drums do and which of the bank's drum
// instruments they strike: what the channel plan is made from.
bool planFile(const MidiFile& file, const Bank& bank, ChannelPlan& plan, std::string& error) {
    std::array<bool, kMidiParts> melodic{};
    std::vector<bool> played(bank.drumPatches.size());
    bool anyDrums = false;
    for (int p = 0; p < kMidiParts; ++p)
        for (const MidiMessage& e : file.parts[p]) {
            if (!e.isNoteOn()) continue;
            if (!isDrumPart(p)) {
                melodic[p] = true;
                break;
            }
            anyDrums = true;
            for (size_t i = 0; i < played.size(); ++i)
                if (bank.drumMap[e.d1] && bank.drumMap[e.d1]->patch == bank.drumPatches[i])
                    played[i] = true;
        }
    return planChannels(melodic, anyDrums, played, bank, plan, error);
}

// Appends mapped events to the module's channels.
void addEvent(void* module, const MappedEvent& e) {
    ChannelEvents& c = static_cast<ModuleData*>(module)->channels[e.channel];
    if (e.stream == kStreamNotes)
        c.notes.push_back({e.tick, static_cast<uint8_t>(e.value), e.velocity});
    else if (e.stream == kStreamPrograms)
        c.programs.push_back({e.tick, static_cast<uint8_t>(e.value)});
    else
        c.controllers[e.stream - kStreamController1].push_back(
            {e.tick, static_cast<uint8_t>(e.value)});
}

// The melodic parts, each onto its channel; the summary learns what was
// dropped with parts that play no notes, and which channels' bends were.
void mapMelodic(const MidiFile& file, const ChannelPlan& plan, const MidiMapping& map,
                MappingTally& tally, const MappedSink& out, std::vector<std::string>& summary,
                std::array<MelodicMapper, kChannels>& channels) {
    for (int part = 0; part < kMidiParts; ++part) {
        if (isDrumPart(part)) continue;
        if (plan.target[part] < 0) {
            if (!file.parts[part].empty())
                summary.push_back("channel " + std::to_string(part % 16 + 1) +
                                  (part >= 16 ? " of port " + std::to_string(part / 16) : "") +
                                  ": no notes, so its " + std::to_string(file.parts[part].size()) +
                                  " other events were dropped");
            continue;
        }
        MelodicMapper& channel = channels[plan.target[part]];
        channel.begin(map, plan.target[part], tally);
        for (const MidiMessage& e : file.parts[part])
            channel.message(e.tick, e.kind, e.d1, e.d2, out);
        channel.finish(file.songEnd, out);
    }
}

// The drum parts of every port, in the order of their ticks (a lower port
// first at one tick).
void mapDrums(const MidiFile& file, const MidiMapping& map, MappingTally& tally,
              const MappedSink& out) {
    auto mapper = std::make_unique<DrumMapper>();
    DrumMapper& drums = *mapper;
    drums.begin(map, tally, 0, out);
    std::array<size_t, kMidiPorts> next{};
    for (;;) {
        int part = -1;
        for (int port = 0; port < kMidiPorts; ++port) {
            const auto& msgs = file.parts[port * 16 + kGmDrumChannel];
            if (next[port] < msgs.size() &&
                (part < 0 ||
                 msgs[next[port]].tick < file.parts[part * 16 + kGmDrumChannel][next[part]].tick))
                part = port;
        }
        if (part < 0) break;
        const MidiMessage& e = file.parts[part * 16 + kGmDrumChannel][next[part]++];
        drums.message(e.tick, part, e.kind, e.d1, e.d2, out);
    }
    drums.finish(file.songEnd);
    drums.flushUntil(kNoPendingEvent, out);
}

// What was mapped, approximated or dropped, one line each.
void summarize(const MappingTally& tally, const Bank& bank, const Programs& programs,
               const std::array<MelodicMapper, kChannels>& channels, const MidiFile& file,
               size_t tempoClamped, std::vector<std::string>& summary) {
    for (int prog = 0; prog < 128; ++prog)
        if (tally.unmappedPrograms[prog])
            summary.push_back("General MIDI program " + std::to_string(prog) +
                              " has no patch in the bank; it plays \"" + programs.fallback() +
                              "\"");
    for (const PatchDef& d : programs.defs())
        summary.push_back("patch program " + std::to_string(&d - &programs.defs()[0]) + ": \"" +
                          d.name + "\"");
    if (tally.pedalHeld)
        summary.push_back("approximated: the sustain pedal (controller 64) held " +
                          plural(tally.pedalHeld, "note", "notes") + " until it was released");
    if (tally.expression)
        summary.push_back(
            "approximated: " + plural(tally.expression, "expression change", "expression changes") +
            " (controller 11) folded into the volume (controller 7)");
    if (tally.bendsMapped && bank.pitchBend)
        summary.push_back(
            "approximated: " + plural(tally.bendsMapped, "pitch bend", "pitch bends") +
            " as controllers " + std::to_string(bank.pitchBend->up) + " (up) and " +
            std::to_string(bank.pitchBend->down) + " (down), 64 steps to " +
            semitones(bank.pitchBend->semitones));
    if (tally.widestBendRange > 0)
        summary.push_back("approximated: the file sets the pitch-bend range (RPN 0), up to " +
                          semitones(tally.widestBendRange));
    if (tally.bendsLimited && bank.pitchBend)
        summary.push_back(
            "approximated: " + plural(tally.bendsLimited, "pitch bend", "pitch bends") +
            " limited to what the patches reach, " +
            semitones(bank.pitchBend->semitones * 127 / 64));
    if (tally.drumHitsMerged)
        summary.push_back("approximated: " + plural(tally.drumHitsMerged, "drum hit", "drum hits") +
                          " struck together with another of the same sound merged into it");
    for (const MelodicMapper& c : channels)
        if (c.droppedBends())
            summary.push_back("dropped " + plural(c.droppedBends(), "pitch bend", "pitch bends") +
                              " on channel " + std::to_string(c.channel() + 1) + ": its patch \"" +
                              bank.patches[static_cast<size_t>(c.bendlessPatch())].name +
                              "\" does not bend");
    for (int cc = 0; cc < 128; ++cc)
        if (size_t n = tally.reservedControllers[cc])
            summary.push_back("dropped " + plural(n, "event", "events") + " of controller " +
                              std::to_string(cc) + controllerName(cc) +
                              ": the bank's patches bend pitch with it");
    for (int cc = 0; cc < 128; ++cc)
        if (size_t n = tally.droppedControllers[cc])
            summary.push_back("dropped " + plural(n, "event", "events") + " of controller " +
                              std::to_string(cc) +
                              (cc == kDataEntry ? " (in a module it moves the master high-cut)"
                                                : controllerName(cc)));
    if (tally.pressure)
        summary.push_back("dropped " + plural(tally.pressure, "key or channel pressure event",
                                              "key and channel pressure events"));
    if (file.sysex)
        summary.push_back("dropped " + plural(file.sysex, "system exclusive message",
                                              "system exclusive messages"));
    if (tally.drumPrograms)
        summary.push_back("dropped " +
                          plural(tally.drumPrograms, "program change", "program changes") +
                          " on the drum channel");
    if (tally.drumHitsUnmapped) {
        std::string keys;
        for (int k = 0; k < 128; ++k)
            if (tally.unmappedDrumKeys[k]) keys += (keys.empty() ? "" : ", ") + std::to_string(k);
        summary.push_back("dropped " + plural(tally.drumHitsUnmapped, "drum hit", "drum hits") +
                          " on keys the bank plays with no patch (" + keys + ")");
    }
    if (tally.drumBends)
        summary.push_back("dropped " + plural(tally.drumBends, "pitch bend", "pitch bends") +
                          " on the drum channel");
    if (tally.hanging)
        summary.push_back("ended " + plural(tally.hanging, "note", "notes") +
                          " still held at the end of the song");
    if (tempoClamped)
        summary.push_back("limited " + plural(tempoClamped, "tempo value", "tempo values") +
                          " to 1.." + std::to_string(kMaxTempo) + " microseconds per quarter");
}

}  // namespace

MidiImport importMidi(const uint8_t* data, size_t size, const Bank& bank,
                      const MidiImportOptions& options) {
    MidiImport result;
    MidiFile file;
    if (!readMidiFile(data, size, file, result.error)) return result;
    if (bank.patches.empty()) {
        result.error = "the bank has no patches";
        return result;
    }
    std::vector<std::string>& summary = result.summary;
    if (file.format == 0 && file.tracks != 1)
        summary.push_back("format 0 file with " + std::to_string(file.tracks) +
                          " tracks: all read");
    ModuleData& m = result.module;
    m.timeDivision = file.division;
    size_t tempoClamped = 0;
    m.tempos = tempoMap(file, tempoClamped);

    ChannelPlan plan;
    if (!planFile(file, bank, plan, result.error)) {
        result.module = ModuleData{};
        return result;
    }
    summary.insert(summary.end(), plan.notes.begin(), plan.notes.end());
    Programs programs(bank);
    MidiMapping map =
        makeMapping(bank, plan, &Programs::ofPatch, &programs, options.keepController6);
    map.tempos = &m.tempos;
    map.ticksPerQuarter = file.division;
    MappingTally tally;
    const MappedSink out{&m, addEvent};
    auto channels = std::make_unique<std::array<MelodicMapper, kChannels>>();
    mapMelodic(file, plan, map, tally, out, summary, *channels);
    mapDrums(file, map, tally, out);
    summarize(tally, bank, programs, *channels, file, tempoClamped, summary);

    // The default master settings with the compressor as a peak limiter at
    // -1.7 dBFS, since a file's parts were not balanced for these patches.
    auto master = defaultMasterBytes();
    const uint8_t limiter[kCompressorParams] = {1, 1, 0, 2, 86, 128, 0, 88, 64};
    std::copy(limiter, limiter + kCompressorParams, master.begin() + kMasterCompressor);
    m.globalParams.assign(master.begin(), master.end());
    m.patchMap = programs.patchMap();
    if (std::all_of(m.channels.begin(), m.channels.end(),
                    [](const ChannelEvents& c) { return c.notes.empty(); }))
        result.warnings.push_back("the file has no notes: the module is silent");
    return result;
}

}  // namespace viradaz::authoring
