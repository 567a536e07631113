// The song writer: any validated module as a song that builds back into the
// same module events, tempo map, master settings and patches.
#include <algorithm>
#include <cmath>
#include <set>

#include "tools/json_read.h"
#include "tools/json_text.h"
#include "tools/patch_resolve.h"
#include "tools/patch_values.h"
#include "tools/song_notes.h"
#include "tools/song_time_map.h"

namespace viradaz::authoring {

namespace {

// Writes `value` under a dotted name as nested groups.
void putNested(Json& out, const std::string& dotted, Json value) {
    // Walks down one group per dot. Indexing creates a missing group and returns an existing one,
    // so "a.b" and then "a.c" end up side by side in one group "a". No name may be both a value
    // and the prefix of another name.
    Json* node = &out;
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            (*node)[dotted.substr(start)] = std::move(value);
            return;
        }
        node = &(*node)[dotted.substr(start, dot - start)];
        start = dot + 1;
    }
}

Json programsOf(const PatchDef& p) {
    if (p.programs.size() == 1) return p.programs[0];
    return p.programs;
}

// A patch written out: the parameters that differ from the default patch.
Json exportPatch(const PatchDef& p) {
    Json out;
    out["name"] = p.name;
    if (!p.programs.empty()) out["program"] = programsOf(p);
    if (p.maxPolyphony != kDefaultMaxPolyphony)
        out["maxPolyphony"] = rawOr(p.maxPolyphony, 1, 16, 0);
    auto defaults = defaultPatchBytes();
    // Bytes equal to the default are left out, so the written patch depends on the default patch:
    // if those defaults change, the same text describes a different patch.
    for (uint32_t i = 0; i < kPatchParams; ++i)
        if (p.bytes[i] != defaults[i])
            putNested(out, std::string(patchParams()[i].name),
                      formatParamValue(patchParams()[i], p.bytes[i]));
    if (!p.routes.empty()) {
        Json routes = Json::array();
        for (auto& r : p.routes) {
            // A source without a name, or a destination past the last parameter, is written as its
            // number, so no route is lost. The amount is stored with an offset of 64: a stored 64
            // is written as 0, and a stored 0 as -64.
            auto src = routeSourceName(r[kRouteSource]);
            uint8_t dest = r[kRouteDestination];
            routes.push_back(Json::array(
                {src.empty() ? Json(r[kRouteSource]) : Json(std::string(src)),
                 dest < kPatchParams ? Json(std::string(patchParams()[dest].name)) : Json(dest),
                 static_cast<int>(r[kRouteAmount]) - 64}));
        }
        out["routes"] = routes;
    }
    return out;
}

// The mask test passes powers of two only: 8 & 7 is 0, but 6 & 5 is 4. It would also pass 0, which
// the lower bound on den excludes. Signatures refused here are written in the raw form by
// tempoEntries.
bool readableSignature(int num, int den) {
    return num >= 1 && den >= 1 && den <= 128 && (den & (den - 1)) == 0;
}

// The tempo map. Each entry's time is written in the bars of the entries
// before it, as the reader reads it; `map` ends up as the reader's map.
Json exportTempo(const std::vector<TempoEvent>& tempos, TimeMap& map) {
    Json list = Json::array();
    TempoEvent prev{0, kStartTempo, 4, 4, 8};
    for (size_t i = 0; i < tempos.size(); ++i) {
        const TempoEvent& t = tempos[i];
        Json e;
        e["time"] = map.format(t.tick);
        double bpm = t.tempo ? 60000000.0 / t.tempo : 0.0;
        double rounded = std::round(bpm * 1000.0) / 1000.0;
        if (t.tempo >= 7 && rounded >= 6.17 &&
            std::llround(60000000.0 / rounded) == static_cast<long long>(t.tempo))
            e["bpm"] = rounded == std::floor(rounded) ? Json(static_cast<int64_t>(rounded))
                                                      : Json(rounded);
        else
            e["microsecondsPerQuarter"] = t.tempo;
        if (t.timeSigNum != prev.timeSigNum || t.timeSigDen != prev.timeSigDen || i == 0) {
            if (readableSignature(t.timeSigNum, t.timeSigDen))
                e["timeSignature"] =
                    std::to_string(t.timeSigNum) + "/" + std::to_string(t.timeSigDen);
            else
                e["timeSignature"] = Json{{"raw", {t.timeSigNum, t.timeSigDen}}};
        }
        if (t.timeSigExtra != prev.timeSigExtra) e["timeSigExtra"] = t.timeSigExtra;
        list.push_back(e);
        map.add(t.tick, t.timeSigNum, t.timeSigDen);
        prev = t;
    }
    return list;
}

// The fewest characters the song of `m` can take: a written note is at least
// ["1:1", "C4", 1, 1] and a comma, an event or a controller value at least
// ["1:1", 0] and a comma.
uint64_t leastSongBytes(const ModuleData& m) {
    // Needs only the event counts, so exportSong can turn away a module far over the limit before
    // it builds any text. The finished text is measured again at the end.
    uint64_t bytes = 0;
    for (const ChannelEvents& c : m.channels) {
        bytes += 10 * uint64_t{c.notes.size()};  // half a note per event
        bytes += 12 * (c.programs.size() + c.bends.size());
        for (auto& k : c.controllers) bytes += 12 * uint64_t{k.size()};
    }
    return bytes;
}

std::string tooLarge(const ModuleData& m, size_t limit) {
    uint64_t notes = 0;
    // A note takes two events, its start and its end, so the count is halved.
    for (const ChannelEvents& c : m.channels) notes += c.notes.size() / 2;
    std::string size = limit >= (1u << 20) ? std::to_string(limit >> 20) + " MB"
                                           : std::to_string(limit) + " bytes";
    return "the song would take more than " + size +
           ", the most a song file may hold (the module has about " + std::to_string(notes) +
           " notes)";
}

}  // namespace

std::optional<std::string> exportSong(const Module& module, std::string& error,
                                      const ExportOptions& options) {
    const ModuleData m = readModule(module);
    if (leastSongBytes(m) > options.maxBytes) {
        error = tooLarge(m, options.maxBytes);
        return std::nullopt;
    }
    Json song;
    song["ticksPerQuarter"] = m.timeDivision;
    if (m.headerValue) song["headerValue"] = m.headerValue;
    TimeMap map(m.timeDivision);
    if (!m.tempos.empty()) song["tempo"] = exportTempo(m.tempos, map);

    if (m.globalParams.size() < kGlobalParamsBytes) {
        error =
            "the GlobalParams block holds only " + std::to_string(m.globalParams.size()) + " bytes";
        return std::nullopt;
    }
    Json master = Json::object();
    auto mdef = defaultMasterBytes();
    for (uint32_t i = 0; i < kGlobalParamsBytes; ++i)
        if (m.globalParams[i] != mdef[i])
            putNested(master, std::string(masterParams()[i].name),
                      formatParamValue(masterParams()[i], m.globalParams[i]));
    if (m.globalParams.size() > kGlobalParamsBytes)
        master["extraBytes"] =
            std::vector<uint8_t>(m.globalParams.begin() + kGlobalParamsBytes, m.globalParams.end());
    song["master"] = master;

    // Patches: one per distinct content, for every program the module
    // selects and every entry its PatchMap holds, counted as the player
    // counts them. Program 0's patch also stands for every program the song
    // does not name.
    const uint8_t* region = module.image + module.patchMapStart;
    const size_t regionSize = module.size - module.patchMapStart;
    const std::array<bool, 128> used = programsSelected(module);
    const uint32_t entries = patchMapEntryCount(module);
    std::vector<PatchDef> defs;
    std::array<int, 128> progPatch;
    progPatch.fill(-1);
    for (int p = 0; p < 128; ++p) {
        if (p >= static_cast<int>(entries) && !used[p]) continue;
        auto d = readPatch(region, regionSize, p);
        if (!d) {
            if (used[p]) {
                error = "program " + std::to_string(p) + " has no readable patch";
                return std::nullopt;
            }
            continue;
        }
        int idx = -1;
        for (size_t i = 0; i < defs.size(); ++i)
            if (defs[i] == *d) idx = static_cast<int>(i);
        if (idx < 0) {
            idx = static_cast<int>(defs.size());
            defs.push_back(*d);
        }
        progPatch[p] = idx;
    }
    if (progPatch[0] < 0) {
        error = "program 0 has no readable patch";
        return std::nullopt;
    }
    const Bank* bank = options.bank;
    const bool byReference = bank && !options.bankPath.empty();
    std::set<std::string> taken;
    Json patchList = Json::array();
    for (size_t i = 0; i < defs.size(); ++i) {
        PatchDef& d = defs[i];
        for (int p = 0; p < 128; ++p)
            if (progPatch[p] == static_cast<int>(i) &&
                (p == 0 || progPatch[0] != static_cast<int>(i)))
                d.programs.push_back(p);
        if (d.programs.empty()) d.programs.push_back(0);
        const PatchDef* same = nullptr;
        if (bank)
            for (const PatchDef& b : bank->patches)
                if (b == d && !taken.count(b.name)) {
                    same = &b;
                    break;
                }
        std::string name = same ? same->name : "program " + std::to_string(d.programs[0]);
        // A name of its own must not hide a bank patch.
        while (taken.count(name) || (!same && bank && bank->find(name))) name += "'";
        taken.insert(name);
        d.name = name;
        if (same && byReference)
            patchList.push_back(Json{{"name", name}, {"base", name}, {"program", programsOf(d)}});
        else
            patchList.push_back(exportPatch(d));
    }
    if (byReference) song["banks"] = Json::array({options.bankPath});
    song["patches"] = patchList;

    Json channels = Json::array();
    for (int ch = 0; ch < kChannels; ++ch) {
        const ChannelEvents& c = m.channels[ch];
        if (c.notes.empty()) continue;
        Json out;
        out["channel"] = ch + 1;
        if (!c.programs.empty()) {
            Json progs = Json::array();
            for (auto& p : c.programs) {
                int idx = progPatch[p.value & 0x7F];
                if (p.value < 128 && idx >= 0 && defs[idx].programs[0] == p.value)
                    progs.push_back(Json::array({map.format(p.tick), defs[idx].name}));
                else
                    progs.push_back(Json::array({map.format(p.tick), p.value}));
            }
            out["programs"] = progs;
        }
        if (auto spans = pairNotes(c.notes)) {
            Json notes = Json::array();
            for (auto& s : *spans)
                notes.push_back(Json::array(
                    {map.format(s.start), keyName(s.key), map.beats(s.end - s.start), s.velocity}));
            out["notes"] = notes;
        } else {
            Json events = Json::array();
            for (auto& e : c.notes)
                events.push_back(Json::array({map.format(e.tick), e.key, e.velocity}));
            out["noteEvents"] = events;
        }
        Json ctl = Json::object();
        for (size_t k = 0; k < c.controllers.size(); ++k) {
            if (c.controllers[k].empty()) continue;
            Json list = Json::array();
            for (auto& e : c.controllers[k])
                list.push_back(Json::array({map.format(e.tick), rawOr(e.value, 0, 127, 0)}));
            ctl[std::to_string(k + 1)] = list;
        }
        if (!ctl.empty()) out["controllers"] = ctl;
        if (!c.bends.empty()) {
            Json list = Json::array();
            for (auto& b : c.bends) {
                if (b.low < 128 && b.high < 128)
                    list.push_back(Json::array({map.format(b.tick), (b.high << 7 | b.low) - 8192}));
                else
                    list.push_back(
                        Json::array({map.format(b.tick), Json{{"low", b.low}, {"high", b.high}}}));
            }
            out["bends"] = list;
        }
        channels.push_back(out);
    }
    song["channels"] = channels;
    std::string text = formatJson(song);
    if (text.size() > options.maxBytes) {
        error = tooLarge(m, options.maxBytes);
        return std::nullopt;
    }
    return text;
}

}  // namespace viradaz::authoring
