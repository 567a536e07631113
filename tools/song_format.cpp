/*
 * Reads songs and banks written as JSON into module data, and writes module data back as JSON.
 * parseSong builds a TimeMap from the tempo list first, because channel times are read through it,
 * then registers the patches, reads the channels and only afterwards hands out program numbers and
 * lays out the patch map. Problems are collected in a shared Diagnostics so that one run can
 * report many of them, and a song with errors gives no module. exportSong goes the other way,
 * using bar times, names and note lists where they fit the data and raw numbers where they don't.
 */
#include "tools/song_format.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace viradaz::authoring {

namespace {

// 500000 microseconds per quarter is 120 BPM. It holds until a tempo entry gives its own value.
constexpr uint32_t kStartTempo = 500000;
constexpr double kTickTolerance = 1e-4;

// Shows a JSON value in an error message. Text over 40 characters is cut to 37 plus three dots, so
// a large object cannot flood the message.
std::string str(const Json& v) {
    std::string s = v.dump();
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

// Takes 4 and 4.0 alike but not 4.5. The bound of 9e15 lies below 2^53, up to which a double holds
// whole numbers exactly, so the cast neither overflows nor changes the value.
std::optional<int64_t> integerOf(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Reads an integer within lo..hi, or reports why not.
std::optional<int64_t> readInt(const Json& v, int64_t lo, int64_t hi, const std::string& where,
                               Diagnostics& diag) {
    auto n = integerOf(v);
    if (!n) {
        diag.error(where,
                   v.is_number() ? "must be a whole number" : "expected a number, got " + str(v));
        return std::nullopt;
    }
    // Callers rely on this test when they cast the result to a byte or a 32-bit value without
    // looking again.
    if (*n < lo || *n > hi) {
        diag.error(where, "value " + std::to_string(*n) + " is out of range " + std::to_string(lo) +
                              ".." + std::to_string(hi));
        return std::nullopt;
    }
    return n;
}

// A byte given as {"raw": N} (0..255) or as a number in lo..hi, stored plus `offset`.
std::optional<uint8_t> readRawOr(const Json& v, int64_t lo, int64_t hi, int64_t offset,
                                 const std::string& where, Diagnostics& diag) {
    // The raw form skips both the range lo..hi and the offset. With a range of 0..127, a plain 200
    // is an error while {"raw": 200} gives the byte 200. An object with further keys is refused
    // rather than partly read.
    if (v.is_object()) {
        if (v.size() != 1 || !v.contains("raw")) {
            diag.error(where, "expected a value or {\"raw\": N}");
            return std::nullopt;
        }
        auto n = readInt(v["raw"], 0, 255, where + ".raw", diag);
        if (!n) return std::nullopt;
        return static_cast<uint8_t>(*n);
    }
    auto n = readInt(v, lo, hi, where, diag);
    if (!n) return std::nullopt;
    return static_cast<uint8_t>(*n + offset);
}

// The reverse of readRawOr with the same range and offset: a byte the plain form can express
// becomes a number, another becomes the raw object. For the range 1..16 and offset 0, 8 stays 8
// and 0 becomes {"raw": 0}.
Json rawOr(uint8_t byte, int lo, int hi, int offset) {
    int v = static_cast<int>(byte) - offset;
    if (v >= lo && v <= hi) return v;
    return Json{{"raw", byte}};
}

// ---- time ----------------------------------------------------------------------

// Bars and beats over the time-signature changes.
class TimeMap {
public:
    // The list starts with 4/4 at tick 0, bar 1, so it is not empty and the searches from the back
    // end at a segment that covers the tick.
    explicit TimeMap(uint32_t tpq) : tpq_(tpq) { segments_.push_back({0, 4, 4, 1}); }

    // Changes must be added in rising tick order, since only the last segment is compared. A
    // change at that segment's tick replaces its signature and keeps its bar number. Otherwise the
    // new segment opens a new bar, and a bar it cuts short still counts: at 96 ticks in 4/4 a bar
    // has 384 ticks, so a change at tick 1000 gives (1000 + 383) / 384 = 3 and starts bar 4. After
    // a segment without whole ticks per beat the bar number does not advance.
    void add(uint32_t tick, int num, int den) {
        Segment& last = segments_.back();
        if (tick <= last.tick) {
            last.num = num;
            last.den = den;
            return;
        }
        int64_t bar = last.startBar;
        if (friendly(last)) {
            int64_t barTicks = barLength(last);
            bar += (static_cast<int64_t>(tick - last.tick) + barTicks - 1) / barTicks;
        }
        segments_.push_back({tick, num, den, bar});
    }

    // The time signature in force at `tick`.
    std::pair<int, int> signatureAt(uint32_t tick) const {
        size_t i = segments_.size() - 1;
        while (i > 0 && segments_[i].tick > tick) --i;
        return {segments_[i].num, segments_[i].den};
    }

    // True when every bar and beat is a whole number of ticks.
    bool allFriendly() const {
        return std::all_of(segments_.begin(), segments_.end(),
                           [&](const Segment& s) { return friendly(s); });
    }

    // Gives the absolute tick of a time. A number counts quarter notes from tick 0 whatever the
    // signature; a string counts bars and beats from 1 and ticks from 0. At 96 ticks in 4/4,
    // "2:3:10" is 384 + 2 * 96 + 10 = 586, and the number 4 is 384.
    std::optional<uint32_t> parse(const Json& v, const std::string& where,
                                  Diagnostics& diag) const {
        if (v.is_number()) {
            double beats = v.get<double>();
            if (!std::isfinite(beats) || beats < 0) {
                diag.error(where, "time must be 0 or more beats, got " + str(v));
                return std::nullopt;
            }
            return ticksOfBeats(beats, where, diag, "time");
        }
        if (!v.is_string()) {
            diag.error(where, "expected beats (a number) or \"bar:beat:tick\", got " + str(v));
            return std::nullopt;
        }
        std::string s = v.get<std::string>();
        // The tick part keeps its 0 when the string has just a bar and a beat.
        int64_t parts[3] = {0, 1, 0};
        int count = 0;
        std::stringstream ss(s);
        std::string item;
        bool bad = false;
        while (std::getline(ss, item, ':')) {
            // The count is tested before parts is written, which keeps a fourth item out of the
            // array. Digits only, at most nine of them, mean std::stoll below cannot throw.
            if (count >= 3 || item.empty() ||
                !std::all_of(item.begin(), item.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                item.size() > 9) {
                bad = true;
                break;
            }
            parts[count++] = std::stoll(item);
        }
        // std::getline yields no empty item after a final colon, so "1:2:" would pass for "1:2"
        // without the last test. An empty string leaves count at 0, and that test comes first, so
        // back() is not called on it.
        if (bad || count < 2 || s.back() == ':') {
            diag.error(where, "time \"" + s + "\" is not \"bar:beat\" or \"bar:beat:tick\"");
            return std::nullopt;
        }
        int64_t bar = parts[0], beat = parts[1], tick = parts[2];
        if (bar < 1 || beat < 1) {
            diag.error(where, "time \"" + s + "\": bars and beats count from 1");
            return std::nullopt;
        }
        // Bars are matched by the number each segment starts with. Searching from the back picks
        // the later segment when two start at the same bar number, which happens after a signature
        // without whole ticks per beat.
        size_t i = segments_.size() - 1;
        while (i > 0 && segments_[i].startBar > bar) --i;
        const Segment& seg = segments_[i];
        if (!friendly(seg)) {
            diag.error(where, "time \"" + s + "\": time signature " + std::to_string(seg.num) +
                                  "/" + std::to_string(seg.den) +
                                  " has no whole number of ticks per beat; use beats");
            return std::nullopt;
        }
        // A beat is one note of the signature's denominator, not a quarter. At 96 ticks, 6/8 has
        // beats of 96 * 4 / 8 = 48 ticks and bars of 288.
        int64_t beatTicks = static_cast<int64_t>(tpq_) * 4 / seg.den;
        if (beat > seg.num) {
            diag.error(where, "time \"" + s + "\": beat " + std::to_string(beat) +
                                  " is beyond the bar's " + std::to_string(seg.num) + " beats");
            return std::nullopt;
        }
        if (tick >= beatTicks) {
            diag.error(where, "time \"" + s + "\": tick " + std::to_string(tick) +
                                  " is beyond the beat's " + std::to_string(beatTicks) + " ticks");
            return std::nullopt;
        }
        // The sum stays in 64 bits until it has been compared with the limit, because a bar number
        // of nine digits gives ticks that 32 bits would wrap.
        int64_t t = static_cast<int64_t>(seg.tick) + (bar - seg.startBar) * barLength(seg) +
                    (beat - 1) * beatTicks + tick;
        if (t > kLastUsableTick) {
            diag.error(where, "time \"" + s + "\" is beyond the last tick a module can hold");
            return std::nullopt;
        }
        return static_cast<uint32_t>(t);
    }

    std::optional<uint32_t> ticksOfBeats(double beats, const std::string& where, Diagnostics& diag,
                                         const char* what) const {
        // Shared by times and note lengths; the callers have already refused negative values. At
        // 96 ticks, 0.25 beats gives 24, while 0.1 gives 9.6 and is an error rather than being
        // moved to a nearby tick. The limit is tested on the double, before the cast to 32 bits.
        double ticks = beats * tpq_;
        double r = std::round(ticks);
        if (std::fabs(ticks - r) > kTickTolerance) {
            std::ostringstream os;
            os << what << " " << beats << " beats is not a whole number of ticks (ticksPerQuarter "
               << tpq_ << ")";
            diag.error(where, os.str());
            return std::nullopt;
        }
        if (r > kLastUsableTick) {
            diag.error(where, std::string(what) + " is beyond the last tick a module can hold");
            return std::nullopt;
        }
        return static_cast<uint32_t>(r);
    }

    // The reverse of parse. Bar form needs a signature with whole ticks per beat and at least one
    // beat per bar, or the divisions below could be by zero, so the caller decides `bars` for the
    // whole song. At 96 ticks in 4/4, tick 586 is 384 + 202; 202 is two beats and 10 ticks, which
    // gives "2:3:10". A tick part of 0 is left out.
    Json format(uint32_t tick, bool bars) const {
        if (!bars) return beats(tick);
        size_t i = segments_.size() - 1;
        while (i > 0 && segments_[i].tick > tick) --i;
        const Segment& seg = segments_[i];
        int64_t rel = tick - seg.tick;
        int64_t barTicks = barLength(seg);
        int64_t beatTicks = static_cast<int64_t>(tpq_) * 4 / seg.den;
        int64_t bar = seg.startBar + rel / barTicks;
        int64_t inBar = rel % barTicks;
        std::string s = std::to_string(bar) + ":" + std::to_string(inBar / beatTicks + 1);
        if (inBar % beatTicks) s += ":" + std::to_string(inBar % beatTicks);
        return s;
    }

    // Whole beats are written as integers and others as fractions: at 96 ticks, 192 gives 2 and
    // 144 gives 1.5. The ticks per quarter must not be 0, so exportSong builds its map with at
    // least 1.
    Json beats(uint32_t ticks) const {
        if (ticks % tpq_ == 0) return ticks / tpq_;
        return static_cast<double>(ticks) / tpq_;
    }

private:
    // A signature that holds from `tick` until the next segment. startBar is the number of the bar
    // that begins at that tick.
    struct Segment {
        uint32_t tick;
        int num, den;
        int64_t startBar;
    };
    // The tests for 0 come first because the remainder would divide by the denominator. At 96
    // ticks a whole note has 384, so a denominator of 8 divides evenly and one of 5 does not.
    bool friendly(const Segment& s) const {
        return s.num > 0 && s.den > 0 && (static_cast<int64_t>(tpq_) * 4) % s.den == 0;
    }
    int64_t barLength(const Segment& s) const {
        return static_cast<int64_t>(tpq_) * 4 / s.den * s.num;
    }
    uint32_t tpq_;
    std::vector<Segment> segments_;
};

// ---- patches -------------------------------------------------------------------

const std::set<std::string> kPatchKeys = {"name",   "program",     "base",   "maxPolyphony",
                                          "routes", "description", "comment"};

// Calls `leaf` for every parameter in a (possibly nested) parameter object.
void flatten(const Json& obj, const std::string& prefix, const std::string& where,
             const std::function<void(const std::string&, const Json&, const std::string&)>& leaf) {
    // Joins the keys with dots, both for the parameter's name and for its place in messages. {"a":
    // {"b": 5}} and {"a.b": 5} reach `leaf` under the same name "a.b". An object holding just
    // "raw" is a value, so it is passed on whole.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
        std::string at = where + "." + it.key();
        const Json& v = it.value();
        // No parameter name has more than three parts, so deeper objects
        // are reported as unknown names instead of being walked.
        bool deeper = std::count(name.begin(), name.end(), '.') < 3;
        if (deeper && v.is_object() && !(v.size() == 1 && v.contains("raw")))
            flatten(v, name, at, leaf);
        else
            leaf(name, v, at);
    }
}

// A name is stored as its parameter index. A number is taken as it is, even past the known
// parameters, so that a destination exportPatch could only write as a number can be read again.
std::optional<uint8_t> readDestination(const Json& v, const std::string& where, Diagnostics& diag) {
    if (v.is_string()) {
        auto idx = findPatchParam(v.get<std::string>());
        if (!idx) {
            diag.error(where, "unknown parameter \"" + v.get<std::string>() + "\"");
            return std::nullopt;
        }
        return static_cast<uint8_t>(*idx);
    }
    auto n = readInt(v, 0, 255, where, diag);
    if (!n) return std::nullopt;
    return static_cast<uint8_t>(*n);
}

// As with destinations, the number form covers sources that have no name.
std::optional<uint8_t> readSource(const Json& v, const std::string& where, Diagnostics& diag) {
    if (v.is_string()) {
        auto s = findRouteSource(v.get<std::string>());
        if (!s) {
            diag.error(where,
                       "unknown modulation source \"" + v.get<std::string>() +
                           "\" (velocity, controller1..controller7, env1, env2, lfo1, lfo2)");
            return std::nullopt;
        }
        return *s;
    }
    auto n = readInt(v, 0, 255, where, diag);
    if (!n) return std::nullopt;
    return static_cast<uint8_t>(*n);
}

// Resolves patches by name, with bases, in one namespace backed by fallbacks.
class PatchResolver {
public:
    PatchResolver(Diagnostics& diag, const std::vector<const Bank*>& fallbacks)
        : diag_(diag), fallbacks_(fallbacks) {}

    // Registers the patch objects of a "patches" array; returns false on errors.
    void add(const Json& patches, const std::string& where) {
        // Only registers the entries, in order; their contents are read when resolve asks for
        // them, so a patch may name a base that stands later in the list. An entry without a
        // usable name, or with one already taken, is reported and left out, and the others go on.
        if (!patches.is_array()) {
            diag_.error(where, "expected a list of patches");
            return;
        }
        for (size_t i = 0; i < patches.size(); ++i) {
            std::string at = where + "[" + std::to_string(i) + "]";
            const Json& p = patches[i];
            if (!p.is_object()) {
                diag_.error(at, "expected a patch object");
                continue;
            }
            if (!p.contains("name") || !p["name"].is_string() ||
                p["name"].get<std::string>().empty()) {
                diag_.error(at + ".name", "every patch needs a name");
                continue;
            }
            std::string name = p["name"].get<std::string>();
            if (index_.count(name)) {
                diag_.error(at + ".name", "patch \"" + name + "\" is defined twice");
                continue;
            }
            index_[name] = entries_.size();
            // The entry points into the caller's JSON document, which must therefore outlive this
            // resolver.
            entries_.push_back({name, &p, at, false, false, std::nullopt});
        }
    }

    size_t size() const { return entries_.size(); }
    const std::string& nameAt(size_t i) const { return entries_[i].name; }
    bool hasOwn(const std::string& name) const { return index_.count(name) > 0; }

    // The resolved patch, or nothing after reporting why.
    std::optional<PatchDef> resolve(const std::string& name) {
        // Own patches come first, then the fallback banks in order, and the built-in "default"
        // last, so either of the former can replace it. A name found nowhere returns nothing and
        // adds no message here; the callers report it at the place that used the name.
        auto it = index_.find(name);
        if (it == index_.end()) {
            for (const Bank* b : fallbacks_)
                if (const PatchDef* p = b->find(name)) return *p;
            if (name == "default") return defaultPatch();
            return std::nullopt;
        }
        // build comes back here for the base while this reference is in use, so entries must not
        // be added during a resolve, which could move them.
        Entry& e = entries_[it->second];
        if (e.done) return e.result;
        // An entry still being built can only be reached again through its own chain of bases. If
        // a has base b and b has base a, resolving a builds b, which asks for a and ends here
        // instead of recursing without end.
        if (e.busy) {
            diag_.error(e.where + ".base", "patch \"" + name + "\" is its own base");
            return std::nullopt;
        }
        e.busy = true;
        e.result = build(e);
        e.busy = false;
        // A failed result is remembered as well, so a patch used in many places is built once and
        // its errors are listed once.
        e.done = true;
        return e.result;
    }

    static PatchDef defaultPatch() {
        PatchDef d;
        d.name = "default";
        d.bytes = defaultPatchBytes();
        return d;
    }

private:
    struct Entry {
        std::string name;
        const Json* json;
        std::string where;
        bool busy = false, done = false;
        std::optional<PatchDef> result;
    };

    // Starts from the default patch or a copy of the resolved base, then lays this entry's own
    // fields over it. Reading goes on after a bad field, so that one pass reports the others too,
    // and any error added on the way makes the whole patch fail at the end.
    std::optional<PatchDef> build(Entry& e) {
        const Json& p = *e.json;
        size_t errorsBefore = diag_.errors.size();
        PatchDef patch = defaultPatch();
        if (p.contains("base")) {
            const Json& b = p["base"];
            if (!b.is_string()) {
                diag_.error(e.where + ".base", "expected a patch name");
                return std::nullopt;
            }
            auto base = resolve(b.get<std::string>());
            if (!base) {
                // resolve stays silent for an unknown name but does report a base that is wrong in
                // itself. Comparing the error count avoids a second, misleading message in the
                // latter case.
                if (diag_.errors.size() == errorsBefore)
                    diag_.error(e.where + ".base",
                                "unknown patch \"" + b.get<std::string>() + "\"");
                return std::nullopt;
            }
            patch = *base;
        }
        patch.name = e.name;
        // The base's program numbers are not inherited. Otherwise both patches would claim the
        // same numbers and parseSong would report a clash.
        patch.programs.clear();
        if (p.contains("program")) {
            const Json& pr = p["program"];
            if (pr.is_array()) {
                for (size_t i = 0; i < pr.size(); ++i)
                    if (auto n = readInt(pr[i], 0, 127,
                                         e.where + ".program[" + std::to_string(i) + "]", diag_))
                        patch.programs.push_back(static_cast<int>(*n));
                if (pr.empty()) diag_.error(e.where + ".program", "empty list of programs");
            } else if (auto n = readInt(pr, 0, 127, e.where + ".program", diag_)) {
                patch.programs.push_back(static_cast<int>(*n));
            }
        }
        if (p.contains("maxPolyphony")) {
            if (auto n = readRawOr(p["maxPolyphony"], 1, 16, 0, e.where + ".maxPolyphony", diag_))
                patch.maxPolyphony = *n;
        }
        for (auto it = p.begin(); it != p.end(); ++it) {
            // What is not a known patch field is taken for a parameter or a group of them, so a
            // misspelled field name is reported as an unknown parameter.
            if (kPatchKeys.count(it.key())) continue;
            auto leaf = [&](const std::string& name, const Json& v, const std::string& at) {
                auto idx = findPatchParam(name);
                if (!idx) {
                    diag_.error(at, "unknown parameter \"" + name + "\"");
                    return;
                }
                std::string why;
                auto byte = parseParamValue(patchParams()[*idx], v, why);
                if (!byte) {
                    diag_.error(at, why);
                    return;
                }
                // Only the named byte changes; parameters the entry leaves out keep the value of
                // the base.
                patch.bytes[*idx] = *byte;
            };
            const Json& v = it.value();
            if (v.is_object() && !(v.size() == 1 && v.contains("raw")))
                flatten(v, it.key(), e.where + "." + it.key(), leaf);
            else
                leaf(it.key(), v, e.where + "." + it.key());
        }
        if (p.contains("routes")) {
            // A route list replaces the base's list as a whole. Leaving "routes" out keeps the
            // inherited routes, and an empty list removes them.
            patch.routes.clear();
            const Json& routes = p["routes"];
            if (!routes.is_array()) {
                diag_.error(e.where + ".routes", "expected a list of routes");
            } else {
                // patchBytes stores the number of routes in a single byte.
                if (routes.size() > 255)
                    diag_.error(e.where + ".routes", "a patch holds at most 255 routes");
                for (size_t i = 0; i < routes.size(); ++i) {
                    std::string at = e.where + ".routes[" + std::to_string(i) + "]";
                    if (auto r = readRoute(routes[i], at)) patch.routes.push_back(*r);
                }
            }
        }
        if (diag_.errors.size() != errorsBefore) return std::nullopt;
        return patch;
    }

    // Accepts a list of three or an object, and lets both end in the same three pointers. Object
    // keys are checked first, so a misspelled one is named instead of just being missed.
    std::optional<std::array<uint8_t, 3>> readRoute(const Json& r, const std::string& at) {
        const Json *from = nullptr, *to = nullptr, *amount = nullptr;
        if (r.is_array() && r.size() == 3) {
            from = &r[0], to = &r[1], amount = &r[2];
        } else if (r.is_object()) {
            for (auto it = r.begin(); it != r.end(); ++it)
                if (it.key() != "from" && it.key() != "to" && it.key() != "amount") {
                    diag_.error(at + "." + it.key(), "unknown route field (from, to, amount)");
                    return std::nullopt;
                }
            if (!r.contains("from") || !r.contains("to") || !r.contains("amount")) {
                diag_.error(at, "a route needs from, to and amount");
                return std::nullopt;
            }
            from = &r["from"], to = &r["to"], amount = &r["amount"];
        } else {
            diag_.error(at, "expected {\"from\", \"to\", \"amount\"} or [from, to, amount]");
            return std::nullopt;
        }
        auto s = readSource(*from, at + ".from", diag_);
        auto d = readDestination(*to, at + ".to", diag_);
        auto a = readInt(*amount, -64, 191, at + ".amount", diag_);
        // Tested after all three fields have been read, so a route with several bad fields gets a
        // message for each.
        if (!s || !d || !a) return std::nullopt;
        // The bytes are stored as source, amount, destination, which is not the order they are
        // written in. The amount is kept plus 64: -64 becomes 0, 0 becomes 64 and 191 becomes 255,
        // which fills the byte exactly.
        return std::array<uint8_t, 3>{*s, static_cast<uint8_t>(*a + 64), *d};
    }

    Diagnostics& diag_;
    std::vector<const Bank*> fallbacks_;
    std::vector<Entry> entries_;
    std::map<std::string, size_t> index_;
};

// Writes a patch's parameters that differ from `base` as nested groups.
void putNested(Json& out, const std::string& dotted, Json value) {
    // Follows the name part by part and lets operator[] create missing groups: "a.b.c" with 5 adds
    // {"a": {"b": {"c": 5}}}. Names that share a prefix end up in the same group. flatten reverses
    // this.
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

// Writes what build can read back. No base is named, so build will start from the default patch,
// and only bytes that differ from that patch need to be written. One program is written as a
// number, several as a list, none not at all.
Json exportPatch(const PatchDef& p) {
    Json out;
    out["name"] = p.name;
    if (p.programs.size() == 1)
        out["program"] = p.programs[0];
    else if (!p.programs.empty())
        out["program"] = p.programs;
    if (p.maxPolyphony != kDefaultMaxPolyphony)
        out["maxPolyphony"] = rawOr(p.maxPolyphony, 1, 16, 0);
    auto defaults = defaultPatchBytes();
    for (int i = 0; i < kPatchParams; ++i)
        if (p.bytes[i] != defaults[i])
            putNested(out, std::string(patchParams()[i].name),
                      formatParamValue(patchParams()[i], p.bytes[i]));
    if (!p.routes.empty()) {
        Json routes = Json::array();
        for (auto& r : p.routes) {
            Json route;
            auto src = routeSourceName(r[0]);
            // A source or destination without a name stays a number, which readSource and
            // readDestination take as it is.
            route["from"] = src.empty() ? Json(r[0]) : Json(std::string(src));
            route["to"] =
                r[2] < kPatchParams ? Json(std::string(patchParams()[r[2]].name)) : Json(r[2]);
            // Undoes the 64 that readRoute adds.
            route["amount"] = static_cast<int>(r[1]) - 64;
            routes.push_back(route);
        }
        out["routes"] = routes;
    }
    return out;
}

// ---- master --------------------------------------------------------------------

void readMaster(const Json& m, std::vector<uint8_t>& out, const std::string& where,
                Diagnostics& diag) {
    // The output is filled with defaults before anything else, so settings the song leaves out
    // have a value and the indexed writes in `leaf` have a place to go. A null object, which
    // parseSong passes when there is no "master", leaves the defaults as they are.
    auto bytes = defaultMasterBytes();
    out.assign(bytes.begin(), bytes.end());
    if (m.is_null()) return;
    if (!m.is_object()) {
        diag.error(where, "expected an object of master settings");
        return;
    }
    // Collected apart and appended at the end, so the extra bytes follow the named settings
    // wherever "extraBytes" stands in the object.
    std::vector<uint8_t> extra;
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it.key() == "extraBytes") {
            const Json& e = it.value();
            if (!e.is_array()) {
                diag.error(where + ".extraBytes", "expected a list of bytes");
                continue;
            }
            for (size_t i = 0; i < e.size(); ++i)
                if (auto b = readInt(e[i], 0, 255, where + ".extraBytes[" + std::to_string(i) + "]",
                                     diag))
                    extra.push_back(static_cast<uint8_t>(*b));
            continue;
        }
        auto leaf = [&](const std::string& name, const Json& v, const std::string& at) {
            auto idx = findMasterParam(name);
            if (!idx) {
                diag.error(at, "unknown master setting \"" + name + "\"");
                return;
            }
            std::string why;
            auto byte = parseParamValue(masterParams()[*idx], v, why);
            if (!byte) {
                diag.error(at, why);
                return;
            }
            out[*idx] = *byte;
        };
        const Json& v = it.value();
        if (v.is_object() && !(v.size() == 1 && v.contains("raw")))
            flatten(v, it.key(), where + "." + it.key(), leaf);
        else
            leaf(it.key(), v, where + "." + it.key());
    }
    out.insert(out.end(), extra.begin(), extra.end());
}

// ---- channels ------------------------------------------------------------------

struct ProgramRef {
    uint32_t tick;
    std::string patch;  // empty: raw program number
    uint8_t raw = 0;
    // Kept because patch names are looked up only after the channels have been read; parseSong
    // needs the place for its message then.
    std::string where;
};

// A note sounding from `start` up to but not including `end`, so a note may begin on the tick
// where the previous one of its key ends. `dropped` marks a note that checkOverlaps removed;
// mergeNotes passes over it, and the span stays in the list so that indexes hold.
struct NoteSpan {
    uint32_t start, end;
    uint8_t key, velocity;
    std::string where;
    bool dropped = false;
};

// A key name, a number 0..127, or {"raw": N} for a byte up to 255.
std::optional<uint8_t> readKey(const Json& v, const std::string& where, Diagnostics& diag) {
    if (v.is_string()) {
        auto k = parseKeyName(v.get<std::string>());
        if (!k) {
            diag.error(where, "unknown key name \"" + v.get<std::string>() +
                                  "\" (like C4, F#3 or Bb2, from C-1 to G9)");
            return std::nullopt;
        }
        return static_cast<uint8_t>(*k);
    }
    return readRawOr(v, 0, 127, 0, where, diag);
}

template <typename Event>
void stableByTick(std::vector<Event>& v) {
    // The sort is stable, so events on the same tick keep the order they were given in.
    std::stable_sort(v.begin(), v.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
}

// Reads one entry of the channel list at a time. Written notes and played patterns both become
// NoteSpans, which are checked for overlaps together and then merged with the raw note events into
// one stream. Program changes come back as ProgramRefs, because their numbers are not known yet.
// The map, the patterns and the diagnostics are borrowed and must outlive the reader.
class ChannelReader {
public:
    ChannelReader(const TimeMap& map, uint32_t tpq, const Json* patterns, Diagnostics& diag)
        : map_(map), tpq_(tpq), patterns_(patterns), diag_(diag) {}

    void read(const Json& c, const std::string& at, ChannelEvents& ev,
              std::vector<ProgramRef>& progs, const std::string& overlapDefault) {
        static const std::set<std::string> kKeys = {
            "channel",    "name",        "patch", "programs", "notes",  "play",
            "noteEvents", "controllers", "bends", "overlap",  "comment"};
        for (auto it = c.begin(); it != c.end(); ++it)
            if (!kKeys.count(it.key()))
                diag_.error(at + "." + it.key(),
                            "unknown channel field (channel, name, patch, programs, notes, "
                            "play, noteEvents, controllers, bends, overlap)");
        std::string overlap = overlapDefault;
        if (c.contains("overlap")) overlap = readOverlap(c["overlap"], at + ".overlap", diag_);
        if (c.contains("patch")) {
            if (!c["patch"].is_string())
                diag_.error(at + ".patch", "expected a patch name");
            else
                progs.push_back({0, c["patch"].get<std::string>(), 0, at + ".patch"});
        }
        if (c.contains("programs")) readPrograms(c["programs"], at + ".programs", progs);
        std::vector<NoteSpan> spans;
        if (c.contains("notes")) readNotes(c["notes"], at + ".notes", map_, 0, 0, "", spans);
        if (c.contains("play")) readPlays(c["play"], at + ".play", spans);
        // Runs after both sources of spans are in, since a played pattern can collide with a
        // written note. Raw note events are not checked.
        checkOverlaps(spans, overlap);
        std::vector<NoteEvent> raw;
        if (c.contains("noteEvents")) readNoteEvents(c["noteEvents"], at + ".noteEvents", raw);
        mergeNotes(spans, raw, ev.notes);
        if (c.contains("controllers")) readControllers(c["controllers"], at + ".controllers", ev);
        if (c.contains("bends")) readBends(c["bends"], at + ".bends", ev.bends);
    }

    static std::string readOverlap(const Json& v, const std::string& at, Diagnostics& diag) {
        // A bad value counts as "error" so that reading can go on; the message already ensures
        // that the song fails.
        if (v.is_string() && (v == "error" || v == "truncate")) return v.get<std::string>();
        diag.error(at, "expected \"error\" or \"truncate\"");
        return "error";
    }

    // Note offs first at each tick, then raw events, then note ons, each group
    // in its given order.
    static void mergeNotes(const std::vector<NoteSpan>& spans, const std::vector<NoteEvent>& raw,
                           std::vector<NoteEvent>& out) {
        // When one note ends at tick 96 and another of the same key begins there, the off (group
        // 0) must come before the on (group 2), or it would end the new note at once.
        struct Item {
            uint32_t tick;
            int group;
            size_t seq;
            NoteEvent ev;
        };
        std::vector<Item> items;
        size_t seq = 0;
        // The spans are put in order of their start first, so `seq` follows start time. Offs that
        // share a tick are then written in the order their notes began, whatever order the song
        // lists them in.
        std::vector<size_t> order;
        for (size_t i = 0; i < spans.size(); ++i)
            if (!spans[i].dropped) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return spans[a].start < spans[b].start; });
        for (size_t i : order) {
            const NoteSpan& s = spans[i];
            // A span becomes two events, and a velocity of 0 marks the off.
            items.push_back({s.start, 2, seq, {s.start, s.key, s.velocity}});
            items.push_back({s.end, 0, seq, {s.end, s.key, 0}});
            ++seq;
        }
        for (size_t i = 0; i < raw.size(); ++i) items.push_back({raw[i].tick, 1, i, raw[i]});
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            if (a.tick != b.tick) return a.tick < b.tick;
            if (a.group != b.group) return a.group < b.group;
            return a.seq < b.seq;
        });
        for (auto& it : items) out.push_back(it.ev);
    }

private:
    // Returns a pointer into `obj`, or null when the field is absent. Only a required field adds
    // an error.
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
                t = field(e, "time", w, true);
                // "patch" takes precedence when an entry has both fields. A string in either one
                // is treated as a patch name, and anything else as a program number.
                p = e.contains("patch") ? &e["patch"] : field(e, "program", w, false);
                if (!p) diag_.error(w, "missing \"patch\"");
            } else {
                diag_.error(w, "expected [time, patch] or {\"time\", \"patch\"}");
                continue;
            }
            if (!t || !p) continue;
            auto tick = map_.parse(*t, w + ".time", diag_);
            // The value is read even when the time was wrong, so both errors are reported. The
            // number form accepts 0..255 because exportSong writes a program it cannot name as its
            // plain byte.
            if (p->is_string()) {
                if (tick) progs.push_back({*tick, p->get<std::string>(), 0, w + ".patch"});
            } else if (auto n = readRawOr(*p, 0, 255, 0, w + ".program", diag_)) {
                if (tick) progs.push_back({*tick, "", *n, w});
            }
        }
    }

    // Notes with times read through `map`, moved by `offset` ticks and
    // `transpose` semitones; `origin` is added to their locations.
    void readNotes(const Json& v, const std::string& at, const TimeMap& map, uint32_t offset,
                   int transpose, const std::string& origin, std::vector<NoteSpan>& spans) {
        // Shared by channel notes and patterns. A note that fails is reported and skipped, and the
        // next one is still read. All parts of a note are examined before it is given up, so
        // several mistakes in it show at once.
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            const Json *t = nullptr, *k = nullptr, *len = nullptr, *vel = nullptr;
            if (e.is_array() && (e.size() == 3 || e.size() == 4)) {
                t = &e[0], k = &e[1], len = &e[2];
                if (e.size() == 4) vel = &e[3];
            } else if (e.is_object()) {
                for (auto it = e.begin(); it != e.end(); ++it)
                    if (it.key() != "time" && it.key() != "key" && it.key() != "length" &&
                        it.key() != "velocity")
                        diag_.error(w + "." + it.key(),
                                    "unknown note field (time, key, length, velocity)");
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
            // -1 stands for a key that could not be read or was moved out of range. Key 60 with a
            // transpose of -12 gives 48; key 120 with 12 gives 132, which is reported and becomes
            // -1.
            int key = readKey(*k, w + ".key", diag_).value_or(-1);
            if (key >= 0 && transpose) {
                int moved = key + transpose;
                if (moved < 0 || moved > 127)
                    diag_.error(w + ".key" + origin,
                                "transposed to " + std::to_string(moved) + ", outside 0..127");
                key = moved >= 0 && moved <= 127 ? moved : -1;
            }
            // Two values mark a bad length: 0 when nothing usable was given, and 0xFFFFFFFF when
            // ticksOfBeats failed and has already reported why. Both make the note be skipped
            // below.
            uint32_t length = 0;
            if (!len->is_number() || len->get<double>() <= 0 || !std::isfinite(len->get<double>()))
                diag_.error(w + ".length",
                            "length must be a number of beats above 0, got " + str(*len));
            else
                length = map.ticksOfBeats(len->get<double>(), w + ".length", diag_, "length")
                             .value_or(0xFFFFFFFFu);
            // The velocity of a note that gives none.
            uint8_t velocity = 100;
            bool velocityOk = true;
            if (vel) {
                auto given = readRawOr(*vel, 1, 127, 0, w + ".velocity", diag_);
                // The range 1..127 refuses a plain 0, but {"raw": 0} gets past it. In the event
                // stream velocity 0 is a note off, so a note must not carry it.
                velocityOk = given.has_value() && *given > 0;
                if (given && *given == 0)
                    diag_.error(w + ".velocity", "a note's velocity must be above 0");
                if (given) velocity = *given;
            }
            // The tick tolerance lets tiny lengths round to 0 without an error. At 96 ticks,
            // 0.000001 beats is 0.000096 ticks and gets here, where it needs its own message.
            if (length == 0 && len->is_number() && len->get<double>() > 0)
                diag_.error(w + ".length", "length is shorter than one tick");
            if (!start || key < 0 || length == 0 || length == 0xFFFFFFFFu || !velocityOk) continue;
            // Start and offset can each be close to the last usable tick, so they are added in 64
            // bits and narrowed only after the end has been compared with the limit.
            uint64_t begin = static_cast<uint64_t>(*start) + offset;
            uint64_t end = begin + length;
            if (end > kLastUsableTick) {
                diag_.error(w + ".length" + origin,
                            "the note ends beyond the last tick a module can hold");
                continue;
            }
            spans.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                             static_cast<uint8_t>(key), velocity, w + origin});
        }
    }

    // Pattern placements: {"pattern", "at", "repeat", "transpose"}.
    void readPlays(const Json& v, const std::string& at, std::vector<NoteSpan>& spans) {
        if (!list(v, at)) return;
        for (size_t i = 0; i < v.size(); ++i) {
            std::string w = at + "[" + std::to_string(i) + "]";
            const Json& e = v[i];
            if (!e.is_object()) {
                diag_.error(w, "expected {\"pattern\", \"at\", \"repeat\", \"transpose\"}");
                continue;
            }
            bool bad = false;
            for (auto it = e.begin(); it != e.end(); ++it)
                if (it.key() != "pattern" && it.key() != "at" && it.key() != "repeat" &&
                    it.key() != "transpose") {
                    diag_.error(w + "." + it.key(),
                                "unknown play field (pattern, at, repeat, transpose)");
                    bad = true;
                }
            const Json* name = field(e, "pattern", w, true);
            const Json* when = field(e, "at", w, true);
            // An unknown field skips the placement, because a misspelled "repeat" or "transpose"
            // would otherwise play the pattern in a way that was not asked for.
            if (!name || !when || bad) continue;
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
            // Without these fields a pattern is played once at its written pitch. A value that
            // fails to read leaves the optional empty, and the placement is skipped.
            std::optional<int64_t> repeat = 1, transpose = 0;
            if (e.contains("repeat")) repeat = readInt(e["repeat"], 1, 10000, w + ".repeat", diag_);
            if (e.contains("transpose"))
                transpose = readInt(e["transpose"], -127, 127, w + ".transpose", diag_);
            if (!start || !repeat || !transpose || !pat.is_object()) continue;
            // The distance between repeats in ticks. It may stay 0 when the pattern is played
            // once, since the first pass multiplies it by 0; more repeats without a length would
            // pile up on one tick and are refused.
            uint32_t step = 0;
            if (pat.contains("length") && pat["length"].is_number() &&
                pat["length"].get<double>() > 0) {
                step =
                    map_.ticksOfBeats(pat["length"].get<double>(), pw + ".length", diag_, "length")
                        .value_or(0);
            } else if (*repeat > 1 || pat.contains("length")) {
                diag_.error(pw + ".length", "a repeated pattern needs a length in beats above 0");
                continue;
            }
            // Bar times inside a pattern count from its start, in the time
            // signature in force where it is placed.
            TimeMap local(tpq_);
            // The local map starts at tick 0 with the signature of the placement, and readNotes
            // adds the offset afterwards. At 96 ticks, a pattern placed at tick 1152 in 3/4 has
            // its "2:1" at 288, so that note starts at 1440.
            auto sig = map_.signatureAt(*start);
            local.add(0, sig.first, sig.second);
            for (int64_t r = 0; r < *repeat; ++r) {
                // A pattern of 4 beats at 96 ticks placed at tick 384 with three repeats starts at
                // 384, 768 and 1152. The product is taken in 64 bits, and the test below makes the
                // later cast to 32 bits lossless.
                uint64_t offset = *start + static_cast<uint64_t>(r) * step;
                if (offset > kLastUsableTick) {
                    diag_.error(w + ".repeat",
                                "the repeats run beyond the last tick a module can hold");
                    break;
                }
                size_t errors = diag_.errors.size();
                std::string origin =
                    " (" + w + (*repeat > 1 ? ", repeat " + std::to_string(r + 1) : "") + ")";
                if (pat.contains("notes"))
                    readNotes(pat["notes"], pw + ".notes", local, static_cast<uint32_t>(offset),
                              static_cast<int>(*transpose), origin, spans);
                // Later repeats would read the same notes and fail the same way, so one bad note
                // in a pattern repeated 10000 times is reported once.
                if (diag_.errors.size() != errors) break;
            }
        }
    }

    void checkOverlaps(std::vector<NoteSpan>& spans, const std::string& overlap) {
        // Sorts indexes rather than the spans, which keep the order they were written in. Once
        // sorted by key and start, comparing neighbours is enough: if no neighbours overlap, then
        // no two notes of that key do.
        std::vector<size_t> order(spans.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (spans[a].key != spans[b].key) return spans[a].key < spans[b].key;
            return spans[a].start < spans[b].start;
        });
        for (size_t j = 1; j < order.size(); ++j) {
            NoteSpan& prev = spans[order[j - 1]];
            NoteSpan& cur = spans[order[j]];
            if (prev.key != cur.key || cur.start >= prev.end) continue;
            // Truncating ends the earlier note where the next begins: 0..192 followed by a start
            // at 96 becomes 0..96. Notes that start together cannot be cut to a positive length,
            // so the one listed first is dropped and the later one stays. After the pass, no two
            // remaining notes of a key overlap.
            if (overlap == "truncate") {
                if (cur.start == prev.start) {
                    prev.dropped = true;
                    diag_.warn(prev.where, "dropped: another note of the same key starts with it");
                } else {
                    prev.end = cur.start;
                }
            } else {
                diag_.error(cur.where,
                            "overlaps " + prev.where + " on the same key " + keyName(cur.key) +
                                " (set \"overlap\": \"truncate\" to cut the earlier note)");
            }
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
            // Unlike note lists, this form takes plain numbers up to 255 for key and velocity and
            // does not pair ons with offs. It can thus hold streams that cannot be written as
            // notes, and exportSong falls back on it for those.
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
            // The single character doubles as the index: "1" goes to slot 0 and "7" to slot 6, so
            // this test also keeps the index inside the array.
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
            // The entries may be listed in any order; they are put in time order here.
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
            // The object form gives the two stored bytes directly, for values above 127 that a
            // bend number cannot reach.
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
                // Shifts the bend to 0..16383 and splits it into two 7-bit halves. 0 becomes 8192,
                // which is low 0 and high 64; -8192 gives 0 and 0; 8191 gives 127 and 127.
                int u = static_cast<int>(*n) + 8192;
                b = BendEvent{0, static_cast<uint8_t>(u & 0x7F), static_cast<uint8_t>(u >> 7)};
            }
            if (tick && b) {
                // The bytes were built with tick 0, so the real time has to be filled in before
                // the event is stored.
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
};

// Checks the patterns' own fields; their notes are read where they are played.
void checkPatterns(const Json& patterns, Diagnostics& diag) {
    if (!patterns.is_object()) {
        diag.error("patterns", "expected an object of named patterns");
        return;
    }
    // Runs once per song, so a wrong field is reported once however often its pattern is played.
    for (auto it = patterns.begin(); it != patterns.end(); ++it) {
        std::string at = "patterns." + it.key();
        const Json& p = it.value();
        if (!p.is_object()) {
            diag.error(at, "expected {\"length\", \"notes\"}");
            continue;
        }
        for (auto f = p.begin(); f != p.end(); ++f)
            if (f.key() != "length" && f.key() != "notes" && f.key() != "comment")
                diag.error(at + "." + f.key(), "unknown pattern field (length, notes)");
    }
}

// ---- tempo ---------------------------------------------------------------------

std::optional<std::pair<int, int>> readTimeSig(const Json& v, const std::string& at,
                                               Diagnostics& diag) {
    int64_t num = 0, den = 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        size_t slash = s.find('/');
        auto digits = [](const std::string& d) {
            // At most three digits keeps std::stoll within range. Numbers from 256 to 999 get
            // through here and are refused by the common test at the end. A zero is accepted as
            // well; such a signature can be stored, but TimeMap does not read bar times in it.
            return !d.empty() && d.size() <= 3 &&
                   std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (slash == std::string::npos || !digits(s.substr(0, slash)) ||
            !digits(s.substr(slash + 1))) {
            diag.error(at, "time signature \"" + s + "\" is not like \"4/4\" or \"6/8\"");
            return std::nullopt;
        }
        num = std::stoll(s.substr(0, slash));
        den = std::stoll(s.substr(slash + 1));
    } else if (v.is_array() && v.size() == 2) {
        auto n = readInt(v[0], 0, 255, at + "[0]", diag);
        auto d = readInt(v[1], 0, 255, at + "[1]", diag);
        if (!n || !d) return std::nullopt;
        num = *n, den = *d;
    } else {
        diag.error(at, "expected a time signature like \"4/4\"");
        return std::nullopt;
    }
    if (num > 255 || den > 255) {
        diag.error(at, "numerator and denominator must be 0..255");
        return std::nullopt;
    }
    return std::make_pair(static_cast<int>(num), static_cast<int>(den));
}

void readTempo(const Json& song, TimeMap& map, std::vector<TempoEvent>& out, Diagnostics& diag) {
    // Carries the current values from one entry to the next, so an entry with just a time
    // signature keeps the tempo before it, and one with just a tempo keeps the signature.
    TempoEvent cur{0, kStartTempo, 4, 4, 8};
    auto readTempoValue = [&](const Json& e, const std::string& at) {
        if (e.contains("bpm") && e.contains("microsecondsPerQuarter")) {
            diag.error(at, "give either bpm or microsecondsPerQuarter, not both");
            return;
        }
        if (e.contains("bpm")) {
            const Json& b = e["bpm"];
            // Written as a negated range so that a value which compares false with everything is
            // refused too.
            if (!b.is_number() || !(b.get<double>() >= 6.17 && b.get<double>() <= 60000000.0)) {
                diag.error(at + ".bpm",
                           "bpm must be a number from 6.17 to 60000000, got " + str(b));
                return;
            }
            // 120 BPM gives 60000000 / 120 = 500000 microseconds. The upper limit of 60000000 BPM
            // gives 1, so the result is not 0.
            cur.tempo = static_cast<uint32_t>(std::llround(60000000.0 / b.get<double>()));
        } else if (e.contains("microsecondsPerQuarter")) {
            if (auto n = readInt(e["microsecondsPerQuarter"], 1, kMaxTempo,
                                 at + ".microsecondsPerQuarter", diag))
                cur.tempo = static_cast<uint32_t>(*n);
        }
    };
    std::optional<std::pair<int, int>> headerSig;
    if (song.contains("timeSignature"))
        headerSig = readTimeSig(song["timeSignature"], "timeSignature", diag);
    if (headerSig) cur.timeSigNum = headerSig->first, cur.timeSigDen = headerSig->second;
    // With neither a tempo nor a signature, no event is stored and the map keeps its initial 4/4.
    if (!song.contains("tempo")) {
        if (headerSig) {
            out.push_back(cur);
            map.add(0, cur.timeSigNum, cur.timeSigDen);
        }
        return;
    }
    const Json& t = song["tempo"];
    if (t.is_number()) {
        // A single number is wrapped as {"bpm": N} to go through the same range check as the
        // entries of a list.
        Json e = {{"bpm", t}};
        readTempoValue(e, "tempo");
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
        for (auto it = e.begin(); it != e.end(); ++it)
            if (it.key() != "time" && it.key() != "bpm" && it.key() != "microsecondsPerQuarter" &&
                it.key() != "timeSignature" && it.key() != "timeSigExtra")
                diag.error(at + "." + it.key(),
                           "unknown tempo field (time, bpm, "
                           "microsecondsPerQuarter, timeSignature, "
                           "timeSigExtra)");
        uint32_t tick = 0;
        if (e.contains("time")) {
            // The time is read with the signatures added so far, so "3:1" counts its bars by the
            // entries before this one. This is why the list has to be in time order, which
            // TimeMap::add relies on too.
            auto tk = map.parse(e["time"], at + ".time", diag);
            if (!tk) continue;
            tick = *tk;
        }
        if (tick < last) {
            diag.error(at + ".time", "tempo changes must be in time order");
            continue;
        }
        last = tick;
        // A stored event holds the full state, including values this entry leaves unchanged.
        cur.tick = tick;
        readTempoValue(e, at);
        if (e.contains("timeSignature"))
            if (auto sig = readTimeSig(e["timeSignature"], at + ".timeSignature", diag))
                cur.timeSigNum = static_cast<uint8_t>(sig->first),
                cur.timeSigDen = static_cast<uint8_t>(sig->second);
        if (e.contains("timeSigExtra"))
            if (auto x = readInt(e["timeSigExtra"], 0, 255, at + ".timeSigExtra", diag))
                cur.timeSigExtra = static_cast<uint8_t>(*x);
        out.push_back(cur);
        map.add(tick, cur.timeSigNum, cur.timeSigDen);
    }
}

Json exportTempo(const std::vector<TempoEvent>& tempos, const TimeMap& map, bool bars) {
    Json list = Json::array();
    // Starts with the signature and extra value that readTempo starts with. A field left out
    // because it equals the previous entry's is therefore filled in again on reading.
    TempoEvent prev{0, kStartTempo, 4, 4, 8};
    for (const TempoEvent& t : tempos) {
        Json e;
        e["time"] = map.format(t.tick, bars);
        // A tempo of 0 would divide by zero. It gets a placeholder of 0 here, and the range test
        // below sends it to the microseconds form before `rounded` is used as a divisor.
        double bpm = t.tempo ? 60000000.0 / t.tempo : 0.0;
        double rounded = std::round(bpm * 1000.0) / 1000.0;
        // BPM is used only if three decimals lead back to exactly the same tempo. 500000 gives 120
        // and passes. 450000 gives 133.333, which reads back as 450001, so the microseconds are
        // written instead.
        if (t.tempo >= 7 && t.tempo <= kMaxTempo &&
            std::llround(60000000.0 / rounded) == static_cast<long long>(t.tempo))
            e["bpm"] = rounded == std::floor(rounded) ? Json(static_cast<int64_t>(rounded))
                                                      : Json(rounded);
        else
            e["microsecondsPerQuarter"] = t.tempo;
        // The first entry states its signature even when it is 4/4.
        if (t.timeSigNum != prev.timeSigNum || t.timeSigDen != prev.timeSigDen || &t == &tempos[0])
            e["timeSignature"] = std::to_string(t.timeSigNum) + "/" + std::to_string(t.timeSigDen);
        if (t.timeSigExtra != prev.timeSigExtra) e["timeSigExtra"] = t.timeSigExtra;
        list.push_back(e);
        prev = t;
    }
    return list;
}

// ---- notes export --------------------------------------------------------------

// Pairs note ons with the next off of the same key, or nothing when the
// stream is not exactly what mergeNotes would write for those notes.
std::optional<std::vector<NoteSpan>> pairNotes(const std::vector<NoteEvent>& events) {
    // open[key] is the index of the note now sounding on that key, or -1. It has 256 places, so
    // any key byte is a valid index, even in an off that turns out not to match.
    std::vector<NoteSpan> spans;
    std::array<int, 256> open;
    open.fill(-1);
    for (const NoteEvent& e : events) {
        if (e.velocity > 0) {
            // A second on before the off, or a key or velocity above 127, cannot be written in a
            // note list.
            if (e.key > 127 || e.velocity > 127 || open[e.key] >= 0) return std::nullopt;
            open[e.key] = static_cast<int>(spans.size());
            spans.push_back({e.tick, 0, e.key, e.velocity, ""});
        } else {
            // An off without a note, or on the tick where its note began, fails as well, because a
            // note's length has to be above 0.
            if (open[e.key] < 0 || spans[open[e.key]].start == e.tick) return std::nullopt;
            spans[open[e.key]].end = e.tick;
            open[e.key] = -1;
        }
    }
    // A note left open at the end has no length to write.
    for (int o : open)
        if (o >= 0) return std::nullopt;
    return spans;
}

}  // namespace

// ---- public --------------------------------------------------------------------

void Diagnostics::error(const std::string& where, const std::string& what) {
    // An empty place leaves out the prefix, which parseSong uses when the document itself is not
    // an object.
    errors.push_back(where.empty() ? what : where + ": " + what);
}
void Diagnostics::warn(const std::string& where, const std::string& what) {
    warnings.push_back(where.empty() ? what : where + ": " + what);
}

bool operator==(const PatchDef& a, const PatchDef& b) {
    // Name and program numbers do not count. exportSong relies on this to find programs that share
    // the same sound.
    return a.bytes == b.bytes && a.maxPolyphony == b.maxPolyphony && a.routes == b.routes;
}

std::vector<uint8_t> patchBytes(const PatchDef& p) {
    // The layout is the parameter bytes, the polyphony, the number of routes, and then three bytes
    // per route. readPatch takes it apart again, so the two must change together.
    std::vector<uint8_t> out(p.bytes.begin(), p.bytes.end());
    out.push_back(p.maxPolyphony);
    out.push_back(static_cast<uint8_t>(p.routes.size()));
    for (auto& r : p.routes) out.insert(out.end(), r.begin(), r.end());
    return out;
}

std::optional<PatchDef> readPatch(const std::vector<uint8_t>& region, int program) {
    size_t entry = static_cast<size_t>(program) * 4;
    // The region starts with a table of 4-byte little-endian offsets, indexed by program and
    // counted from the start of the region.
    if (entry + 4 > region.size()) return std::nullopt;
    uint32_t off = readLe32(&region[entry]);
    // The offset is compared with the size first, so the subtraction cannot wrap below zero. The
    // header has to fit before the number of routes is read from it.
    if (off > region.size() || region.size() - off < kPatchHeaderBytes) return std::nullopt;
    const uint8_t* p = &region[off];
    size_t routes = p[78];
    // The routes have to fit too: with 2 of them, 6 more bytes must follow the header.
    if (region.size() - off < kPatchHeaderBytes + 3 * routes) return std::nullopt;
    PatchDef d;
    std::copy(p, p + kPatchParams, d.bytes.begin());
    d.maxPolyphony = p[77];
    for (size_t i = 0; i < routes; ++i)
        d.routes.push_back({p[79 + 3 * i], p[80 + 3 * i], p[81 + 3 * i]});
    return d;
}

std::vector<uint8_t> makePatchMap(const std::vector<PatchDef>& patches,
                                  const std::array<int, 128>& programs) {
    // The table of 128 offsets takes 512 bytes, so the first patch starts at offset 512, stored as
    // the bytes 0, 2, 0, 0. `programs` gives an index into `patches` or -1.
    std::vector<uint8_t> out(128 * 4);
    std::vector<uint32_t> offsets;
    for (const PatchDef& p : patches) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        auto b = patchBytes(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    for (int i = 0; i < 128; ++i) {
        // A program without a patch of its own points to program 0's patch, so programs[0] has to
        // be set. parseSong makes sure of it before calling.
        int idx = programs[i] >= 0 ? programs[i] : programs[0];
        uint32_t off = offsets[static_cast<size_t>(idx)];
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(off >> (8 * k));
    }
    return out;
}

const PatchDef* Bank::find(const std::string& name) const {
    // The result points into `patches` and is valid as long as that vector is not changed. The
    // first match wins.
    for (const PatchDef& p : patches)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<Json> parseJsonText(const std::string& text, std::string& error) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Turn the byte position into a line number.
        size_t line =
            1 + std::count(text.begin(), text.begin() + std::min(e.byte, text.size()), '\n');
        std::string what = e.what();
        // Drops the library's own prefix in front of "syntax error", whose position is already
        // given as a line. Text without that phrase is kept whole.
        size_t cut = what.find("syntax error");
        error = "line " + std::to_string(line) +
                ": invalid JSON: " + (cut == std::string::npos ? what : what.substr(cut));
        return std::nullopt;
    }
}

std::optional<Bank> parseBank(const Json& doc, const std::string& where, Diagnostics& diag) {
    // The diagnostics may already hold errors from elsewhere, so only those added from here on
    // make this bank fail.
    size_t before = diag.errors.size();
    if (!doc.is_object()) {
        diag.error(where, "a bank is an object with \"patches\"");
        return std::nullopt;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "patches" && it.key() != "gm" && it.key() != "drums" &&
            it.key() != "comment" && it.key() != "description")
            diag.error(where + ": " + it.key(), "unknown bank field (patches, gm, drums)");
    Bank bank;
    // There are no fallbacks: a base has to be in the same bank or be the built-in default.
    PatchResolver res(diag, {});
    if (!doc.contains("patches")) {
        diag.error(where, "a bank needs \"patches\"");
        return std::nullopt;
    }
    res.add(doc["patches"], where + ": patches");
    // Done before "gm" and "drums", which look their names up among the resolved patches.
    for (size_t i = 0; i < res.size(); ++i)
        if (auto p = res.resolve(res.nameAt(i))) bank.patches.push_back(*p);
    auto known = [&](const std::string& n) { return bank.find(n) != nullptr; };
    if (doc.contains("gm")) {
        const Json& gm = doc["gm"];
        if (!gm.is_object()) {
            diag.error(where + ": gm", "expected an object of \"first-last\": patch name");
        } else {
            for (auto it = gm.begin(); it != gm.end(); ++it) {
                std::string at = where + ": gm." + it.key();
                int lo = -1, hi = -1;
                // "5" fills just the first number, so the range becomes 5..5. "0-7" fills both. A
                // key with no number leaves -1 and fails the next test, as does a reversed range
                // such as "7-0".
                if (sscanf(it.key().c_str(), "%d-%d", &lo, &hi) == 1) hi = lo;
                if (lo < 0 || hi > 127 || lo > hi) {
                    diag.error(at, "expected General MIDI programs like \"0\" or \"0-7\" (0..127)");
                    continue;
                }
                if (!it.value().is_string() || !known(it.value().get<std::string>())) {
                    diag.error(at, "unknown patch " + str(it.value()));
                    continue;
                }
                for (int p = lo; p <= hi; ++p) bank.gmPrograms[p] = it.value().get<std::string>();
            }
        }
    }
    if (doc.contains("drums")) {
        if (!doc["drums"].is_string() || !known(doc["drums"].get<std::string>()))
            diag.error(where + ": drums", "unknown patch " + str(doc["drums"]));
        else
            bank.drums = doc["drums"].get<std::string>();
    }
    if (diag.errors.size() != before) return std::nullopt;
    return bank;
}

bool readFileText(const std::string& path, std::string& out, std::string& error) {
    namespace fs = std::filesystem;
    constexpr uintmax_t kLargest = 64u << 20;
    std::error_code ec;
    // Directories, pipes and devices are turned away before opening, since opening or reading one
    // of those could block or go on without end. The overloads with an error code report through
    // `ec` instead of throwing.
    if (!fs::is_regular_file(path, ec)) {
        error = fs::exists(path, ec) ? "not a regular file" : "cannot open the file";
        return false;
    }
    uintmax_t size = fs::file_size(path, ec);
    // The error code is tested first because file_size returns the largest possible value when it
    // fails, which would otherwise be reported as a file that is too large.
    if (ec || size > kLargest) {
        error = ec ? "cannot read the file" : "larger than 64 MB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the file";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = "cannot read the file";
        return false;
    }
    // `out` is changed only when the whole read succeeded.
    out = ss.str();
    return true;
}

std::optional<Bank> loadBank(const std::string& path, Diagnostics& diag) {
    std::string text, why;
    if (!readFileText(path, text, why)) {
        diag.error(path, why);
        return std::nullopt;
    }
    auto doc = parseJsonText(text, why);
    if (!doc) {
        diag.error(path, why);
        return std::nullopt;
    }
    return parseBank(*doc, path, diag);
}

std::optional<ModuleData> parseSong(const Json& song, const std::string& songDir,
                                    Diagnostics& diag) {
    if (!song.is_object()) {
        diag.error("", "a song is a JSON object");
        return std::nullopt;
    }
    static const std::set<std::string> kTop = {
        "ticksPerQuarter", "headerValue", "tempo",    "timeSignature", "master",
        "banks",           "patches",     "channels", "overlap",       "title",
        "comment",         "description", "patterns"};
    for (auto it = song.begin(); it != song.end(); ++it)
        if (!kTop.count(it.key()))
            diag.error(it.key(),
                       "unknown song field (ticksPerQuarter, tempo, timeSignature, "
                       "master, banks, patches, patterns, channels, overlap, title)");
    ModuleData m;
    // Used when the song gives no resolution, and kept when the one it gives is out of range, so
    // that the remaining fields can still be checked.
    m.timeDivision = 96;
    if (song.contains("ticksPerQuarter"))
        if (auto n = readInt(song["ticksPerQuarter"], 1, kMaxTimeDivision, "ticksPerQuarter", diag))
            m.timeDivision = static_cast<uint32_t>(*n);
    if (song.contains("headerValue"))
        if (auto n = readInt(song["headerValue"], 0, 0xFFFFFFFFll, "headerValue", diag))
            m.headerValue = static_cast<uint32_t>(*n);
    // The order matters from here on: the map needs the resolution, readTempo fills it with the
    // signatures, and channel times need the finished map.
    TimeMap map(m.timeDivision);
    readTempo(song, map, m.tempos, diag);
    readMaster(song.contains("master") ? song["master"] : Json(), m.globalParams, "master", diag);

    std::vector<Bank> banks;
    if (song.contains("banks")) {
        const Json& b = song["banks"];
        if (!b.is_array()) {
            diag.error("banks", "expected a list of bank file paths");
        } else {
            for (size_t i = 0; i < b.size(); ++i) {
                std::string at = "banks[" + std::to_string(i) + "]";
                if (!b[i].is_string()) {
                    diag.error(at, "expected a file path");
                    continue;
                }
                std::string path = b[i].get<std::string>();
                // A relative path is taken from the song's directory rather than the current one:
                // "a.json" in a song from "songs" becomes "songs/a.json". A path that starts with
                // a slash is left alone.
                if (!path.empty() && path[0] != '/' && !songDir.empty())
                    path = songDir + "/" + path;
                if (auto bank = loadBank(path, diag)) banks.push_back(std::move(*bank));
            }
        }
    }
    // Taken only after the last bank is in, because growing the vector could move the banks and
    // leave the pointers dangling. A name found in two banks comes from the one listed first.
    std::vector<const Bank*> bankPtrs;
    for (auto& b : banks) bankPtrs.push_back(&b);
    PatchResolver patches(diag, bankPtrs);
    if (song.contains("patches")) patches.add(song["patches"], "patches");

    std::string overlap = "error";
    if (song.contains("overlap"))
        overlap = ChannelReader::readOverlap(song["overlap"], "overlap", diag);

    // Collected for all channels before any number is given out, because the numbers depend on
    // which patches the whole song uses.
    std::vector<ProgramRef> progRefs[kChannels];
    if (song.contains("channels")) {
        const Json& chans = song["channels"];
        if (!chans.is_array()) {
            diag.error("channels", "expected a list of channels");
        } else {
            const Json* patterns = song.contains("patterns") ? &song["patterns"] : nullptr;
            if (patterns) checkPatterns(*patterns, diag);
            ChannelReader reader(map, m.timeDivision, patterns, diag);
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
                auto ch = readInt(c["channel"], 1, 16, at + ".channel", diag);
                if (!ch) continue;
                ChannelEvents part;
                std::vector<ProgramRef> refs;
                reader.read(c, at, part, refs, overlap);
                ChannelEvents& dst = m.channels[*ch - 1];
                // Several entries for one channel are merged by time.
                auto mergeInto = [](auto& into, const auto& from) {
                    into.insert(into.end(), from.begin(), from.end());
                    stableByTick(into);
                };
                // At equal ticks the events of the earlier channel entry stay in front.
                mergeInto(dst.notes, part.notes);
                mergeInto(dst.bends, part.bends);
                for (int k = 0; k < 7; ++k) mergeInto(dst.controllers[k], part.controllers[k]);
                auto& pr = progRefs[*ch - 1];
                pr.insert(pr.end(), refs.begin(), refs.end());
                std::stable_sort(
                    pr.begin(), pr.end(),
                    [](const ProgramRef& a, const ProgramRef& b) { return a.tick < b.tick; });
            }
        }
    }

    // Program numbers: explicit ones first, then the song's patches in order,
    // then the bank patches the channels use, in order of first use.
    std::vector<PatchDef> defs;
    // Three lookups work together: defIndex gives a patch's place in defs by name, programs gives
    // that place by program number or -1, and primary gives the program number a channel writes to
    // select the patch.
    std::map<std::string, size_t> defIndex;
    std::array<int, 128> programs;
    programs.fill(-1);
    std::map<std::string, int> primary;
    // The song's own patches are all resolved, used or not, so mistakes in unused ones are
    // reported too.
    for (size_t i = 0; i < patches.size(); ++i) {
        auto p = patches.resolve(patches.nameAt(i));
        if (!p) continue;
        defIndex[p->name] = defs.size();
        defs.push_back(*p);
    }
    for (auto& d : defs)
        for (int prog : d.programs) {
            if (programs[prog] >= 0) {
                diag.error("patches", "program " + std::to_string(prog) + " is given to both \"" +
                                          defs[programs[prog]].name + "\" and \"" + d.name + "\"");
                continue;
            }
            programs[prog] = static_cast<int>(defIndex[d.name]);
            // A patch listed under several programs is selected by the first it obtained. With
            // "program": [5, 9], both numbers lead to it and the channels use 5.
            if (!primary.count(d.name)) primary[d.name] = prog;
        }
    // Gives a patch without a number the lowest free one: if 0 and 2 are taken, the next two
    // patches get 1 and 3. Returns false when all 128 are taken.
    auto assign = [&](size_t idx) {
        if (primary.count(defs[idx].name)) return true;
        for (int p = 0; p < 128; ++p)
            if (programs[p] < 0) {
                programs[p] = static_cast<int>(idx);
                primary[defs[idx].name] = p;
                return true;
            }
        return false;
    };
    for (size_t i = 0; i < defs.size(); ++i)
        if (!assign(i)) diag.error("patches", "more than 128 patches");
    for (int ch = 0; ch < kChannels; ++ch)
        for (auto& ref : progRefs[ch]) {
            if (ref.patch.empty()) continue;
            // A bank patch enters the module only when a channel uses it, and once however often
            // it is used. Program numbers it carries from its bank are not considered; it gets the
            // lowest free one.
            if (!defIndex.count(ref.patch)) {
                auto p = patches.resolve(ref.patch);
                if (!p) {
                    diag.error(ref.where, "unknown patch \"" + ref.patch + "\"");
                    continue;
                }
                defIndex[ref.patch] = defs.size();
                defs.push_back(*p);
                if (!assign(defs.size() - 1)) diag.error(ref.where, "more than 128 patches");
            }
        }
    // The explicit numbers may leave program 0 free, or there may be no patches at all.
    // makePatchMap needs an entry there for the programs nobody set.
    if (programs[0] < 0) {
        defs.push_back(PatchResolver::defaultPatch());
        defs.back().name = "(default)";
        programs[0] = static_cast<int>(defs.size() - 1);
    }
    // A second pass, now that each usable name has its number. A name without one already has an
    // error, so its change is simply left out.
    for (int ch = 0; ch < kChannels; ++ch)
        for (auto& ref : progRefs[ch]) {
            uint8_t value = ref.raw;
            if (!ref.patch.empty()) {
                if (!primary.count(ref.patch)) continue;
                value = static_cast<uint8_t>(primary[ref.patch]);
            }
            m.channels[ch].programs.push_back({ref.tick, value});
        }

    // Runs only while there are no errors and stops at the first channel it reports.
    for (int ch = 0; ch < kChannels && diag.errors.empty(); ++ch) {
        const ChannelEvents& c = m.channels[ch];
        bool other = !c.programs.empty() || !c.bends.empty();
        for (auto& k : c.controllers) other = other || !k.empty();
        if (c.notes.empty() && other)
            diag.error("channels", "channel " + std::to_string(ch + 1) +
                                       " has program, controller or bend events but no notes; a "
                                       "module stores none of them for a channel without notes");
    }
    // Past this point programs[0] and the other entries that are set are valid indexes into defs,
    // as makePatchMap requires.
    if (!diag.errors.empty()) return std::nullopt;
    m.patchMap = makePatchMap(defs, programs);
    return m;
}

std::optional<Json> exportSong(const ModuleData& m, std::string& error, const Bank* names) {
    Json song;
    song["ticksPerQuarter"] = m.timeDivision;
    if (m.headerValue) song["headerValue"] = m.headerValue;
    // A resolution of 0 would make the map divide by zero. Using 1 keeps the beat times
    // computable, while the song still states the real value.
    TimeMap map(m.timeDivision ? m.timeDivision : 1);
    for (auto& t : m.tempos) map.add(t.tick, t.timeSigNum, t.timeSigDen);
    // Bars only when every time signature, also one replaced at its own
    // tick, has whole ticks per beat: tempo times are read in order.
    bool bars = m.timeDivision > 0 && map.allFriendly();
    for (auto& t : m.tempos)
        bars = bars && t.timeSigNum > 0 && t.timeSigDen > 0 &&
               (uint64_t{m.timeDivision} * 4) % t.timeSigDen == 0;
    if (!m.tempos.empty()) song["tempo"] = exportTempo(m.tempos, map, bars);

    // The loop below indexes the named settings directly, so a shorter block has to be refused
    // first.
    if (m.globalParams.size() < kMasterParams) {
        error =
            "the GlobalParams block holds only " + std::to_string(m.globalParams.size()) + " bytes";
        return std::nullopt;
    }
    Json master = Json::object();
    auto mdef = defaultMasterBytes();
    // Only settings that differ from the defaults are written; readMaster starts from the same
    // defaults and restores the rest.
    for (int i = 0; i < kMasterParams; ++i)
        if (m.globalParams[i] != mdef[i])
            putNested(master, std::string(masterParams()[i].name),
                      formatParamValue(masterParams()[i], m.globalParams[i]));
    if (m.globalParams.size() > kMasterParams)
        master["extraBytes"] =
            std::vector<uint8_t>(m.globalParams.begin() + kMasterParams, m.globalParams.end());
    song["master"] = master;

    // Patches: one per distinct content; program 0's patch also stands for
    // every program the song does not name.
    std::vector<uint8_t> region = m.patchMap;
    region.insert(region.end(), m.trailing.begin(), m.trailing.end());
    // Programs that channels with notes select, plus 0. These must have a readable patch, while
    // the others may be passed over.
    std::array<bool, 128> used{};
    used[0] = true;
    for (auto& c : m.channels)
        if (!c.notes.empty())
            for (auto& p : c.programs) used[p.value & 0x7F] = true;
    // Entries are counted up to the first patch, as the writer lays them out.
    uint32_t entries = 128;
    for (uint32_t p = 0; p < entries && p * 4 + 4 <= region.size(); ++p)
        entries = std::min(entries, std::max<uint32_t>(readLe32(&region[p * 4]) / 4, p + 1));
    std::vector<PatchDef> defs;
    std::array<int, 128> progPatch;
    progPatch.fill(-1);
    for (int p = 0; p < 128; ++p) {
        // Past the table the bytes belong to patches, so they are read as an offset only if a
        // channel really selects that program.
        if (p >= static_cast<int>(entries) && !used[p]) continue;
        auto d = readPatch(region, p);
        if (!d) {
            if (used[p]) {
                error = "program " + std::to_string(p) + " has no readable patch";
                return std::nullopt;
            }
            continue;
        }
        int idx = -1;
        // Programs with equal contents share one definition, so `defs` holds no two equal patches
        // and at most one can match.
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
    std::set<std::string> taken;
    for (size_t i = 0; i < defs.size(); ++i) {
        PatchDef& d = defs[i];
        // The patch of program 0 lists only 0, since parsing fills unnamed programs with it
        // anyway. If 0, 1 and 2 share a patch and 3 has another, the song shows 0 for the first
        // and 3 for the second.
        for (int p = 0; p < 128; ++p)
            if (progPatch[p] == static_cast<int>(i) &&
                (p == 0 || progPatch[0] != static_cast<int>(i)))
                d.programs.push_back(p);
        if (d.programs.empty()) d.programs.push_back(0);
        std::string name;
        // A bank patch with the same contents lends its name, unless an earlier patch took it.
        // Otherwise the name comes from the first program number, with apostrophes added until it
        // is unique, because PatchResolver refuses a name used twice.
        if (names)
            for (const PatchDef& b : names->patches)
                if (b == d && !taken.count(b.name)) name = b.name;
        if (name.empty()) name = "program " + std::to_string(d.programs[0]);
        while (taken.count(name)) name += "'";
        taken.insert(name);
        d.name = name;
    }
    Json patchList = Json::array();
    for (auto& d : defs) patchList.push_back(exportPatch(d));
    song["patches"] = patchList;

    Json channels = Json::array();
    for (int ch = 0; ch < kChannels; ++ch) {
        const ChannelEvents& c = m.channels[ch];
        // A channel without notes is left out, with its other events; parseSong refuses such a
        // channel.
        if (c.notes.empty()) continue;
        Json out;
        out["channel"] = ch + 1;
        if (!c.programs.empty()) {
            Json progs = Json::array();
            for (auto& p : c.programs) {
                int idx = progPatch[p.value & 0x7F];
                // A name is written only if it leads back to the same number, which is the first
                // program in the patch's list. If 0 and 1 share a patch, a change to 1 is written
                // as the number 1, because the name would turn it into 0.
                if (p.value < 128 && idx >= 0 && defs[idx].programs[0] == p.value)
                    progs.push_back(Json::array({map.format(p.tick, bars), defs[idx].name}));
                else
                    progs.push_back(Json::array({map.format(p.tick, bars), p.value}));
            }
            out["programs"] = progs;
        }
        // The note list is used only if it loses nothing. The stream is paired into notes, written
        // again by mergeNotes and compared event by event; a difference as small as the order of
        // events on one tick sends it to "noteEvents" instead.
        auto spans = pairNotes(c.notes);
        std::vector<NoteEvent> rebuilt;
        if (spans) ChannelReader::mergeNotes(*spans, {}, rebuilt);
        auto same = [](const NoteEvent& a, const NoteEvent& b) {
            return a.tick == b.tick && a.key == b.key && a.velocity == b.velocity;
        };
        if (spans &&
            std::equal(rebuilt.begin(), rebuilt.end(), c.notes.begin(), c.notes.end(), same)) {
            Json notes = Json::array();
            for (auto& s : *spans)
                notes.push_back(Json::array({map.format(s.start, bars), keyName(s.key),
                                             map.beats(s.end - s.start), s.velocity}));
            out["notes"] = notes;
        } else {
            Json events = Json::array();
            for (auto& e : c.notes)
                events.push_back(Json::array({map.format(e.tick, bars), e.key, e.velocity}));
            out["noteEvents"] = events;
        }
        Json ctl = Json::object();
        for (int k = 0; k < 7; ++k) {
            if (c.controllers[k].empty()) continue;
            Json list = Json::array();
            for (auto& e : c.controllers[k])
                list.push_back(Json::array({map.format(e.tick, bars), rawOr(e.value, 0, 127, 0)}));
            ctl[std::to_string(k + 1)] = list;
        }
        if (!ctl.empty()) out["controllers"] = ctl;
        if (!c.bends.empty()) {
            Json list = Json::array();
            for (auto& b : c.bends) {
                // Joins the two 7-bit halves and takes off the 8192 that readBends adds: high 64
                // and low 0 give 8192 - 8192 = 0. If either byte is above 127 the halves would
                // overlap, so both are written as they are.
                if (b.low < 128 && b.high < 128)
                    list.push_back(
                        Json::array({map.format(b.tick, bars), (b.high << 7 | b.low) - 8192}));
                else
                    list.push_back(Json::array(
                        {map.format(b.tick, bars), Json{{"low", b.low}, {"high", b.high}}}));
            }
            out["bends"] = list;
        }
        channels.push_back(out);
    }
    song["channels"] = channels;
    return song;
}

}  // namespace viradaz::authoring
