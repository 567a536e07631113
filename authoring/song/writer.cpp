// The song writer: any validated module as a song that builds back into the
// same module events, tempo map, master settings and patches.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <set>

#include "authoring/json/read.h"
#include "authoring/json/text.h"
#include "authoring/patches/resolve.h"
#include "authoring/patches/values.h"
#include "authoring/song/notes.h"
#include "authoring/song/phrases.h"
#include "authoring/song/time_map.h"

namespace viradaz::authoring {

namespace {

// Writes `value` under a dotted name as nested groups.
void putNested(Json& out, const std::string& dotted, Json value) {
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

// A patch written out: the parameters that differ from its base (the
// default patch when there is none) and its routes, unless they are the
// base's.
Json exportPatch(const PatchDef& p, const PatchDef* base = nullptr) {
    Json out;
    out["name"] = p.name;
    if (base) out["base"] = base->name;
    if (!p.programs.empty()) out["program"] = programsOf(p);
    if (p.maxPolyphony != (base ? base->maxPolyphony : kDefaultMaxPolyphony))
        out["maxPolyphony"] = rawOr(p.maxPolyphony, 1, 16, 0);
    const auto defaults = base ? base->bytes : defaultPatchBytes();
    for (uint32_t i = 0; i < kPatchParams; ++i)
        if (p.bytes[i] != defaults[i])
            putNested(out, std::string(patchParams()[i].name),
                      formatParamValue(patchParams()[i], p.bytes[i]));
    if (base && p.routes == base->routes) return out;
    if (!p.routes.empty() || base) {
        Json routes = Json::array();
        for (auto& r : p.routes) {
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

bool readableSignature(int num, int den) {
    return num >= 1 && den >= 1 && den <= 128 && (den & (den - 1)) == 0;
}

// ---- text laid out piece by piece ------------------------------------------------
//
// The event lists of a song can hold millions of events. They are written
// straight into the text, element by element, as formatJson would lay them
// out, instead of as a JSON document first: a document costs ten times its
// text, and freeing one takes memory of its own.

// A list whose elements are written one by one, each on one line.
struct TextList {
    size_t count;
    std::function<void(size_t, std::string&)> item;  // appends element i
};

struct Field;

// A value of the song's text: a small JSON document, a list, or an object of
// fields.
struct Node {
    const Json* json = nullptr;
    const TextList* list = nullptr;
    const std::vector<Field>* object = nullptr;
};

struct Field {
    std::string key;
    Node node;
};

size_t roomAfter(size_t indent, size_t used) {
    return kJsonLineWidth > indent + used ? kJsonLineWidth - indent - used : 0;
}

// Appends the one-line form of `n` when it fits in `room` characters.
bool inlineNode(const Node& n, size_t room, std::string& out) {
    std::string s;
    if (n.json) {
        appendJson(*n.json, 0, kJsonLineWidth - std::min(room, kJsonLineWidth), s);
        if (s.find('\n') != std::string::npos) return false;
    } else if (n.list) {
        s = "[";
        for (size_t i = 0; i < n.list->count; ++i) {
            if (i) s += ", ";
            n.list->item(i, s);
            if (s.size() + 1 > room) return false;
        }
        s += "]";
    } else {
        s = "{";
        for (size_t i = 0; i < n.object->size(); ++i) {
            const Field& f = (*n.object)[i];
            s += (i ? ", " : "") + Json(f.key).dump() + ": ";
            if (s.size() > room || !inlineNode(f.node, room - s.size(), s)) return false;
        }
        s += "}";
    }
    if (s.size() > room) return false;
    out += s;
    return true;
}

void writeNode(const Node& n, size_t indent, size_t used, std::string& out) {
    if (n.json) {
        appendJson(*n.json, indent, used, out);
        return;
    }
    if (inlineNode(n, roomAfter(indent, used), out)) return;
    const std::string pad(indent + 2, ' ');
    if (n.list) {
        out += "[\n";
        for (size_t i = 0; i < n.list->count; ++i) {
            out += pad;
            n.list->item(i, out);
            out += i + 1 < n.list->count ? ",\n" : "\n";
        }
        out += std::string(indent, ' ') + "]";
        return;
    }
    out += "{\n";
    for (size_t i = 0; i < n.object->size(); ++i) {
        const Field& f = (*n.object)[i];
        std::string key = Json(f.key).dump() + ": ";
        out += pad + key;
        writeNode(f.node, indent + 2, key.size(), out);
        out += i + 1 < n.object->size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + "}";
}

// One element's pieces: JSON values written by the library one at a time,
// so that nothing but the text grows.
void put(std::string& out, const Json& primitive) {
    out += primitive.dump();
}

// The tempo map. Each entry's time is written in the bars of the entries
// before it, as the reader reads it; `map` ends up as the reader's map.
std::vector<std::string> tempoEntries(const std::vector<TempoEvent>& tempos, TimeMap& map) {
    std::vector<std::string> out;
    out.reserve(tempos.size());
    TempoEvent prev{0, kStartTempo, 4, 4, 8};
    for (size_t i = 0; i < tempos.size(); ++i) {
        const TempoEvent& t = tempos[i];
        std::string e = "{\"time\": ";
        put(e, map.format(t.tick));
        double bpm = t.tempo ? 60000000.0 / t.tempo : 0.0;
        double rounded = std::round(bpm * 1000.0) / 1000.0;
        if (t.tempo >= 7 && rounded >= 6.17 &&
            std::llround(60000000.0 / rounded) == static_cast<long long>(t.tempo)) {
            e += ", \"bpm\": ";
            put(e, rounded == std::floor(rounded) ? Json(static_cast<int64_t>(rounded))
                                                  : Json(rounded));
        } else {
            e += ", \"microsecondsPerQuarter\": " + std::to_string(t.tempo);
        }
        if (t.timeSigNum != prev.timeSigNum || t.timeSigDen != prev.timeSigDen || i == 0) {
            std::string num = std::to_string(t.timeSigNum), den = std::to_string(t.timeSigDen);
            if (readableSignature(t.timeSigNum, t.timeSigDen))
                e += ", \"timeSignature\": \"" + num + "/" + den + "\"";
            else
                e += ", \"timeSignature\": {\"raw\": [" + num + ", " + den + "]}";
        }
        if (t.timeSigExtra != prev.timeSigExtra)
            e += ", \"timeSigExtra\": " + std::to_string(t.timeSigExtra);
        out.push_back(e + "}");
        map.add(t.tick, t.timeSigNum, t.timeSigDen);
        prev = t;
    }
    return out;
}

// The fewest characters the events other than notes take: an event or a
// controller value is at least ["1:1", 0] and a comma.
uint64_t leastEventBytes(const ModuleData& m) {
    uint64_t bytes = 0;
    for (const ChannelEvents& c : m.channels) {
        bytes += 12 * (c.programs.size() + c.bends.size());
        for (auto& k : c.controllers) bytes += 12 * uint64_t{k.size()};
    }
    return bytes;
}

// A written note is at least ["1:1", "C4", 1, 1] and a comma; a raw note
// event at least ["1:1", 0, 0] and a comma.
constexpr uint64_t kLeastNoteBytes = 20, kLeastNoteEventBytes = 14;

std::string tooLarge(const ModuleData& m, size_t limit) {
    uint64_t notes = 0;
    for (const ChannelEvents& c : m.channels) notes += c.notes.size() / 2;
    std::string size = limit >= (1u << 20) ? std::to_string(limit >> 20) + " MB"
                                           : std::to_string(limit) + " bytes";
    return "the song would take more than " + size +
           ", the most a song file may hold (the module has about " + std::to_string(notes) +
           " notes)";
}

// ---- the master section ---------------------------------------------------------

// The master settings that differ from the defaults, and any bytes beyond
// the ones the engine reads.
std::optional<Json> masterJson(const ModuleData& m, std::string& error) {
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
    return master;
}

// ---- patches -------------------------------------------------------------------

// The song's patches: one per distinct content, each with its programs and
// name, and the patch each program plays.
struct SongPatches {
    std::vector<PatchDef> defs;
    std::array<int, 128> ofProgram;  // index into defs, -1 for none
    Json list = Json::array();       // as the song writes them
};

// One patch per distinct content, for every program the module selects and
// every entry its PatchMap holds, counted as the player counts them.
bool collectPatches(const Module& module, SongPatches& out, std::string& error) {
    const uint8_t* region = module.image + module.patchMapStart;
    const size_t regionSize = module.size - module.patchMapStart;
    const std::array<bool, 128> used = programsSelected(module);
    const uint32_t entries = patchMapEntryCount(module);
    out.ofProgram.fill(-1);
    for (int p = 0; p < 128; ++p) {
        if (p >= static_cast<int>(entries) && !used[p]) continue;
        auto d = readPatch(region, regionSize, p);
        if (!d) {
            if (used[p]) {
                error = "program " + std::to_string(p) + " has no readable patch";
                return false;
            }
            continue;
        }
        int idx = -1;
        for (size_t i = 0; i < out.defs.size(); ++i)
            if (out.defs[i] == *d) idx = static_cast<int>(i);
        if (idx < 0) {
            idx = static_cast<int>(out.defs.size());
            out.defs.push_back(*d);
        }
        out.ofProgram[p] = idx;
    }
    if (out.ofProgram[0] < 0) {
        error = "program 0 has no readable patch";
        return false;
    }
    return true;
}

// Programs and names. Program 0's patch also stands for every program the
// song does not name. A patch equal to one of the bank's takes its name (and
// refers to it, when the song lists the bank); the others are "program N",
// never hiding a bank patch.
void namePatches(SongPatches& patches, const ExportOptions& options) {
    const Bank* bank = options.bank;
    const bool byReference = bank && !options.bankPath.empty();
    std::set<std::string> taken;
    for (size_t i = 0; i < patches.defs.size(); ++i) {
        PatchDef& d = patches.defs[i];
        const int self = static_cast<int>(i);
        for (int p = 0; p < 128; ++p)
            if (patches.ofProgram[p] == self && (p == 0 || patches.ofProgram[0] != self))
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
        while (taken.count(name) || (!same && bank && bank->find(name))) name += "'";
        taken.insert(name);
        d.name = name;
        if (same && byReference)
            patches.list.push_back(
                Json{{"name", name}, {"base", name}, {"program", programsOf(d)}});
        else
            patches.list.push_back(exportPatch(d));
    }
}

// ---- channels ------------------------------------------------------------------

// The notes of one channel as the song writes them: plain, or as phrases
// placed and the notes left over, or (when they do not pair up into notes)
// as raw events.
struct ChannelNotes {
    std::optional<std::vector<NoteSpan>> spans;  // the notes, when they pair up
    ChannelPhrases phrases;                      // own notes, phrases and placements
    std::vector<std::string> names;              // the phrases' pattern names

    uint64_t leastBytes(const ChannelEvents& c) const {
        if (!spans) return kLeastNoteEventBytes * c.notes.size();
        uint64_t notes = phrases.notes.size();
        for (const Phrase& p : phrases.phrases) notes += p.notes.size();
        return kLeastNoteBytes * (notes + phrases.placements.size());
    }
};

// The spans a song of `p` places, in the order the reader lays them out:
// the channel's own notes, then each placement's repeats.
std::vector<NoteSpan> placedSpans(const ChannelPhrases& p) {
    std::vector<NoteSpan> out = p.notes;
    for (const PhrasePlacement& pl : p.placements)
        for (uint32_t r = 0; r < pl.repeat; ++r)
            for (NoteSpan n : p.phrases[pl.phrase].notes) {
                n.start += pl.at + r * p.phrases[pl.phrase].length;
                n.end += pl.at + r * p.phrases[pl.phrase].length;
                out.push_back(n);
            }
    return out;
}

// "ch3-a", "ch3-b", ... "ch3-z", "ch3-aa"
std::string patternName(int ch, size_t index) {
    std::string letters;
    for (size_t n = index + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('a' + (n - 1) % 26));
    return "ch" + std::to_string(ch + 1) + "-" + letters;
}

// The channels of more notes than this are written plainly: looking for
// their phrases would cost more than the song saves.
constexpr size_t kMostPhraseNotes = size_t{1} << 20;

// The fewest characters the song can take, known before its notes are
// paired and its phrases looked for: the events other than notes, and the
// notes of the channels written plainly (half a note per event). A module
// far beyond what a song may hold is refused on this.
uint64_t leastBytesBeforePhrases(const ModuleData& m, bool patterns) {
    uint64_t bytes = leastEventBytes(m);
    for (const ChannelEvents& c : m.channels)
        if (!patterns || c.notes.size() / 2 > kMostPhraseNotes)
            bytes += kLeastNoteBytes / 2 * uint64_t{c.notes.size()};
    return bytes;
}

ChannelNotes channelNotes(int ch, const ChannelEvents& c, const TimeMap& map, bool patterns) {
    ChannelNotes out;
    out.spans = pairNotes(c.notes);
    if (!out.spans) return out;
    if (!patterns || out.spans->size() > kMostPhraseNotes) {
        out.phrases.notes = *out.spans;
        return out;
    }
    out.phrases = findPhrases(*out.spans, map);
    // The song must build the very same note stream; where it would not,
    // the notes are written plainly.
    std::vector<NoteEvent> rebuilt;
    mergeNotes(placedSpans(out.phrases), {}, rebuilt);
    if (rebuilt != c.notes) {
        out.phrases = ChannelPhrases{};
        out.phrases.notes = *out.spans;
    }
    for (size_t i = 0; i < out.phrases.phrases.size(); ++i) out.names.push_back(patternName(ch, i));
    return out;
}

// One channel as an object of event lists written as text. The lists refer
// to the module's events and the channel's notes, which must outlive it.
struct ChannelText {
    Json number;
    TextList programs, notes, play, bends;
    std::array<TextList, 7> controllers;
    std::vector<Field> ctl, fields;
};

// A pattern as the song writes it: its notes in the bars of the time
// signature where it is played.
struct PatternText {
    TimeMap local;
    Json length;
    TextList notes;
    std::vector<Field> fields;
    explicit PatternText(uint32_t tpq) : local(tpq) {}
};

TextList programList(const std::vector<ValueEvent>& list, const TimeMap& map,
                     const SongPatches& patches) {
    return {list.size(), [&](size_t i, std::string& out) {
                const ValueEvent& p = list[i];
                int idx = patches.ofProgram[p.value & 0x7F];
                out += "[";
                put(out, map.format(p.tick));
                out += ", ";
                if (p.value < 128 && idx >= 0 && patches.defs[idx].programs[0] == p.value)
                    put(out, patches.defs[idx].name);
                else
                    out += std::to_string(p.value);
                out += "]";
            }};
}

TextList noteList(const std::vector<NoteSpan>& s, const TimeMap& map) {
    return {s.size(), [&](size_t i, std::string& out) {
                out += "[";
                put(out, map.format(s[i].start));
                out += ", \"" + keyName(s[i].key) + "\", ";
                put(out, map.beats(s[i].end - s[i].start));
                out += ", " + std::to_string(s[i].velocity) + "]";
            }};
}

TextList playList(const ChannelNotes& notes, const TimeMap& map) {
    const std::vector<PhrasePlacement>& list = notes.phrases.placements;
    return {list.size(), [&](size_t i, std::string& out) {
                const PhrasePlacement& p = list[i];
                out += "{\"pattern\": ";
                put(out, notes.names[p.phrase]);
                out += ", \"at\": ";
                put(out, map.format(p.at));
                if (p.repeat > 1) out += ", \"repeat\": " + std::to_string(p.repeat);
                out += "}";
            }};
}

TextList noteEventList(const std::vector<NoteEvent>& list, const TimeMap& map) {
    return {list.size(), [&](size_t i, std::string& out) {
                const NoteEvent& e = list[i];
                out += "[";
                put(out, map.format(e.tick));
                out += ", " + std::to_string(e.key) + ", " + std::to_string(e.velocity) + "]";
            }};
}

TextList controllerList(const std::vector<ValueEvent>& list, const TimeMap& map) {
    return {list.size(), [&](size_t i, std::string& out) {
                out += "[";
                put(out, map.format(list[i].tick));
                out += ", ";
                put(out, rawOr(list[i].value, 0, 127, 0));
                out += "]";
            }};
}

TextList bendList(const std::vector<BendEvent>& list, const TimeMap& map) {
    return {list.size(), [&](size_t i, std::string& out) {
                const BendEvent& b = list[i];
                out += "[";
                put(out, map.format(b.tick));
                if (b.low < 128 && b.high < 128)
                    out += ", " + std::to_string((b.high << 7 | b.low) - 8192) + "]";
                else
                    out += ", {\"low\": " + std::to_string(b.low) +
                           ", \"high\": " + std::to_string(b.high) + "}]";
            }};
}

// The patterns of every channel, as fields of the song's "patterns".
void patternTexts(const std::vector<ChannelNotes>& notes, uint32_t tpq,
                  std::deque<PatternText>& texts, std::vector<Field>& fields) {
    for (const ChannelNotes& n : notes)
        for (size_t i = 0; i < n.phrases.phrases.size(); ++i) {
            const Phrase& p = n.phrases.phrases[i];
            PatternText& t = texts.emplace_back(tpq);
            t.local.add(0, p.signature.first, p.signature.second);
            t.length = t.local.beats(p.length);
            t.notes = noteList(p.notes, t.local);
            t.fields = {{"length", {&t.length}}, {"notes", {nullptr, &t.notes}}};
            fields.push_back({n.names[i], {nullptr, nullptr, &t.fields}});
        }
}

// Fills `t` for channel `ch`, whose events are `c` and whose notes `notes`
// gives as the song writes them.
void channelText(int ch, const ChannelEvents& c, const ChannelNotes& notes, const TimeMap& map,
                 const SongPatches& patches, ChannelText& t) {
    t.number = ch + 1;
    t.fields.push_back({"channel", {&t.number}});
    if (!c.programs.empty()) {
        t.programs = programList(c.programs, map, patches);
        t.fields.push_back({"programs", {nullptr, &t.programs}});
    }
    if (!notes.spans) {
        t.notes = noteEventList(c.notes, map);
        t.fields.push_back({"noteEvents", {nullptr, &t.notes}});
    } else {
        if (!notes.phrases.notes.empty() || notes.phrases.placements.empty()) {
            t.notes = noteList(notes.phrases.notes, map);
            t.fields.push_back({"notes", {nullptr, &t.notes}});
        }
        if (!notes.phrases.placements.empty()) {
            t.play = playList(notes, map);
            t.fields.push_back({"play", {nullptr, &t.play}});
        }
    }
    for (size_t k = 0; k < c.controllers.size(); ++k) {
        if (c.controllers[k].empty()) continue;
        t.controllers[k] = controllerList(c.controllers[k], map);
        t.ctl.push_back({std::to_string(k + 1), {nullptr, &t.controllers[k]}});
    }
    if (!t.ctl.empty()) t.fields.push_back({"controllers", {nullptr, nullptr, &t.ctl}});
    if (!c.bends.empty()) {
        t.bends = bendList(c.bends, map);
        t.fields.push_back({"bends", {nullptr, &t.bends}});
    }
}

// ---- the text ------------------------------------------------------------------

// The song: its small parts (`song`, in order) as a document, the tempo map
// after the header fields, then the patterns and the channels as text.
std::string songText(const Json& song, const std::vector<std::string>& tempos,
                     const std::vector<Field>& patterns, const std::vector<Node>& channels) {
    std::string text = "{\n";
    auto member = [&](const std::string& key, const Node& node) {
        std::string k = Json(key).dump() + ": ";
        text += "  " + k;
        writeNode(node, 2, k.size(), text);
        text += ",\n";
    };
    const bool headerValue = song.contains("headerValue");
    TextList tempoList{tempos.size(), [&](size_t i, std::string& out) { out += tempos[i]; }};
    for (auto it = song.begin(); it != song.end(); ++it) {
        member(it.key(), {&it.value()});
        if (it.key() == "headerValue" || (it.key() == "ticksPerQuarter" && !headerValue))
            if (!tempos.empty()) member("tempo", {nullptr, &tempoList});
    }
    if (!patterns.empty()) member("patterns", {nullptr, nullptr, &patterns});
    text += "  \"channels\": ";
    if (channels.empty()) {
        text += "[]";
    } else {
        text += "[\n";
        for (size_t i = 0; i < channels.size(); ++i) {
            text += "    ";
            writeNode(channels[i], 4, 0, text);
            text += i + 1 < channels.size() ? ",\n" : "\n";
        }
        text += "  ]";
    }
    text += "\n}\n";
    return text;
}

}  // namespace

std::optional<std::string> exportSong(const Module& module, std::string& error,
                                      const ExportOptions& options) {
    const ModuleData m = readModule(module);
    if (leastBytesBeforePhrases(m, options.patterns) > options.maxBytes) {
        error = tooLarge(m, options.maxBytes);
        return std::nullopt;
    }
    Json song;
    JsonRelease release(song);
    song["ticksPerQuarter"] = m.timeDivision;
    if (m.headerValue) song["headerValue"] = m.headerValue;
    TimeMap map(m.timeDivision);
    const std::vector<std::string> tempos = tempoEntries(m.tempos, map);
    auto master = masterJson(m, error);
    if (!master) return std::nullopt;
    song["master"] = std::move(*master);

    SongPatches patches;
    if (!collectPatches(module, patches, error)) return std::nullopt;
    namePatches(patches, options);
    if (options.bank && options.bankPath == kBuiltinBank)
        song["bank"] = kBuiltinBank;
    else if (options.bank && !options.bankPath.empty())
        song["banks"] = Json::array({options.bankPath});
    song["patches"] = std::move(patches.list);

    std::vector<ChannelNotes> notes(kChannels);
    uint64_t least = leastEventBytes(m);
    for (int ch = 0; ch < kChannels; ++ch) {
        notes[ch] = channelNotes(ch, m.channels[ch], map, options.patterns);
        least += notes[ch].leastBytes(m.channels[ch]);
    }
    if (least > options.maxBytes) {
        error = tooLarge(m, options.maxBytes);
        return std::nullopt;
    }
    std::deque<PatternText> patternStore;
    std::vector<Field> patterns;
    patternTexts(notes, m.timeDivision, patternStore, patterns);
    std::vector<ChannelText> chans(kChannels);
    std::vector<Node> channelNodes;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (m.channels[ch].notes.empty()) continue;
        channelText(ch, m.channels[ch], notes[ch], map, patches, chans[ch]);
        channelNodes.push_back({nullptr, nullptr, &chans[ch].fields});
    }
    std::string text = songText(song, tempos, patterns, channelNodes);
    if (text.size() > options.maxBytes) {
        error = tooLarge(m, options.maxBytes);
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> exportSong(const ModuleData& data, std::string& error,
                                      const ExportOptions& options) {
    std::vector<uint8_t> bytes = writeModule(data, &error);
    if (bytes.empty()) return std::nullopt;
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        error = "the module would not play: " + check.reason;
        return std::nullopt;
    }
    Module index;
    buildIndex(index, bytes.data(), bytes.size());
    return exportSong(index, error, options);
}

std::string patchText(const PatchDef& patch, const PatchDef* base) {
    std::string out;
    appendJson(exportPatch(patch, base), 0, 0, out);
    return out;
}

std::optional<std::string> layoutJsonText(const std::string& text) {
    std::string error;
    std::optional<Json> doc = parseJsonText(text, error);
    if (!doc) return std::nullopt;
    JsonRelease release(*doc);
    std::string out;
    appendJson(*doc, 0, 0, out);
    return out;
}

}  // namespace viradaz::authoring
