// The song reader: a song's JSON into module events.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "authoring/json/read.h"
#include "authoring/patches/resolve.h"
#include "authoring/patches/values.h"
#include "authoring/song/notes.h"
#include "authoring/song/time_map.h"
#include "player/file_name.h"

namespace viradaz::authoring {

namespace {

const FieldSet kSongFields("song", {"ticksPerQuarter", "tempo", "timeSignature", "master", "bank",
                                    "banks", "patches", "patterns", "channels", "overlap",
                                    "headerValue", "title", "comment", "description"});
const FieldSet kTempoFields("tempo", {"time", "bpm", "microsecondsPerQuarter", "timeSignature",
                                      "timeSigExtra"});
const FieldSet kChannelFields("channel",
                              {"channel", "name", "patch", "programs", "notes", "play",
                               "noteEvents", "controllers", "bends", "overlap", "comment"});
const FieldSet kNoteFields("note", {"time", "key", "length", "velocity"});
const FieldSet kPlayFields("play", {"pattern", "at", "repeat", "transpose"});
const FieldSet kPatternFields("pattern", {"length", "notes", "comment"});
const FieldSet kProgramFields("program change", {"time", "patch", "program"});
// Master fields that are not settings.
const FieldSet kMasterOwnFields("master", {"extraBytes"});

// ---- master --------------------------------------------------------------------

void readMaster(const Json& m, std::vector<uint8_t>& out, const std::string& where,
                Diagnostics& diag) {
    auto bytes = defaultMasterBytes();
    out.assign(bytes.begin(), bytes.end());
    if (m.is_null()) return;
    if (!m.is_object()) {
        diag.error(where, "expected an object of master settings");
        return;
    }
    std::vector<uint8_t> extra;
    auto leaf = [&](const std::string& name, const Json& v, const std::string& at) {
        readNamedParam(masterParams(), "master setting", name, v, at, out, diag);
    };
    if (m.contains("extraBytes")) {
        const Json& v = m["extraBytes"];
        std::string at = where + ".extraBytes";
        if (!v.is_array())
            diag.error(at, "expected a list of bytes");
        else
            for (size_t i = 0; i < v.size(); ++i)
                if (auto b = readInt(v[i], 0, 255, at + "[" + std::to_string(i) + "]", diag))
                    extra.push_back(static_cast<uint8_t>(*b));
    }
    forEachParameter(m, where, leaf, &kMasterOwnFields);
    out.insert(out.end(), extra.begin(), extra.end());
}

// ---- tempo ---------------------------------------------------------------------

bool powerOfTwo(int64_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

// "num/den" or [num, den] with den a power of two, or {"raw": [num, den]}
// with any two bytes (modules may carry any).
std::optional<std::pair<int, int>> readTimeSig(const Json& v, const std::string& at,
                                               Diagnostics& diag) {
    if (v.is_object()) {
        if (v.size() != 1 || !v.contains("raw") || !v["raw"].is_array() || v["raw"].size() != 2) {
            diag.error(at,
                       "expected a time signature like \"4/4\", [4, 4] or {\"raw\": [num, den]}");
            return std::nullopt;
        }
        auto n = readInt(v["raw"][0], 0, 255, at + ".raw[0]", diag);
        auto d = readInt(v["raw"][1], 0, 255, at + ".raw[1]", diag);
        if (!n || !d) return std::nullopt;
        return std::make_pair(static_cast<int>(*n), static_cast<int>(*d));
    }
    int64_t num = 0, den = 0;
    std::string shown;
    if (v.is_string()) {
        shown = v.get<std::string>();
        size_t slash = shown.find('/');
        auto digits = [](const std::string& d) {
            return !d.empty() && d.size() <= 3 &&
                   std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (slash == std::string::npos || !digits(shown.substr(0, slash)) ||
            !digits(shown.substr(slash + 1))) {
            diag.error(at, "time signature \"" + shown + "\" is not like \"4/4\" or \"6/8\"");
            return std::nullopt;
        }
        num = std::stoll(shown.substr(0, slash));
        den = std::stoll(shown.substr(slash + 1));
    } else if (v.is_array() && v.size() == 2) {
        auto n = readInt(v[0], 1, 255, at + "[0]", diag);
        auto d = readInt(v[1], 1, 128, at + "[1]", diag);
        if (!n || !d) return std::nullopt;
        num = *n, den = *d;
        shown = std::to_string(num) + "/" + std::to_string(den);
    } else {
        diag.error(at, "expected a time signature like \"4/4\"");
        return std::nullopt;
    }
    if (num < 1 || num > 255) {
        diag.error(at, "time signature \"" + shown + "\": the numerator must be 1..255");
        return std::nullopt;
    }
    if (!powerOfTwo(den) || den > 128) {
        diag.error(at, "time signature \"" + shown +
                           "\": the denominator must be a note value, a power of two from 1 to "
                           "128 ({\"raw\": [num, den]} stores any byte)");
        return std::nullopt;
    }
    return std::make_pair(static_cast<int>(num), static_cast<int>(den));
}

void readTempoValue(const Json& e, const std::string& at, TempoEvent& cur, Diagnostics& diag) {
    if (e.contains("bpm") && e.contains("microsecondsPerQuarter")) {
        diag.error(at, "give either bpm or microsecondsPerQuarter, not both");
        return;
    }
    if (e.contains("bpm")) {
        const Json& b = e["bpm"];
        if (!b.is_number() || !(b.get<double>() >= 6.17 && b.get<double>() <= 60000000.0)) {
            diag.error(at + ".bpm", "bpm must be a number from 6.17 to 60000000, got " + brief(b));
            return;
        }
        cur.tempo = static_cast<uint32_t>(std::llround(60000000.0 / b.get<double>()));
    } else if (e.contains("microsecondsPerQuarter")) {
        if (auto n = readInt(e["microsecondsPerQuarter"], 0, kMaxTempo,
                             at + ".microsecondsPerQuarter", diag))
            cur.tempo = static_cast<uint32_t>(*n);
    }
}

// The tempo map. Each entry's time is read in the bars of the entries before
// it; its time signature then starts at that tick.
void readTempo(const Json& song, TimeMap& map, std::vector<TempoEvent>& out, Diagnostics& diag) {
    TempoEvent cur{0, kStartTempo, 4, 4, 8};
    auto setSig = [&](const Json& v, const std::string& at) {
        auto sig = readTimeSig(v, at, diag);
        if (!sig) {
            map.setUnreliable();
            return;
        }
        cur.timeSigNum = static_cast<uint8_t>(sig->first);
        cur.timeSigDen = static_cast<uint8_t>(sig->second);
    };
    if (song.contains("timeSignature")) setSig(song["timeSignature"], "timeSignature");
    if (!song.contains("tempo")) {
        if (song.contains("timeSignature")) {
            out.push_back(cur);
            map.add(0, cur.timeSigNum, cur.timeSigDen);
        }
        return;
    }
    const Json& t = song["tempo"];
    if (t.is_number()) {
        readTempoValue(Json{{"bpm", t}}, "tempo", cur, diag);
        out.push_back(cur);
        map.add(0, cur.timeSigNum, cur.timeSigDen);
        return;
    }
    if (!t.is_array()) {
        diag.error("tempo", "expected a BPM number or a list of tempo changes");
        return;
    }
    uint32_t last = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        std::string at = "tempo[" + std::to_string(i) + "]";
        const Json& e = t[i];
        if (!e.is_object()) {
            diag.error(at,
                       "expected an object with time, bpm or microsecondsPerQuarter, "
                       "timeSignature");
            continue;
        }
        kTempoFields.check(e, at, diag);
        uint32_t tick = 0;
        if (e.contains("time")) {
            auto tk = map.parse(e["time"], at + ".time", diag);
            if (!tk) {
                map.setUnreliable();
                continue;
            }
            tick = *tk;
        }
        if (tick < last) {
            diag.error(at + ".time", "tempo changes must be in time order");
            continue;
        }
        last = tick;
        cur.tick = tick;
        readTempoValue(e, at, cur, diag);
        if (e.contains("timeSignature")) setSig(e["timeSignature"], at + ".timeSignature");
        if (e.contains("timeSigExtra"))
            if (auto x = readInt(e["timeSigExtra"], 0, 255, at + ".timeSigExtra", diag))
                cur.timeSigExtra = static_cast<uint8_t>(*x);
        out.push_back(cur);
        map.add(tick, cur.timeSigNum, cur.timeSigDen);
    }
}

// ---- channels ------------------------------------------------------------------

struct ProgramRef {
    uint32_t tick;
    std::string patch;  // empty: raw program number
    uint8_t raw = 0;
    std::string where;
};

std::optional<uint8_t> readKey(const Json& v, const std::string& where, Diagnostics& diag) {
    if (v.is_string()) {
        const std::string& name = v.get<std::string>();
        auto k = keyNumber(name);
        if (!k) {
            diag.error(where,
                       "unknown key name \"" + name + "\" (like C4, F#3 or Bb2, from C-1 to G9)");
            return std::nullopt;
        }
        if (*k < 0 || *k > 127) {
            diag.error(where, "key \"" + name + "\" is out of range: it would be key " +
                                  std::to_string(*k) + ", and keys go from C-1 (0) to G9 (127)");
            return std::nullopt;
        }
        return static_cast<uint8_t>(*k);
    }
    return readRawOr(v, 0, 127, 0, where, diag);
}

template <typename Event>
void stableByTick(std::vector<Event>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
}

std::string readOverlap(const Json& v, const std::string& at, Diagnostics& diag) {
    if (v.is_string() && (v == "error" || v == "truncate")) return v.get<std::string>();
    diag.error(at, "expected \"error\" or \"truncate\"");
    return "error";
}

class ChannelReader {
public:
    ChannelReader(const TimeMap& map, uint32_t tpq, const Json* patterns, Diagnostics& diag)
        : map_(map), tpq_(tpq), patterns_(patterns), diag_(diag) {}

    // Notes looked at to count overlaps beyond those reported, for the
    // whole song.
    static constexpr uint64_t kOverlapCounting = 1000000;

    // Reads one channel object. With `notes`, its notes laid out join
    // those of the channel's other objects there.
    void read(const Json& c, const std::string& at, ChannelEvents& ev,
              std::vector<ProgramRef>& progs, const std::string& overlapDefault,
              NoteList* notes = nullptr) {
        kChannelFields.check(c, at, diag_);
        std::string overlap = overlapDefault;
        if (c.contains("overlap")) overlap = readOverlap(c["overlap"], at + ".overlap", diag_);
        if (c.contains("patch")) {
            if (!c["patch"].is_string())
                diag_.error(at + ".patch", "expected a patch name");
            else
                progs.push_back({0, c["patch"].get<std::string>(), 0, at + ".patch"});
        }
        if (c.contains("programs")) readPrograms(c["programs"], at + ".programs", progs);
        NoteList spans;
        if (c.contains("notes")) {
            uint32_t origin = spans.addOrigin(at + ".notes", "", false);
            readNotes(c["notes"], at + ".notes", map_, 0, origin, spans);
        }
        std::vector<PlacedNotes> placed;
        if (c.contains("play")) readPlays(c["play"], at + ".play", spans, placed);
        // Overlaps are found before the repeats are laid out: a song whose
        // patterns overlap a million times is refused without them.
        bool clean = true;
        if (overlap == "truncate")
            spans.notes = truncateOverlaps(spans, placed, diag_);
        else if ((clean = !findOverlaps(spans, placed, overlapBudget_, diag_)))
            layOut(placed, spans);
        std::vector<NoteEvent> raw;
        if (c.contains("noteEvents")) readNoteEvents(c["noteEvents"], at + ".noteEvents", raw);
        if (clean) mergeNotes(spans.notes, raw, ev.notes);
        if (clean && notes) notes->append(std::move(spans));
        if (c.contains("controllers")) readControllers(c["controllers"], at + ".controllers", ev);
        if (c.contains("bends")) readBends(c["bends"], at + ".bends", ev.bends);
    }

private:
    const Json* field(const Json& obj, const char* name, const std::string& at, bool required) {
        if (obj.contains(name)) return &obj[name];
        if (required) diag_.error(at, std::string("missing \"") + name + "\"");
        return nullptr;
    }

    bool list(const Json& v, const std::string& at) {
        if (v.is_array()) return true;
        diag_.error(at, "expected a list");
        return false;
    }

    void readPrograms(const Json& v, const std::string& at, std::vector<ProgramRef>& progs) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            const Json *t = nullptr, *p = nullptr;
            if (e.is_array() && e.size() == 2) {
                t = &e[0], p = &e[1];
            } else if (e.is_object()) {
                kProgramFields.check(e, w, diag_);
                t = field(e, "time", w, true);
                p = e.contains("patch") ? &e["patch"] : field(e, "program", w, false);
                if (!p) diag_.error(w, "missing \"patch\"");
            } else {
                diag_.error(w, "expected [time, patch] or {\"time\", \"patch\"}");
                continue;
            }
            if (!t || !p) continue;
            auto tick = map_.parse(*t, w + ".time", diag_);
            if (p->is_string()) {
                if (tick) progs.push_back({*tick, p->get<std::string>(), 0, w + ".patch"});
            } else if (auto n = readRawOr(*p, 0, 255, 0, w + ".program", diag_)) {
                if (tick) progs.push_back({*tick, "", *n, w});
            }
        }
    }

    // Notes with times read through `map`, moved by `offset` ticks, their
    // locations under `origin`. Keys are transposed later, per placement.
    void readNotes(const Json& v, const std::string& at, const TimeMap& map, uint32_t offset,
                   uint32_t origin, NoteList& spans) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            const Json *t = nullptr, *k = nullptr, *len = nullptr, *vel = nullptr;
            if (e.is_array() && (e.size() == 3 || e.size() == 4)) {
                t = &e[0], k = &e[1], len = &e[2];
                if (e.size() == 4) vel = &e[3];
            } else if (e.is_object()) {
                kNoteFields.check(e, w, diag_);
                t = field(e, "time", w, true);
                k = field(e, "key", w, true);
                len = field(e, "length", w, true);
                vel = field(e, "velocity", w, false);
            } else {
                diag_.error(w, "expected [time, key, length, velocity] or a note object");
                continue;
            }
            if (!t || !k || !len) continue;
            auto start = map.parse(*t, w + ".time", diag_);
            auto key = readKey(*k, w + ".key", diag_);
            auto length = map.parseLength(*len, w + ".length", diag_);
            uint8_t velocity = 100;
            bool velocityOk = true;
            if (vel) {
                auto given = readRawOr(*vel, 1, 127, 0, w + ".velocity", diag_);
                velocityOk = given.has_value() && *given > 0;
                if (given && *given == 0)
                    diag_.error(w + ".velocity", "a note's velocity must be above 0");
                if (given) velocity = *given;
            }
            if (!start || !key || !length || !velocityOk) continue;
            uint64_t begin = static_cast<uint64_t>(*start) + offset;
            uint64_t end = begin + *length;
            if (end > kLastUsableTick) {
                diag_.error(w + ".length", "the note ends beyond the last tick a module can hold");
                continue;
            }
            spans.notes.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), *key,
                                   velocity, false, origin, static_cast<uint32_t>(i), 0});
        }
    }

    // Pattern placements: {"pattern", "at", "repeat", "transpose"}. A
    // pattern's notes are read once per placement, in the time signature in
    // force where it is placed; they are laid out for each repeat once they
    // are known not to overlap.
    void readPlays(const Json& v, const std::string& at, NoteList& spans,
                   std::vector<PlacedNotes>& placed) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            if (!e.is_object()) {
                diag_.error(w, "expected {\"pattern\", \"at\", \"repeat\", \"transpose\"}");
                continue;
            }
            bool clean = kPlayFields.check(e, w, diag_);
            const Json* name = field(e, "pattern", w, true);
            const Json* when = field(e, "at", w, true);
            if (!name || !when || !clean) continue;
            if (!name->is_string()) {
                diag_.error(w + ".pattern", "expected a pattern name");
                continue;
            }
            std::string pname = name->get<std::string>();
            if (!patterns_ || !patterns_->is_object() || !patterns_->contains(pname)) {
                diag_.error(w + ".pattern", "unknown pattern \"" + pname + "\"");
                continue;
            }
            const Json& pat = (*patterns_)[pname];
            std::string pw = "patterns." + pname;
            auto start = map_.parse(*when, w + ".at", diag_);
            std::optional<int64_t> repeat = 1, transpose = 0;
            if (e.contains("repeat"))
                repeat = readInt(e["repeat"], 1, kMaxRepeat, w + ".repeat", diag_);
            if (e.contains("transpose"))
                transpose = readInt(e["transpose"], -127, 127, w + ".transpose", diag_);
            if (!start || !repeat || !transpose || !pat.is_object()) continue;
            uint32_t step = 0;
            if (pat.contains("length")) {
                auto len = map_.parseLength(pat["length"], pw + ".length", diag_);
                if (!len) continue;
                step = *len;
            } else if (*repeat > 1) {
                diag_.error(pw + ".length", "a repeated pattern needs a length in beats above 0");
                continue;
            }
            if (!pat.contains("notes")) continue;
            TimeMap local(tpq_);
            auto sig = map_.signatureAt(*start);
            local.add(0, sig.first, sig.second);
            NoteList once;
            uint32_t origin = spans.addOrigin(pw + ".notes", w, *repeat > 1);
            size_t errors = diag_.errors.size();
            readNotes(pat["notes"], pw + ".notes", local, 0, origin, once);
            for (NoteSpan& n : once.notes) {
                int moved = n.key + static_cast<int>(*transpose);
                if (moved < 0 || moved > 127)
                    diag_.error(pw + ".notes[" + std::to_string(n.index) + "].key (" + w + ")",
                                "transposed to " + std::to_string(moved) + ", outside 0..127");
                n.key = static_cast<uint8_t>(std::clamp(moved, 0, 127));
            }
            if (diag_.errors.size() != errors) continue;
            uint32_t lastEnd = 0;
            for (const NoteSpan& n : once.notes) lastEnd = std::max(lastEnd, n.end);
            uint64_t lastOffset = *start + static_cast<uint64_t>(*repeat - 1) * step;
            if (lastOffset + lastEnd > kLastUsableTick) {
                diag_.error(w + ".repeat",
                            "the repeats run beyond the last tick a module can hold");
                continue;
            }
            placed.push_back({std::move(once.notes), *start, step, static_cast<uint32_t>(*repeat)});
        }
    }

    void readNoteEvents(const Json& v, const std::string& at, std::vector<NoteEvent>& out) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            if (!e.is_array() || e.size() != 3) {
                diag_.error(w, "expected [time, key, velocity] (velocity 0 ends a note)");
                continue;
            }
            auto tick = map_.parse(e[0], w + ".time", diag_);
            auto key = e[1].is_string() ? readKey(e[1], w + ".key", diag_)
                                        : readRawOr(e[1], 0, 255, 0, w + ".key", diag_);
            auto vel = readRawOr(e[2], 0, 255, 0, w + ".velocity", diag_);
            if (tick && key && vel) out.push_back({*tick, *key, *vel});
        }
    }

    void readControllers(const Json& v, const std::string& at, ChannelEvents& ev) {
        if (!v.is_object()) {
            diag_.error(at, "expected an object with controllers \"1\" to \"7\"");
            return;
        }
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string w = at + "." + it.key();
            const std::string& k = it.key();
            if (k.size() != 1 || k[0] < '1' || k[0] > '7') {
                diag_.error(w, "unknown controller \"" + k + "\" (controllers are \"1\" to \"7\")");
                continue;
            }
            auto& stream = ev.controllers[k[0] - '1'];
            if (!list(it.value(), w)) continue;
            for (size_t i = 0; i < it.value().size(); ++i) {
                std::string wi = w + "[" + std::to_string(i) + "]";
                const Json& e = it.value()[i];
                if (!e.is_array() || e.size() != 2) {
                    diag_.error(wi, "expected [time, value]");
                    continue;
                }
                auto tick = map_.parse(e[0], wi + ".time", diag_);
                auto value = readRawOr(e[1], 0, 127, 0, wi + ".value", diag_);
                if (tick && value) stream.push_back({*tick, *value});
            }
            stableByTick(stream);
        }
    }

    void readBends(const Json& v, const std::string& at, std::vector<BendEvent>& out) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            if (!e.is_array() || e.size() != 2) {
                diag_.error(w, "expected [time, bend] with bend -8192..8191");
                continue;
            }
            auto tick = map_.parse(e[0], w + ".time", diag_);
            std::optional<BendEvent> b;
            if (e[1].is_object()) {
                const Json& o = e[1];
                if (o.size() != 2 || !o.contains("low") || !o.contains("high")) {
                    diag_.error(w + ".bend", "expected {\"low\": N, \"high\": N}");
                    continue;
                }
                auto lo = readInt(o["low"], 0, 255, w + ".bend.low", diag_);
                auto hi = readInt(o["high"], 0, 255, w + ".bend.high", diag_);
                if (lo && hi)
                    b = BendEvent{0, static_cast<uint8_t>(*lo), static_cast<uint8_t>(*hi)};
            } else if (auto n = readInt(e[1], -8192, 8191, w + ".bend", diag_)) {
                int u = static_cast<int>(*n) + 8192;
                b = BendEvent{0, static_cast<uint8_t>(u & 0x7F), static_cast<uint8_t>(u >> 7)};
            }
            if (tick && b) {
                b->tick = *tick;
                out.push_back(*b);
            }
        }
        stableByTick(out);
    }

    const TimeMap& map_;
    uint32_t tpq_;
    const Json* patterns_;
    Diagnostics& diag_;
    uint64_t overlapBudget_ = kOverlapCounting;
};

// Checks the patterns' own fields; their notes are read where they are played.
void checkPatterns(const Json& patterns, Diagnostics& diag) {
    if (!patterns.is_object()) {
        diag.error("patterns", "expected an object of named patterns");
        return;
    }
    for (auto it = patterns.begin(); it != patterns.end(); ++it) {
        std::string at = "patterns." + it.key();
        if (!it.value().is_object())
            diag.error(at, "expected {\"length\", \"notes\"}");
        else
            kPatternFields.check(it.value(), at, diag);
    }
}

// The notes a song places, each pattern placement counted as often as it
// repeats, read from the JSON before anything is expanded.
uint64_t countNotes(const Json& song) {
    if (!song.contains("channels") || !song["channels"].is_array()) return 0;
    const Json* patterns =
        song.contains("patterns") && song["patterns"].is_object() ? &song["patterns"] : nullptr;
    uint64_t total = 0;
    for (const Json& c : song["channels"]) {
        if (!c.is_object()) continue;
        if (c.contains("notes") && c["notes"].is_array()) total += c["notes"].size();
        if (!c.contains("play") || !c["play"].is_array() || !patterns) continue;
        for (const Json& p : c["play"]) {
            if (!p.is_object() || !p.contains("pattern") || !p["pattern"].is_string()) continue;
            std::string name = p["pattern"].get<std::string>();
            if (!patterns->contains(name)) continue;
            const Json& pat = (*patterns)[name];
            if (!pat.is_object() || !pat.contains("notes") || !pat["notes"].is_array()) continue;
            uint64_t repeat = 1;
            if (p.contains("repeat"))
                if (auto n = integerOf(p["repeat"]))
                    repeat = static_cast<uint64_t>(std::clamp<int64_t>(*n, 1, kMaxRepeat));
            total += repeat * pat["notes"].size();
        }
    }
    return total;
}

// The banks a song draws on: "bank" (one) or "banks" (a list), each a path
// from the song's folder or "builtin", the bank bundled with the program. A
// bank that cannot be read is one error with its reason, and `missing` is
// set: the song's patch names are then not checked against the banks.
std::vector<Bank> readBanks(const Json& song, const std::string& songDir, Diagnostics& diag,
                            bool& missing) {
    std::vector<Bank> banks;
    std::vector<std::pair<std::string, const Json*>> given;  // where, path
    if (song.contains("bank") && song.contains("banks"))
        diag.error("bank", "give either \"bank\" or \"banks\", not both");
    if (song.contains("bank")) given.push_back({"bank", &song["bank"]});
    if (song.contains("banks")) {
        const Json& b = song["banks"];
        if (!b.is_array())
            diag.error("banks", "expected a list of bank file paths (or \"builtin\")");
        else
            for (size_t i = 0; i < b.size(); ++i)
                given.push_back({"banks[" + std::to_string(i) + "]", &b[i]});
    }
    for (auto& [at, v] : given) {
        if (!v->is_string()) {
            diag.error(at, "expected a bank file path or \"builtin\"");
            missing = true;
            continue;
        }
        const std::string name = v->get<std::string>();
        std::optional<Bank> bank;
        if (name == kBuiltinBank) {
            bank = builtinBank(diag);
        } else {
            // Joined with "/", which every platform's file names take.
            std::string path = name;
            if (!pathOf(name).has_root_path() && !songDir.empty()) path = songDir + "/" + name;
            std::string text, why;
            if (!readFileText(path, text, why))
                diag.error(at, "cannot read the bank \"" + path + "\": " + why +
                                   " (a bank's path is taken from the song's folder; \"" +
                                   kBuiltinBank + "\" names the bundled bank)");
            else
                bank = parseBank(text, path, diag);
        }
        if (bank)
            banks.push_back(std::move(*bank));
        else
            missing = true;
    }
    return banks;
}

// Ticks per quarter, the spare header value, the tempo map and the master
// settings. Returns false when no time of the song can be read (without its
// ticks per quarter).
bool readHeader(const Json& song, ModuleData& m, TimeMap& map, Diagnostics& diag) {
    bool timesReadable = true;
    if (song.contains("ticksPerQuarter")) {
        if (auto n = readInt(song["ticksPerQuarter"], 1, kMaxTimeDivision, "ticksPerQuarter", diag))
            m.timeDivision = static_cast<uint32_t>(*n);
        else
            timesReadable = false;
    }
    if (song.contains("headerValue"))
        if (auto n = readInt(song["headerValue"], 0, 0xFFFFFFFFll, "headerValue", diag))
            m.headerValue = static_cast<uint32_t>(*n);
    map = TimeMap(m.timeDivision);
    if (timesReadable) readTempo(song, map, m.tempos, diag);
    readMaster(song.contains("master") ? song["master"] : Json(), m.globalParams, "master", diag);
    return timesReadable;
}

using ProgramRefs = std::array<std::vector<ProgramRef>, kChannels>;

// The channel objects' events into the module's channels; several objects
// for one channel are merged by time.
void readChannels(const Json& song, const TimeMap& map, const std::string& overlap, ModuleData& m,
                  ProgramRefs& progRefs, Diagnostics& diag) {
    const Json& chans = song["channels"];
    if (!chans.is_array()) {
        diag.error("channels", "expected a list of channels");
        return;
    }
    const Json* patterns = song.contains("patterns") ? &song["patterns"] : nullptr;
    ChannelReader reader(map, m.timeDivision, patterns, diag);
    // The notes of the channels given in several objects, to find overlaps
    // between the objects.
    std::array<int, kChannels> objects{};
    for (const Json& c : chans)
        if (c.is_object() && c.contains("channel"))
            if (auto n = integerOf(c["channel"]); n && *n >= 1 && *n <= kChannels)
                ++objects[*n - 1];
    std::array<NoteList, kChannels> shared;
    for (size_t i = 0; i < chans.size(); ++i) {
        std::string at = "channels[" + std::to_string(i) + "]";
        const Json& c = chans[i];
        if (!c.is_object()) {
            diag.error(at, "expected a channel object");
            continue;
        }
        if (!c.contains("channel")) {
            diag.error(at, "missing \"channel\" (1..16)");
            continue;
        }
        auto ch = readInt(c["channel"], 1, kChannels, at + ".channel", diag);
        if (!ch) continue;
        ChannelEvents part;
        std::vector<ProgramRef> refs;
        reader.read(c, at, part, refs, overlap, objects[*ch - 1] > 1 ? &shared[*ch - 1] : nullptr);
        ChannelEvents& dst = m.channels[*ch - 1];
        auto mergeInto = [](auto& into, const auto& from) {
            into.insert(into.end(), from.begin(), from.end());
            stableByTick(into);
        };
        mergeInto(dst.notes, part.notes);
        mergeInto(dst.bends, part.bends);
        for (size_t k = 0; k < dst.controllers.size(); ++k)
            mergeInto(dst.controllers[k], part.controllers[k]);
        mergeInto(progRefs[*ch - 1], refs);
    }
    if (!diag.errors.empty()) return;
    for (int ch = 0; ch < kChannels; ++ch)
        if (objects[ch] > 1) checkOverlapsAcross(shared[ch], diag);
}

// The patches of the module and the one each program plays. Program numbers:
// explicit ones first, then the song's patches in order, then the bank
// patches the channels use, in order of first use. Program 0 is the default
// patch when no patch has it.
class ProgramTable {
public:
    ProgramTable(PatchResolver& patches, Diagnostics& diag) : patches_(patches), diag_(diag) {
        programs_.fill(-1);
    }

    void assignSongPatches() {
        for (size_t i = 0; i < patches_.size(); ++i) {
            auto p = patches_.resolve(patches_.nameAt(i));
            if (!p) continue;
            defIndex_[p->name] = defs_.size();
            defs_.push_back(*p);
        }
        for (auto& d : defs_)
            for (int prog : d.programs) {
                if (programs_[prog] >= 0) {
                    diag_.error("patches",
                                "program " + std::to_string(prog) + " is given to both \"" +
                                    defs_[programs_[prog]].name + "\" and \"" + d.name + "\"");
                    continue;
                }
                programs_[prog] = static_cast<int>(defIndex_[d.name]);
                if (!primary_.count(d.name)) primary_[d.name] = prog;
            }
        for (size_t i = 0; i < defs_.size(); ++i)
            if (!assign(i)) diag_.error("patches", "more than 128 patches");
    }

    void assignBankPatches(const ProgramRefs& progRefs) {
        for (const auto& refs : progRefs)
            for (const ProgramRef& ref : refs) {
                if (ref.patch.empty() || defIndex_.count(ref.patch)) continue;
                auto p = patches_.resolve(ref.patch);
                if (!p) {
                    // A patch that is defined but has errors was reported where it is.
                    if (!patches_.known(ref.patch))
                        diag_.error(ref.where, patches_.unknownMessage(ref.patch));
                    continue;
                }
                defIndex_[ref.patch] = defs_.size();
                defs_.push_back(*p);
                if (!assign(defs_.size() - 1)) diag_.error(ref.where, "more than 128 patches");
            }
        if (programs_[0] < 0) {
            defs_.push_back(defaultPatch());
            defs_.back().name = "(default)";
            programs_[0] = static_cast<int>(defs_.size() - 1);
        }
    }

    // The program change events of the references.
    void programChanges(const ProgramRefs& progRefs, ModuleData& m) {
        for (int ch = 0; ch < kChannels; ++ch)
            for (const ProgramRef& ref : progRefs[ch]) {
                uint8_t value = ref.raw;
                if (!ref.patch.empty()) {
                    if (!primary_.count(ref.patch)) continue;
                    value = static_cast<uint8_t>(primary_[ref.patch]);
                }
                m.channels[ch].programs.push_back({ref.tick, value});
            }
    }

    std::vector<uint8_t> patchMap() const { return makePatchMap(defs_, programs_); }

private:
    bool assign(size_t idx) {
        if (primary_.count(defs_[idx].name)) return true;
        for (int p = 0; p < 128; ++p)
            if (programs_[p] < 0) {
                programs_[p] = static_cast<int>(idx);
                primary_[defs_[idx].name] = p;
                return true;
            }
        return false;
    }

    PatchResolver& patches_;
    Diagnostics& diag_;
    std::vector<PatchDef> defs_;
    std::map<std::string, size_t> defIndex_;
    std::array<int, 128> programs_;
    std::map<std::string, int> primary_;
};

// A module stores nothing but the note count for a channel without notes.
void checkChannelsWithoutNotes(const ModuleData& m, Diagnostics& diag) {
    for (int ch = 0; ch < kChannels && diag.errors.empty(); ++ch) {
        const ChannelEvents& c = m.channels[ch];
        bool other = !c.programs.empty() || !c.bends.empty();
        for (auto& k : c.controllers) other = other || !k.empty();
        if (c.notes.empty() && other)
            diag.error("channels", "channel " + std::to_string(ch + 1) +
                                       " has program, controller or bend events but no notes; a "
                                       "module stores none of them for a channel without notes");
    }
}

std::optional<ModuleData> parseSong(const Json& song, const std::string& songDir, Diagnostics& diag,
                                    const SongLimits& limits) {
    if (!song.is_object()) {
        diag.error("", "a song is a JSON object");
        return std::nullopt;
    }
    kSongFields.check(song, "", diag);
    ModuleData m;
    m.timeDivision = 96;
    TimeMap map(m.timeDivision);
    bool timesReadable = readHeader(song, m, map, diag);

    bool bankMissing = false;
    std::vector<Bank> banks = readBanks(song, songDir, diag, bankMissing);
    std::vector<const Bank*> bankPtrs;
    for (auto& b : banks) bankPtrs.push_back(&b);
    PatchResolver patches(diag, bankPtrs);
    // Patches named after a bank that could not be read are not unknown.
    if (bankMissing) patches.acceptUnknownNames();
    if (song.contains("patches")) patches.add(song["patches"], "patches");

    std::string overlap = "error";
    if (song.contains("overlap")) overlap = readOverlap(song["overlap"], "overlap", diag);

    uint64_t notes = countNotes(song);
    if (notes > limits.maxNotes) {
        diag.error("channels",
                   "the song places " + std::to_string(notes) +
                       " notes, its patterns' repeats counted; a module holds at most " +
                       std::to_string(limits.maxNotes));
        timesReadable = false;
    }

    if (song.contains("patterns")) checkPatterns(song["patterns"], diag);
    ProgramRefs progRefs;
    if (song.contains("channels") && timesReadable)
        readChannels(song, map, overlap, m, progRefs, diag);

    ProgramTable table(patches, diag);
    table.assignSongPatches();
    table.assignBankPatches(progRefs);
    table.programChanges(progRefs, m);
    checkChannelsWithoutNotes(m, diag);
    if (!diag.errors.empty()) return std::nullopt;
    m.patchMap = table.patchMap();
    return m;
}

}  // namespace

std::optional<ModuleData> buildSong(const std::string& text, const std::string& songDir,
                                    Diagnostics& diag, const SongLimits& limits) {
    std::string why;
    auto doc = parseJsonText(text, why);
    if (!doc) {
        diag.error("", why);
        return std::nullopt;
    }
    JsonRelease release(*doc);
    return parseSong(*doc, songDir, diag, limits);
}

}  // namespace viradaz::authoring
