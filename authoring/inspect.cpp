// The summaries of a module that `ktz info` prints.
#include "authoring/inspect.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/voice_steals.h"
#include "player/timeline.h"

namespace viradaz::authoring {

namespace {

constexpr size_t kTimeSignaturesShown = 8;

uint32_t firstTempo(const Module& m) {
    if (m.globalCount == 0) return kStartTempo;
    return readLe32(m.image + m.globalStart + 3 * uint64_t{m.globalCount});
}

double bpm(uint32_t tempo) {
    return tempo == 0 ? 0.0 : 60000000.0 / tempo;
}

std::vector<int> programsUsed(const Module& m) {
    const std::array<bool, kPrograms> used = programsSelected(m);
    std::vector<int> out;
    for (uint32_t p = 0; p < kPrograms; ++p)
        if (used[p]) out.push_back(static_cast<int>(p));
    return out;
}

uint32_t countOf(const Module& m, int ch, int stream) {
    // A channel without notes stores no other streams.
    if (m.streams[ch][kStreamNotes].count == 0) return 0;
    return m.streams[ch][stream].count;
}

// One stream of a channel, decoded event by event: absolute tick and the
// running sums of the two value planes.
struct StreamWalk {
    const uint8_t* p;
    uint64_t n;
    uint64_t i = 0;
    uint32_t tick = 0;
    uint8_t a = 0, b = 0;
    bool twoValues;
    StreamWalk(const Module& m, int ch, int stream)
        : p(m.image + m.streams[ch][stream].start),
          n(m.streams[ch][stream].count),
          twoValues(streamEventBytes(stream) == 5) {}
    bool more() const { return i < n; }
    uint32_t nextTick() const { return tick + readDeltaTime(p + i, n); }
    void step() {
        tick = nextTick();
        a = static_cast<uint8_t>(a + p[3 * n + i]);
        if (twoValues) b = static_cast<uint8_t>(b + p[4 * n + i]);
        ++i;
    }
};

struct ChannelFacts {
    uint32_t noteOns = 0;       // note events with a velocity above 0
    std::vector<int> programs;  // the programs in force at its note-ons, sorted
};

// The player serves, at one tick, the first program change of that tick,
// then every note of it, then the remaining program changes (one per call).
ChannelFacts channelFacts(const Module& m, int ch) {
    ChannelFacts facts;
    if (m.streams[ch][kStreamNotes].count == 0) return facts;
    std::array<bool, 128> used{};
    StreamWalk notes(m, ch, kStreamNotes);
    StreamWalk programs(m, ch, kStreamPrograms);
    int current = 0;
    bool programAt = false;  // a program change was served at the last one's tick
    uint32_t programTick = 0;
    while (notes.more()) {
        notes.step();
        const uint32_t t = notes.tick;
        while (programs.more() && programs.nextTick() < t) {
            programs.step();
            current = programs.a & 0x7F;
            programAt = true;
            programTick = programs.tick;
        }
        if (programs.more() && programs.nextTick() == t && !(programAt && programTick == t)) {
            programs.step();
            current = programs.a & 0x7F;
            programAt = true;
            programTick = t;
        }
        if (notes.b != 0) {
            ++facts.noteOns;
            used[current] = true;
        }
    }
    for (int p = 0; p < 128; ++p)
        if (used[p]) facts.programs.push_back(p);
    return facts;
}

struct TimeSignature {
    uint32_t tick;
    uint8_t numerator, denominator;
};

struct TempoFacts {
    uint32_t slowest = kStartTempo;         // the longest quarter note in force, microseconds
    uint32_t fastest = kStartTempo;         // the shortest
    std::vector<TimeSignature> signatures;  // the first, then every change
};

TempoFacts tempoFacts(const Module& m, const Timeline& t) {
    TempoFacts facts;
    const uint64_t g = m.globalCount;
    const uint8_t* p = m.image + m.globalStart;
    uint32_t tick = 0;
    for (uint64_t i = 0; i < g; ++i) {
        tick += readDeltaTime(p + i, g);
        const uint32_t tempo = readLe32(p + 3 * g + 4 * i);
        // The starting tempo counts when events come before the first change.
        if (i == 0 && !(t.hasEvents && t.firstTick < tick)) facts.slowest = facts.fastest = tempo;
        facts.slowest = std::max(facts.slowest, tempo);
        facts.fastest = std::min(facts.fastest, tempo);
        const TimeSignature sig{tick, p[7 * g + i], p[8 * g + i]};
        if (facts.signatures.empty() || facts.signatures.back().numerator != sig.numerator ||
            facts.signatures.back().denominator != sig.denominator)
            facts.signatures.push_back(sig);
    }
    return facts;
}

std::string signatureText(const TimeSignature& s) {
    return std::to_string(s.numerator) + "/" + std::to_string(s.denominator) + " at tick " +
           std::to_string(s.tick);
}

}  // namespace

std::string formatDuration(uint64_t samples) {
    const uint64_t ms = (samples * 1000 + kSampleRate / 2) / kSampleRate;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 60000,
                  ms / 1000 % 60, ms % 1000);
    return buf;
}

namespace {

nlohmann::json voiceStealsJson(const VoiceSteals& s) {
    return {{"noteOns", s.noteOns},
            {"steals", s.steals},
            {"byChannel", s.byChannel},
            {"mostHeld", s.mostHeld},
            {"mostHeldTick", s.mostHeldTick},
            {"mostHeldSeconds", static_cast<double>(s.mostHeldSample) / kSampleRate}};
}

nlohmann::json infoJson(const Module& m, const InfoExtras& extras) {
    using nlohmann::json;
    const Timeline t = walkTimeline(m);
    json channels = json::array();
    for (int ch = 0; ch < kChannels; ++ch) {
        json controllers = json::array();
        for (int k = 0; k < 7; ++k) controllers.push_back(countOf(m, ch, kStreamController1 + k));
        const ChannelFacts facts = channelFacts(m, ch);
        channels.push_back({{"notes", countOf(m, ch, kStreamNotes)},
                            {"programChanges", countOf(m, ch, kStreamPrograms)},
                            {"pitchBends", countOf(m, ch, kStreamBends)},
                            {"controllers", controllers},
                            {"noteOns", facts.noteOns},
                            {"programs", facts.programs}});
    }
    const uint32_t tempo = firstTempo(m);
    const TempoFacts tempos = tempoFacts(m, t);
    json signatures = json::array();
    for (const TimeSignature& s : tempos.signatures)
        signatures.push_back(
            {{"tick", s.tick}, {"numerator", s.numerator}, {"denominator", s.denominator}});
    json info = json::object();
    if (!extras.file.empty()) info["file"] = extras.file;
    info["timeDivision"] = m.timeDivision;
    info["headerValue"] = m.headerValue;
    info["fileSize"] = m.size;
    info["tempoEvents"] = m.globalCount;
    info["firstTempo"] = tempo;
    info["firstTempoBpm"] = bpm(tempo);
    info["channels"] = channels;
    info["programsUsed"] = programsUsed(m);
    info["patchMapEntries"] = patchMapEntryCount(m);
    info["globalParamsSize"] = m.globalParamsSize;
    if (extras.length) {
        info["lengthSamples"] = *extras.length;
        info["lengthSeconds"] = static_cast<double>(*extras.length) / kSampleRate;
        info["lengthTailLimited"] = extras.lengthTailLimited;
    }
    info["lastEventTick"] = t.lastTick;
    info["lastEventSamples"] = t.lastSample;
    info["lastEventSeconds"] = static_cast<double>(t.lastSample) / kSampleRate;
    info["lengthTicks"] = t.lastTick;
    info["tempoRange"] = {tempos.slowest, tempos.fastest};
    info["tempoRangeBpm"] = {bpm(tempos.slowest), bpm(tempos.fastest)};
    info["timeSignatures"] = signatures;
    info["voiceSteals"] = voiceStealsJson(findVoiceSteals(m));
    return info;
}

}  // namespace

std::string moduleInfoJson(const Module& m, int indent, const InfoExtras& extras) {
    return infoJson(m, extras).dump(indent);
}

std::string moduleInfoText(const Module& m, const InfoExtras& extras) {
    const Timeline t = walkTimeline(m);
    std::ostringstream out;
    char buf[200];
    out << "file size:      " << m.size << " bytes\n";
    out << "time division:  " << m.timeDivision << " ticks per quarter note\n";
    const uint32_t tempo = firstTempo(m);
    const TempoFacts tempos = tempoFacts(m, t);
    std::snprintf(buf, sizeof buf,
                  "%" PRIu32 " event%s, first tempo %" PRIu32 " us per quarter note (%.3f BPM)%s",
                  m.globalCount, m.globalCount == 1 ? "" : "s", tempo, bpm(tempo),
                  m.globalCount == 0 ? ", the starting tempo" : "");
    out << "tempo track:    " << buf << "\n";
    if (tempos.slowest != tempos.fastest) {
        std::snprintf(buf, sizeof buf, "%.3f to %.3f BPM", bpm(tempos.slowest),
                      bpm(tempos.fastest));
        out << "tempo range:    " << buf << "\n";
    }
    if (!tempos.signatures.empty()) {
        out << "time signature: ";
        for (size_t i = 0; i < tempos.signatures.size() && i < kTimeSignaturesShown; ++i)
            out << (i ? ", " : "") << signatureText(tempos.signatures[i]);
        if (tempos.signatures.size() > kTimeSignaturesShown)
            out << " and " << tempos.signatures.size() - kTimeSignaturesShown << " more";
        out << "\n";
    }
    out << "channels:       ch  notes  programs  bends  controllers 1..7  patches\n";
    std::string silent;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (countOf(m, ch, kStreamNotes) == 0) {
            silent += ' ';
            silent += std::to_string(ch + 1);
            continue;
        }
        const ChannelFacts facts = channelFacts(m, ch);
        std::snprintf(buf, sizeof buf,
                      "                %2d %6" PRIu32 " %9" PRIu32 " %6" PRIu32 " ", ch + 1,
                      facts.noteOns, countOf(m, ch, kStreamPrograms), countOf(m, ch, kStreamBends));
        out << buf;
        std::string controllers;
        for (int k = 0; k < 7; ++k)
            controllers.append(" ").append(std::to_string(countOf(m, ch, kStreamController1 + k)));
        std::snprintf(buf, sizeof buf, "%-18s", controllers.c_str());
        out << buf;
        for (int p : facts.programs) out << " " << p;
        out << "\n";
    }
    if (!silent.empty()) out << "without notes: " << silent << "\n";
    out << "programs used: ";
    for (int p : programsUsed(m)) out << " " << p;
    out << "\n";
    out << "patch map:      " << patchMapEntryCount(m) << " entries\n";
    out << "GlobalParams:   " << m.globalParamsSize << " bytes\n";
    if (extras.length)
        out << "length:         " << formatDuration(*extras.length) << " (" << *extras.length
            << " samples), to the end of the sound"
            << (extras.lengthTailLimited ? ", cut at the tail limit" : "") << "\n";
    out << "last event:     " << formatDuration(t.lastSample) << " (tick " << t.lastTick
        << ", sample " << t.lastSample << ")\n";
    const VoiceSteals steals = findVoiceSteals(m);
    if (steals.steals)
        out << "stolen voices:  " << voiceStealText(steals) << "\n";
    else
        out << "stolen voices:  none (at most " << steals.mostHeld << " notes held at once)\n";
    return out.str();
}

}  // namespace viradaz::authoring
