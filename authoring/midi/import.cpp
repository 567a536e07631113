#include "authoring/midi/import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "authoring/midi/midi_file.h"
#include "authoring/song/notes.h"

namespace viradaz::authoring {

namespace {

// MIDI controller numbers the importer reads.
constexpr uint8_t kDataEntry = 6;
constexpr uint8_t kVolume = 7;
constexpr uint8_t kExpression = 11;
constexpr uint8_t kDataEntryFine = 38;
constexpr uint8_t kSustainPedal = 64;
constexpr uint8_t kRpnFine = 100;
constexpr uint8_t kRpnCoarse = 101;

// What a program change leaves in module controllers 1..7 (index 1..7).
constexpr std::array<uint8_t, 8> kControllersAfterProgram = {0, 0, 0, 0, 0, 0, 0, 127};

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

// Everything the summary reports, counted while the module is built.
struct Tally {
    std::map<int, size_t> droppedControllers;   // MIDI controller -> events
    std::map<int, size_t> reservedControllers;  // dropped: the bank bends pitch with them
    std::map<int, std::pair<size_t, std::string>> bendsDropped;  // channel -> bends, patch
    std::map<int, std::string> unmappedPrograms;                 // GM program -> patch played
    std::set<int> unmappedDrumKeys;
    size_t pressure = 0, drumPrograms = 0, drumBends = 0, hanging = 0, tempoClamped = 0;
    size_t bendsMapped = 0, bendsLimited = 0, pedalHeld = 0, expression = 0;
    size_t drumHitsUnmapped = 0, drumHitsMerged = 0;
    double widestBendRange = 0;
};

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
    const PatchDef& patch(const std::string& name) const { return defs_[programOf_.at(name)]; }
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

// ---- step 1: tempo -------------------------------------------------------------

// Tempo and time signature from every track, merged into one tempo map
// (both at one tick make one event).
std::vector<TempoEvent> tempoMap(const MidiFile& file, Tally& tally) {
    std::vector<TempoEvent> out;
    TempoEvent cur{0, kStartTempo, 4, 4, 8};
    const auto& g = file.globals;
    for (size_t i = 0; i < g.size(); ++i) {
        if (g[i].isTempo) {
            uint32_t t = std::clamp<uint32_t>(g[i].tempo, 1, kMaxTempo);
            if (t != g[i].tempo) ++tally.tempoClamped;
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

uint32_t tempoAt(const std::vector<TempoEvent>& tempos, uint32_t tick) {
    uint32_t tempo = kStartTempo;
    for (const TempoEvent& t : tempos) {
        if (t.tick > tick) break;
        tempo = t.tempo;
    }
    return tempo;
}

// ---- step 2: the drum hits -----------------------------------------------------

struct DrumHit {
    uint32_t tick;
    uint8_t key;  // General MIDI drum key
    uint8_t velocity;
    uint32_t length;  // ticks, from the file's note-off
};

// The drum parts' notes as hits, with the volume (controllers 7 and 11)
// they are played at; everything else on the drum channel is counted.
struct DrumPart {
    std::vector<DrumHit> hits;
    std::vector<ValueEvent> volume;  // module controller 7
};

uint8_t folded(int volume, int expression) {
    return static_cast<uint8_t>((volume * expression + 63) / 127);
}

DrumPart collectDrums(const MidiFile& file, Tally& tally) {
    DrumPart d;
    for (int part = kGmDrumChannel; part < kMidiParts; part += 16) {
        std::array<int64_t, 128> open;
        open.fill(-1);
        size_t first = d.hits.size();
        int volume = 127, expression = 127;
        for (const MidiMessage& e : file.parts[part]) {
            if (e.isNoteOn() || e.isNoteOff()) {
                int64_t& o = open[e.d1];
                if (o >= 0) d.hits[o].length = e.tick - d.hits[o].tick;
                o = -1;
                if (e.isNoteOn()) {
                    o = static_cast<int64_t>(d.hits.size());
                    d.hits.push_back({e.tick, e.d1, e.d2, 0});
                }
            } else if (e.kind == 0xB && (e.d1 == kVolume || e.d1 == kExpression)) {
                (e.d1 == kVolume ? volume : expression) = e.d2;
                if (e.d1 == kExpression) ++tally.expression;
                d.volume.push_back({e.tick, folded(volume, expression)});
            } else if (e.kind == 0xB) {
                ++tally.droppedControllers[e.d1];
            } else if (e.kind == 0xC) {
                ++tally.drumPrograms;
            } else if (e.kind == 0xE) {
                ++tally.drumBends;
            } else {
                ++tally.pressure;
            }
        }
        for (int64_t o : open)
            if (o >= 0) d.hits[o].length = file.songEnd - d.hits[o].tick;
        for (size_t i = first; i < d.hits.size(); ++i)
            d.hits[i].length = std::max<uint32_t>(d.hits[i].length, 1);
    }
    auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
    std::stable_sort(d.hits.begin(), d.hits.end(), byTick);
    std::stable_sort(d.volume.begin(), d.volume.end(), byTick);
    return d;
}

// ---- step 3: channels ----------------------------------------------------------

struct DrumGroup {
    std::string patch;
    int channel;
    bool kit;  // plays the drum kit patch at the file's keys (no free channel left)
};

struct ChannelPlan {
    std::array<int, kMidiParts> target;  // module channel of each melodic part, or -1
    std::vector<DrumGroup> drums;        // empty when the file has no drum hits
};

bool hasNotes(const std::vector<MidiMessage>& part) {
    return std::any_of(part.begin(), part.end(), [](const MidiMessage& e) { return e.isNoteOn(); });
}

// Melodic parts on port 0 keep their channels, parts on other ports take the
// channels port 0 leaves free, the drums take channel 10 and, one instrument
// per channel, the channels left after that.
bool assignChannels(const MidiFile& file, const Bank& bank, const DrumPart& drums,
                    const std::string& kit, ChannelPlan& plan, std::vector<std::string>& summary,
                    std::string& error) {
    plan.target.fill(-1);
    std::array<bool, kChannels> taken{};
    int melodic = 0;
    for (int p = 0; p < kMidiParts; ++p)
        if (p % 16 != kGmDrumChannel && hasNotes(file.parts[p])) ++melodic;
    const bool anyDrums = !drums.hits.empty();
    if (melodic + (anyDrums ? 1 : 0) > kChannels) {
        error = "the file has " + std::to_string(melodic + (anyDrums ? 1 : 0)) +
                " parts with notes (channels on several MIDI ports); a module holds 16";
        return false;
    }
    for (int p = 0; p < 16; ++p)
        if (p != kGmDrumChannel && hasNotes(file.parts[p])) plan.target[p] = p, taken[p] = true;
    int drumChannel = -1;
    if (anyDrums) drumChannel = kGmDrumChannel, taken[kGmDrumChannel] = true;
    for (int p = 16; p < kMidiParts; ++p) {
        if (p % 16 == kGmDrumChannel || !hasNotes(file.parts[p])) continue;
        int c = 0;
        while (taken[c]) ++c;
        plan.target[p] = c, taken[c] = true;
        summary.push_back("port " + std::to_string(p / 16) + " channel " +
                          std::to_string(p % 16 + 1) + " plays on channel " +
                          std::to_string(c + 1));
    }
    if (!anyDrums) return true;

    // The instruments that are played, in the order the bank names them.
    std::vector<std::string> groups;
    for (const std::string& patch : bank.drumPatches)
        for (const DrumHit& h : drums.hits)
            if (bank.drumMap[h.key] && bank.drumMap[h.key]->patch == patch) {
                groups.push_back(patch);
                break;
            }
    if (groups.empty()) {
        plan.drums.push_back({kit, drumChannel, true});
        return true;
    }
    std::vector<int> free = {drumChannel};
    for (int i = 1; i < kChannels; ++i) {
        int c = (drumChannel + i) % kChannels;
        if (!taken[c]) free.push_back(c);
    }
    size_t own = free.size() >= groups.size() ? groups.size() : free.size() - 1;
    std::string line = "drums split by instrument:";
    for (size_t i = 0; i < own; ++i) {
        plan.drums.push_back({groups[i], free[i], false});
        line += (i ? ", " : " ") + std::string("channel ") + std::to_string(free[i] + 1) + " \"" +
                groups[i] + "\"";
    }
    if (own > 0) summary.push_back(line);
    if (own < groups.size()) {
        std::string rest;
        for (size_t i = own; i < groups.size(); ++i) rest += (i > own ? ", " : "") + groups[i];
        plan.drums.push_back({kit, free.back(), true});
        summary.push_back("approximated: no free channel left for " +
                          plural(groups.size() - own, "drum instrument", "drum instruments") +
                          " (" + rest + "): they play on channel " +
                          std::to_string(free.back() + 1) + " with \"" + kit + "\"");
    }
    return true;
}

// ---- step 4: the module --------------------------------------------------------

// Turns one melodic part's messages into a module channel: notes with the
// sustain pedal applied, controllers 1 and 7 (with expression folded in),
// program changes through the bank (with the controllers they reset given
// back), and pitch bends as the bank's bend controllers.
class ChannelBuilder {
public:
    ChannelBuilder(const Bank& bank, Programs& programs, const MidiImportOptions& options,
                   Tally& tally, int channel, ChannelEvents& out)
        : bank_(bank),
          programs_(programs),
          options_(options),
          tally_(tally),
          channel_(channel),
          out_(out),
          patch_(programs.fallback()) {}

    void add(const MidiMessage& e) {
        if (e.isNoteOn())
            noteOn(e.tick, e.d1, e.d2);
        else if (e.isNoteOff())
            noteOff(e.tick, e.d1);
        else if (e.kind == 0xB)
            control(e.tick, e.d1, e.d2);
        else if (e.kind == 0xC)
            program(e.tick, e.d1);
        else if (e.kind == 0xE)
            bend(e.tick, (e.d2 << 7 | e.d1) - 8192);
        else
            ++tally_.pressure;
    }

    // Notes still sounding end where the last track ends.
    void finish(uint32_t songEnd) {
        for (int k = 0; k < 128; ++k) {
            for (; held_[k] > 0; --held_[k], ++tally_.hanging) off(songEnd, k);
            for (; sustained_[k] > 0; --sustained_[k]) off(songEnd, k);
        }
        if (droppedBends_) tally_.bendsDropped[channel_] = {droppedBends_, bendlessPatch_};
    }

private:
    void off(uint32_t t, int key) { out_.notes.push_back({t, static_cast<uint8_t>(key), 0}); }

    void noteOn(uint32_t t, uint8_t key, uint8_t velocity) {
        // A key struck again while the pedal holds it ends the held note first.
        for (; sustained_[key] > 0; --sustained_[key]) off(t, key);
        out_.notes.push_back({t, key, velocity});
        ++held_[key];
    }

    void noteOff(uint32_t t, uint8_t key) {
        if (pedal_ && held_[key] > 0) {
            --held_[key];
            ++sustained_[key];
            ++tally_.pedalHeld;
            return;
        }
        off(t, key);
        if (held_[key] > 0) --held_[key];
    }

    void pedal(uint32_t t, bool down) {
        if (pedal_ && !down)
            for (int k = 0; k < 128; ++k)
                for (; sustained_[k] > 0; --sustained_[k]) off(t, k);
        pedal_ = down;
    }

    // Module controller k (1..7) to `value`, written only when it changes.
    void set(uint32_t t, int k, uint8_t value) {
        if (current_[k] == value) return;
        current_[k] = value;
        out_.controllers[k - 1].push_back({t, value});
    }

    bool reservedForBend(int cc) const {
        return bank_.pitchBend && (cc == bank_.pitchBend->up || cc == bank_.pitchBend->down);
    }

    void control(uint32_t t, uint8_t cc, uint8_t value) {
        switch (cc) {
            case kSustainPedal:
                pedal(t, value >= 64);
                return;
            case kVolume:
            case kExpression:
                (cc == kVolume ? volume_ : expression_) = value;
                if (cc == kExpression) ++tally_.expression;
                set(t, kVolume, folded(volume_, expression_));
                return;
            case kRpnCoarse:
            case kRpnFine:
                (cc == kRpnCoarse ? rpnCoarse_ : rpnFine_) = value;
                return;
            case kDataEntryFine:
                if (rpnCoarse_ == 0 && rpnFine_ == 0) setBendRange(bendSemitones_, value);
                return;
            case kDataEntry:
                if (rpnCoarse_ == 0 && rpnFine_ == 0) setBendRange(value, 0);
                if (options_.keepController6)
                    set(t, kDataEntry, value);
                else if (rpnCoarse_ != 0 || rpnFine_ != 0)
                    ++tally_.droppedControllers[cc];
                return;
            default:
                break;
        }
        if (reservedForBend(cc))
            ++tally_.reservedControllers[cc];
        else if (cc >= 1 && cc <= 7)
            set(t, cc, value);
        else
            ++tally_.droppedControllers[cc];
    }

    void setBendRange(int semitones, int cents) {
        bendSemitones_ = semitones;
        bendRange_ = semitones + cents / 100.0;
        tally_.widestBendRange = std::max(tally_.widestBendRange, bendRange_);
    }

    void program(uint32_t t, uint8_t gm) {
        std::string name = bank_.gmPrograms[gm];
        if (name.empty()) {
            name = programs_.fallback();
            tally_.unmappedPrograms[gm] = name;
        }
        out_.programs.push_back({t, programs_.programFor(name)});
        patch_ = name;
        // The engine resets the channel's controllers at a program change;
        // in a MIDI file they keep their values.
        std::array<uint8_t, 8> want = current_;
        current_ = kControllersAfterProgram;
        for (int k = 1; k <= 7; ++k) set(t, k, want[k]);
    }

    void bend(uint32_t t, int value) {
        if (!bank_.bendsPitch(programs_.patch(patch_))) {
            ++droppedBends_;
            bendlessPatch_ = patch_;
            return;
        }
        const PitchBendControllers& pb = *bank_.pitchBend;
        double semitones = value / 8192.0 * bendRange_;
        long steps = std::lround(semitones / pb.semitones * 64);
        if (steps > 127 || steps < -127) {
            ++tally_.bendsLimited;
            steps = std::clamp(steps, -127l, 127l);
        }
        ++tally_.bendsMapped;
        set(t, pb.up, static_cast<uint8_t>(steps > 0 ? steps : 0));
        set(t, pb.down, static_cast<uint8_t>(steps < 0 ? -steps : 0));
    }

    const Bank& bank_;
    Programs& programs_;
    const MidiImportOptions& options_;
    Tally& tally_;
    int channel_;
    ChannelEvents& out_;
    std::string patch_;
    std::array<uint8_t, 8> current_ = kControllersAfterProgram;
    std::array<int, 128> held_{}, sustained_{};
    bool pedal_ = false;
    int volume_ = 127, expression_ = 127;
    int rpnCoarse_ = 127, rpnFine_ = 127;
    int bendSemitones_ = 2;
    double bendRange_ = 2;
    size_t droppedBends_ = 0;
    std::string bendlessPatch_;
};

// One drum group's channel: its hits at the keys the bank plays them at, each
// as long as the bank says (or the file), and no longer than the next hit of
// the same key. The kit, when there is one, takes every hit no instrument
// channel takes, at the file's keys and lengths.
void buildDrums(const DrumGroup& group, const std::set<std::string>& ownChannel,
                const DrumPart& drums, const Bank& bank, const std::vector<TempoEvent>& tempos,
                uint32_t tpq, Programs& programs, Tally& tally, ChannelEvents& out) {
    out.programs.push_back({0, programs.programFor(group.patch)});
    std::vector<NoteSpan> spans;
    for (const DrumHit& h : drums.hits) {
        const std::optional<DrumMapping>& map = bank.drumMap[h.key];
        bool owned = map && ownChannel.count(map->patch);
        if (group.kit ? owned : !(owned && map->patch == group.patch)) continue;
        uint32_t length = h.length;
        uint8_t key = h.key;
        if (!group.kit) {
            key = map->key;
            if (map->seconds > 0) {
                uint32_t tempo = tempoAt(tempos, h.tick);
                double ticks = tempo ? map->seconds * 1e6 / tempo * tpq : double{kLastUsableTick};
                length = static_cast<uint32_t>(
                    std::clamp<double>(std::round(ticks), 1, kLastUsableTick));
            }
        }
        uint64_t end = std::min<uint64_t>(uint64_t{h.tick} + length, kLastUsableTick);
        spans.push_back({h.tick, static_cast<uint32_t>(end), key, h.velocity});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const NoteSpan& a, const NoteSpan& b) {
        return a.key != b.key ? a.key < b.key : a.start < b.start;
    });
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        NoteSpan& cur = spans[i];
        NoteSpan& next = spans[i + 1];
        if (next.key != cur.key || next.start >= cur.end) continue;
        if (next.start == cur.start) {
            // Two hits of one key at once sound as the louder one.
            cur.dropped = true;
            next.velocity = std::max(cur.velocity, next.velocity);
            next.end = std::max(cur.end, next.end);
            ++tally.drumHitsMerged;
        } else {
            cur.end = next.start;
        }
    }
    mergeNotes(spans, {}, out.notes);
    out.controllers[kVolume - 1] = drums.volume;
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
    Tally tally;
    ModuleData& m = result.module;
    m.timeDivision = file.division;
    m.tempos = tempoMap(file, tally);

    Programs programs(bank);
    const std::string kit = bank.drums.empty() ? programs.fallback() : bank.drums;
    DrumPart drums = collectDrums(file, tally);
    ChannelPlan plan;
    if (!assignChannels(file, bank, drums, kit, plan, summary, result.error)) {
        result.module = ModuleData{};
        return result;
    }

    for (int part = 0; part < kMidiParts; ++part) {
        if (part % 16 == kGmDrumChannel) continue;
        if (plan.target[part] < 0) {
            if (!file.parts[part].empty())
                summary.push_back("channel " + std::to_string(part % 16 + 1) +
                                  (part >= 16 ? " of port " + std::to_string(part / 16) : "") +
                                  ": no notes, so its " + std::to_string(file.parts[part].size()) +
                                  " other events were dropped");
            continue;
        }
        ChannelBuilder channel(bank, programs, options, tally, plan.target[part],
                               m.channels[plan.target[part]]);
        for (const MidiMessage& e : file.parts[part]) channel.add(e);
        channel.finish(file.songEnd);
    }
    std::set<std::string> ownChannel;
    bool kitPlays = false;
    for (const DrumGroup& g : plan.drums) {
        if (!g.kit) ownChannel.insert(g.patch);
        kitPlays = kitPlays || g.kit;
    }
    for (const DrumGroup& g : plan.drums)
        buildDrums(g, ownChannel, drums, bank, m.tempos, file.division, programs, tally,
                   m.channels[g.channel]);
    if (!kitPlays)
        for (const DrumHit& h : drums.hits)
            if (!bank.drumMap[h.key]) {
                ++tally.drumHitsUnmapped;
                tally.unmappedDrumKeys.insert(h.key);
            }

    for (auto& [prog, name] : tally.unmappedPrograms)
        summary.push_back("General MIDI program " + std::to_string(prog) +
                          " has no patch in the bank; it plays \"" + name + "\"");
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
    for (auto& [ch, dropped] : tally.bendsDropped)
        summary.push_back("dropped " + plural(dropped.first, "pitch bend", "pitch bends") +
                          " on channel " + std::to_string(ch + 1) + ": its patch \"" +
                          dropped.second + "\" does not bend");
    for (auto& [cc, n] : tally.reservedControllers)
        summary.push_back("dropped " + plural(n, "event", "events") + " of controller " +
                          std::to_string(cc) + controllerName(cc) +
                          ": the bank's patches bend pitch with it");
    for (auto& [cc, n] : tally.droppedControllers)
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
        for (int k : tally.unmappedDrumKeys) keys += (keys.empty() ? "" : ", ") + std::to_string(k);
        summary.push_back("dropped " + plural(tally.drumHitsUnmapped, "drum hit", "drum hits") +
                          " on keys the bank plays with no patch (" + keys + ")");
    }
    if (tally.drumBends)
        summary.push_back("dropped " + plural(tally.drumBends, "pitch bend", "pitch bends") +
                          " on the drum channel");
    if (tally.hanging)
        summary.push_back("ended " + plural(tally.hanging, "note", "notes") +
                          " still held at the end of the song");
    if (tally.tempoClamped)
        summary.push_back("limited " + plural(tally.tempoClamped, "tempo value", "tempo values") +
                          " to 1.." + std::to_string(kMaxTempo) + " microseconds per quarter");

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
