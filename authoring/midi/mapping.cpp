#include "authoring/midi/mapping.h"

#include <algorithm>
#include <cmath>

namespace viradaz::authoring {

namespace {

// MIDI controller numbers the mapping reads.
constexpr uint8_t kDataEntry = 6;
constexpr uint8_t kVolume = 7;
constexpr uint8_t kExpression = 11;
constexpr uint8_t kDataEntryFine = 38;
constexpr uint8_t kSustainPedal = 64;
constexpr uint8_t kRpnFine = 100;
constexpr uint8_t kRpnCoarse = 101;

// What a program change leaves in module controllers 1..7 (index 1..7).
constexpr std::array<uint8_t, 8> kControllersAfterProgram = {0, 0, 0, 0, 0, 0, 0, 127};

int patchIndex(const Bank& bank, const std::string& name) {
    for (size_t i = 0; i < bank.patches.size(); ++i)
        if (bank.patches[i].name == name) return static_cast<int>(i);
    return -1;
}

std::string plural(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

uint32_t tempoAt(const std::vector<TempoEvent>* tempos, uint32_t tick) {
    uint32_t tempo = kStartTempo;
    if (!tempos) return tempo;
    for (const TempoEvent& t : *tempos) {
        if (t.tick > tick) break;
        tempo = t.tempo;
    }
    return tempo;
}

MappedEvent event(uint32_t t, int channel, int stream, int value, int velocity = 0) {
    return {t, static_cast<uint8_t>(channel), static_cast<uint8_t>(stream),
            static_cast<uint16_t>(value), static_cast<uint8_t>(velocity)};
}

}  // namespace

// ---- the plan ----------------------------------------------------------------------

bool planChannels(const std::array<bool, kMidiParts>& melodic, bool anyDrums,
                  const std::vector<bool>& drumsPlayed, const Bank& bank, ChannelPlan& plan,
                  std::string& error) {
    plan.target.fill(-1);
    plan.drums.clear();
    std::array<bool, kChannels> taken{};
    int parts = 0;
    for (int p = 0; p < kMidiParts; ++p)
        if (p % 16 != kGmDrumChannel && melodic[p]) ++parts;
    if (parts + (anyDrums ? 1 : 0) > kChannels) {
        error = "the file has " + std::to_string(parts + (anyDrums ? 1 : 0)) +
                " parts with notes (channels on several MIDI ports); a module holds 16";
        return false;
    }
    for (int p = 0; p < 16; ++p)
        if (p != kGmDrumChannel && melodic[p]) plan.target[p] = p, taken[p] = true;
    int drumChannel = -1;
    if (anyDrums) drumChannel = kGmDrumChannel, taken[kGmDrumChannel] = true;
    for (int p = 16; p < kMidiParts; ++p) {
        if (p % 16 == kGmDrumChannel || !melodic[p]) continue;
        int c = 0;
        while (taken[c]) ++c;
        plan.target[p] = c, taken[c] = true;
        plan.notes.push_back("port " + std::to_string(p / 16) + " channel " +
                             std::to_string(p % 16 + 1) + " plays on channel " +
                             std::to_string(c + 1));
    }
    if (!anyDrums) return true;

    // The kit: the bank's drums patch, else the patch channels start with.
    int kit = patchIndex(bank, bank.drums);
    if (kit < 0) kit = patchIndex(bank, bank.gmPrograms[0]);
    if (kit < 0) kit = 0;
    // The instruments that are played, in the order the bank names them.
    std::vector<int> groups;
    for (size_t i = 0; i < bank.drumPatches.size(); ++i)
        if (i < drumsPlayed.size() && drumsPlayed[i])
            groups.push_back(patchIndex(bank, bank.drumPatches[i]));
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
                bank.patches[groups[i]].name + "\"";
    }
    if (own > 0) plan.notes.push_back(line);
    if (own < groups.size()) {
        std::string rest;
        for (size_t i = own; i < groups.size(); ++i)
            rest += (i > own ? ", " : "") + bank.patches[groups[i]].name;
        plan.drums.push_back({kit, free.back(), true});
        plan.notes.push_back("approximated: no free channel left for " +
                             plural(groups.size() - own, "drum instrument", "drum instruments") +
                             " (" + rest + "): they play on channel " +
                             std::to_string(free.back() + 1) + " with \"" + bank.patches[kit].name +
                             "\"");
    }
    return true;
}

ChannelPlan livePlan(const Bank& bank, uint16_t melodicChannels) {
    std::array<bool, kMidiParts> melodic{};
    for (int c = 0; c < kChannels; ++c)
        melodic[c] = c != kGmDrumChannel && (melodicChannels >> c & 1);
    ChannelPlan plan;
    std::string error;
    planChannels(melodic, true, std::vector<bool>(bank.drumPatches.size(), true), bank, plan,
                 error);
    for (int c = 0; c < kChannels; ++c)
        if (c != kGmDrumChannel) plan.target[c] = c;
    return plan;
}

uint16_t defaultMelodicChannels(const Bank& bank) {
    uint16_t mask = 0xFFFF & ~(1u << kGmDrumChannel);
    const size_t extra = bank.drumPatches.empty() ? 0 : bank.drumPatches.size() - 1;
    for (size_t i = 1; i <= extra && i < kChannels; ++i)
        mask = static_cast<uint16_t>(mask & ~(1u << ((kGmDrumChannel + i) % kChannels)));
    return mask;
}

MidiMapping makeMapping(const Bank& bank, const ChannelPlan& plan, ProgramOf programOf,
                        void* programUser, bool keepController6) {
    MidiMapping m;
    m.fallback = patchIndex(bank, bank.gmPrograms[0]);
    if (m.fallback < 0) m.fallback = 0;
    for (int gm = 0; gm < 128; ++gm) m.gmPatch[gm] = patchIndex(bank, bank.gmPrograms[gm]);
    m.bends.resize(bank.patches.size());
    for (size_t i = 0; i < bank.patches.size(); ++i)
        m.bends[i] = bank.bendsPitch(bank.patches[i]) ? 1 : 0;
    m.hasBend = bank.pitchBend.has_value();
    if (bank.pitchBend) m.pitchBend = *bank.pitchBend;
    m.keepController6 = keepController6;
    m.programOf = programOf;
    m.programUser = programUser;
    m.drumGroups = plan.drums;
    m.drumChannel.fill(-1);
    const DrumGroup* kit = nullptr;
    for (const DrumGroup& g : plan.drums)
        if (g.kit) kit = &g;
    for (int k = 0; k < 128; ++k) {
        const std::optional<DrumMapping>& d = bank.drumMap[k];
        const DrumGroup* own = nullptr;
        for (const DrumGroup& g : plan.drums)
            if (!g.kit && d && bank.patches[g.patch].name == d->patch) own = &g;
        if (own) {
            m.drumChannel[k] = static_cast<int8_t>(own->channel);
            m.drumKey[k] = d->key;
            m.drumSeconds[k] = d->seconds;
        } else if (kit) {
            m.drumChannel[k] = static_cast<int8_t>(kit->channel);
            m.drumKey[k] = static_cast<uint8_t>(k);
        }
    }
    return m;
}

// ---- melodic parts ------------------------------------------------------------------

void MelodicMapper::begin(const MidiMapping& map, int channel, MappingTally& tally) {
    *this = MelodicMapper{};
    map_ = &map;
    tally_ = &tally;
    channel_ = channel;
    patch_ = map.fallback;
    current_ = kControllersAfterProgram;
}

void MelodicMapper::message(uint32_t t, uint8_t kind, uint8_t d1, uint8_t d2,
                            const MappedSink& out) {
    const bool on = kind == 0x9 && d2 > 0;
    const bool offMessage = kind == 0x8 || (kind == 0x9 && d2 == 0);
    if (on) {
        // A key struck again while the pedal holds it ends the held note first.
        for (; sustained_[d1] > 0; --sustained_[d1]) off(t, d1, out);
        out(event(t, channel_, kStreamNotes, d1, d2));
        ++held_[d1];
    } else if (offMessage) {
        if (pedal_ && held_[d1] > 0) {
            --held_[d1];
            ++sustained_[d1];
            ++tally_->pedalHeld;
            return;
        }
        off(t, d1, out);
        if (held_[d1] > 0) --held_[d1];
    } else if (kind == 0xB) {
        control(t, d1, d2, out);
    } else if (kind == 0xC) {
        int patch = map_->gmPatch[d1];
        if (patch < 0) {
            patch = map_->fallback;
            tally_->unmappedPrograms[d1] = true;
        }
        selectPatch(t, patch, out);
    } else if (kind == 0xE) {
        bend(t, (d2 << 7 | d1) - 8192, out);
    } else {
        ++tally_->pressure;
    }
}

void MelodicMapper::selectPatch(uint32_t t, int patch, const MappedSink& out) {
    out(event(t, channel_, kStreamPrograms, map_->programOf(map_->programUser, patch)));
    patch_ = patch;
    // The engine resets the channel's controllers at a program change; in a
    // MIDI file they keep their values.
    std::array<uint8_t, 8> want = current_;
    current_ = kControllersAfterProgram;
    for (int k = 1; k <= 7; ++k) set(t, k, want[k], out);
}

void MelodicMapper::finish(uint32_t end, const MappedSink& out) {
    for (int k = 0; k < 128; ++k) {
        for (; held_[k] > 0; --held_[k], ++tally_->hanging) off(end, k, out);
        for (; sustained_[k] > 0; --sustained_[k]) off(end, k, out);
    }
}

void MelodicMapper::off(uint32_t t, int key, const MappedSink& out) {
    out(event(t, channel_, kStreamNotes, key, 0));
}

// Module controller k (1..7) to `value`, written only when it changes.
void MelodicMapper::set(uint32_t t, int k, uint8_t value, const MappedSink& out) {
    if (current_[k] == value) return;
    current_[k] = value;
    out(event(t, channel_, kStreamController1 + k - 1, value));
}

void MelodicMapper::control(uint32_t t, uint8_t cc, uint8_t value, const MappedSink& out) {
    switch (cc) {
        case kSustainPedal: {
            const bool down = value >= 64;
            if (pedal_ && !down)
                for (int k = 0; k < 128; ++k)
                    for (; sustained_[k] > 0; --sustained_[k]) off(t, k, out);
            pedal_ = down;
            return;
        }
        case kVolume:
        case kExpression:
            (cc == kVolume ? volume_ : expression_) = value;
            if (cc == kExpression) ++tally_->expression;
            set(t, kVolume, foldedVolume(volume_, expression_), out);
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
            if (map_->keepController6)
                set(t, kDataEntry, value, out);
            else if (rpnCoarse_ != 0 || rpnFine_ != 0)
                ++tally_->droppedControllers[cc];
            return;
        default:
            break;
    }
    const bool reserved = map_->hasBend && (cc == map_->pitchBend.up || cc == map_->pitchBend.down);
    if (reserved)
        ++tally_->reservedControllers[cc];
    else if (cc >= 1 && cc <= 7)
        set(t, cc, value, out);
    else
        ++tally_->droppedControllers[cc & 0x7F];
}

void MelodicMapper::setBendRange(int semitones, int cents) {
    bendSemitones_ = semitones;
    bendRange_ = semitones + cents / 100.0;
    tally_->widestBendRange = std::max(tally_->widestBendRange, bendRange_);
}

void MelodicMapper::bend(uint32_t t, int value, const MappedSink& out) {
    const auto patch = static_cast<size_t>(patch_);
    if (!map_->hasBend || patch >= map_->bends.size() || !map_->bends[patch]) {
        ++droppedBends_;
        bendlessPatch_ = patch_;
        return;
    }
    const PitchBendControllers& pb = map_->pitchBend;
    double semitones = value / 8192.0 * bendRange_;
    long steps = std::lround(semitones / pb.semitones * 64);
    if (steps > 127 || steps < -127) {
        ++tally_->bendsLimited;
        steps = std::clamp(steps, -127l, 127l);
    }
    ++tally_->bendsMapped;
    set(t, pb.up, static_cast<uint8_t>(steps > 0 ? steps : 0), out);
    set(t, pb.down, static_cast<uint8_t>(steps < 0 ? -steps : 0), out);
}

// ---- drums ----------------------------------------------------------------------------

void DrumMapper::begin(const MidiMapping& map, MappingTally& tally, uint32_t t,
                       const MappedSink& out) {
    *this = DrumMapper{};
    map_ = &map;
    tally_ = &tally;
    volume_.fill(127);
    expression_.fill(127);
    for (const DrumGroup& g : map.drumGroups) {
        groupChannels_ = static_cast<uint16_t>(groupChannels_ | 1u << g.channel);
        out(event(t, g.channel, kStreamPrograms, map.programOf(map.programUser, g.patch)));
    }
}

void DrumMapper::useMapping(const MidiMapping& map) {
    map_ = &map;
    for (const DrumGroup& g : map.drumGroups)
        groupChannels_ = static_cast<uint16_t>(groupChannels_ | 1u << g.channel);
}

uint32_t DrumMapper::lengthTicks(double seconds, uint32_t t) const {
    const uint32_t tempo = tempoAt(map_->tempos, t);
    const double ticks =
        tempo ? seconds * 1e6 / tempo * map_->ticksPerQuarter : double{kLastUsableTick};
    return static_cast<uint32_t>(std::clamp<double>(std::round(ticks), 1, kLastUsableTick));
}

void DrumMapper::message(uint32_t t, int part, uint8_t kind, uint8_t d1, uint8_t d2,
                         const MappedSink& out) {
    flushUntil(t, out);
    if (kind == 0x8 || kind == 0x9) {
        // A note-on of a key the part still holds ends that hit first.
        release(t, part, d1 & 0x7F);
        if (kind == 0x9 && d2 > 0) hit(t, part, d1 & 0x7F, d2);
        return;
    }
    if (kind == 0xB && (d1 == kVolume || d1 == kExpression)) {
        (d1 == kVolume ? volume_[part] : expression_[part]) = d2;
        if (d1 == kExpression) ++tally_->expression;
        const uint8_t v = foldedVolume(volume_[part], expression_[part]);
        for (const DrumGroup& g : map_->drumGroups)
            out(event(t, g.channel, kStreamController1 + kVolume - 1, v));
    } else if (kind == 0xB) {
        ++tally_->droppedControllers[d1 & 0x7F];
    } else if (kind == 0xC) {
        ++tally_->drumPrograms;
    } else if (kind == 0xE) {
        ++tally_->drumBends;
    } else {
        ++tally_->pressure;
    }
}

void DrumMapper::hit(uint32_t t, int part, uint8_t gmKey, uint8_t velocity) {
    const int channel = map_->drumChannel[gmKey];
    if (channel < 0) {
        ++tally_->drumHitsUnmapped;
        tally_->unmappedDrumKeys[gmKey] = true;
        return;
    }
    const uint8_t key = map_->drumKey[gmKey];
    const bool asFile = !(map_->drumSeconds[gmKey] > 0);
    const uint32_t end =
        asFile ? t + 1
               : static_cast<uint32_t>(std::min<uint64_t>(
                     uint64_t{t} + lengthTicks(map_->drumSeconds[gmKey], t), kLastUsableTick));
    if (asFile) held_[part][gmKey] = {static_cast<int8_t>(channel), key, t};
    for (uint32_t i = 0; i < stagedCount_; ++i) {
        Hit& s = staged_[i];
        if (s.channel != channel || s.key != key) continue;
        // Two hits of one key at once sound as the louder one.
        s.velocity = std::max(s.velocity, velocity);
        s.end = std::max(s.end, end);
        s.holds = static_cast<uint8_t>(s.holds + (asFile ? 1 : 0));
        ++tally_->drumHitsMerged;
        return;
    }
    // No longer than the next hit of its key.
    Hit& before = sounding_[channel][key];
    if (before.active && (before.holds > 0 || before.end > t)) before.end = t, before.holds = 0;
    stagedTick_ = t;
    staged_[stagedCount_++] = {true,     static_cast<uint8_t>(channel),        key,
                               velocity, static_cast<uint8_t>(asFile ? 1 : 0), t,
                               end};
}

void DrumMapper::release(uint32_t t, int part, uint8_t gmKey) {
    Held& h = held_[part][gmKey];
    if (h.channel < 0) return;
    Hit* target = nullptr;
    for (uint32_t i = 0; i < stagedCount_; ++i)
        if (staged_[i].channel == h.channel && staged_[i].key == h.key &&
            staged_[i].start == h.start)
            target = &staged_[i];
    Hit& s = sounding_[h.channel][h.key];
    if (!target && s.active && s.start == h.start) target = &s;
    h.channel = -1;
    if (!target || target->holds == 0) return;
    --target->holds;
    target->end = std::max(target->end, std::max(t, h.start + 1));
}

uint32_t DrumMapper::nextDue() const {
    uint32_t due = stagedCount_ ? stagedTick_ : kNoPendingEvent;
    for (int c = 0; c < kChannels; ++c) {
        if (!(groupChannels_ >> c & 1)) continue;
        for (const Hit& h : sounding_[c])
            if (h.active && h.holds == 0 && h.end < due) due = h.end;
    }
    return due;
}

void DrumMapper::flushUntil(uint32_t t, const MappedSink& out) {
    for (uint32_t due = nextDue(); due < t; due = nextDue()) emitAt(due, out);
}

void DrumMapper::emitAt(uint32_t t, const MappedSink& out) {
    // The hits that end here, in the order they began (then by key), then
    // the hits that begin here, by key.
    for (int c = 0; c < kChannels; ++c) {
        if (!(groupChannels_ >> c & 1)) continue;
        for (;;) {
            Hit* first = nullptr;
            for (Hit& h : sounding_[c])
                if (h.active && h.holds == 0 && h.end == t && (!first || h.start < first->start))
                    first = &h;
            if (!first) break;
            out(event(t, c, kStreamNotes, first->key, 0));
            first->active = false;
        }
    }
    if (stagedCount_ == 0 || stagedTick_ != t) return;
    std::sort(staged_.begin(), staged_.begin() + stagedCount_, [](const Hit& a, const Hit& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.key < b.key;
    });
    for (uint32_t i = 0; i < stagedCount_; ++i) {
        const Hit& s = staged_[i];
        out(event(t, s.channel, kStreamNotes, s.key, s.velocity));
        sounding_[s.channel][s.key] = s;
    }
    stagedCount_ = 0;
}

void DrumMapper::finish(uint32_t end) {
    for (int part = 0; part < kParts; ++part)
        for (int k = 0; k < 128; ++k) release(end, part, static_cast<uint8_t>(k));
}

}  // namespace viradaz::authoring
