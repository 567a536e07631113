#include "authoring/patches/resolve.h"

#include <algorithm>
#include <cctype>

#include "authoring/patches/values.h"

namespace viradaz::authoring {

namespace {

// Fields of a patch object that are not parameters.
const FieldSet kPatchFields("patch", {"name", "base", "program", "maxPolyphony", "routes", "keys",
                                      "description", "comment", "category", "tags", "demoKey"});
const FieldSet kRouteFields("route", {"from", "to", "amount"});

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

std::string textField(const Json& p, const char* field) {
    return p.contains(field) && p[field].is_string() ? p[field].get<std::string>() : std::string();
}

}  // namespace

PatchDef defaultPatch() {
    PatchDef d;
    d.name = "default";
    d.bytes = defaultPatchBytes();
    return d;
}

void PatchResolver::add(const Json& patches, const std::string& where) {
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
        if (!p.contains("name") || !p["name"].is_string() || p["name"].get<std::string>().empty()) {
            diag_.error(at + ".name", "every patch needs a name");
            continue;
        }
        std::string name = p["name"].get<std::string>();
        if (index_.count(name)) {
            diag_.error(at + ".name", "patch \"" + name + "\" is defined twice");
            continue;
        }
        // A patch of the song hides the bank patch of the same name, unless
        // it takes that patch as its base (then it is meant as its variant).
        bool selfBase = p.contains("base") && p["base"] == name;
        if (fromBanks(name) && !selfBase)
            diag_.warn(at + ".name", "patch \"" + name +
                                         "\" replaces the bank patch of that name (give it "
                                         "\"base\": \"" +
                                         name + "\" to start from the bank's)");
        index_[name] = entries_.size();
        entries_.push_back({name, &p, at, false, false, std::nullopt});
    }
}

const PatchDef* PatchResolver::fromBanks(const std::string& name) const {
    for (const Bank* b : banks_)
        if (const PatchDef* p = b->find(name)) return p;
    return nullptr;
}

bool PatchResolver::known(const std::string& name) const {
    return acceptUnknown_ || index_.count(name) || fromBanks(name) || name == "default";
}

namespace {

// Edits (insertions, deletions, substitutions) from `a` to `b`, letters of
// either case taken as alike.
size_t editDistance(const std::string& a, const std::string& b) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// What a patch object says of the patch beside its sound: its description,
// the keys it is voiced for, its category, tags and demo key.
void readPatchNotes(const Json& p, const std::string& where, PatchDef& patch, Diagnostics& diag) {
    if (p.contains("description")) patch.description = textField(p, "description");
    if (p.contains("keys")) {
        if (!p["keys"].is_string())
            diag.error(where + ".keys", "expected a text naming the keys the patch is voiced for");
        patch.keys = textField(p, "keys");
    }
    if (p.contains("category")) {
        if (!p["category"].is_string() || p["category"].get<std::string>().empty())
            diag.error(where + ".category", "expected the name of a category");
        patch.category = textField(p, "category");
    }
    if (p.contains("tags")) {
        const Json& tags = p["tags"];
        patch.tags.clear();
        if (!tags.is_array()) diag.error(where + ".tags", "expected a list of words");
        for (size_t i = 0; tags.is_array() && i < tags.size(); ++i) {
            if (!tags[i].is_string() || tags[i].get<std::string>().empty())
                diag.error(where + ".tags[" + std::to_string(i) + "]", "expected a word");
            else
                patch.tags.push_back(tags[i].get<std::string>());
        }
    }
    if (p.contains("demoKey")) patch.demoKey = readKeyValue(p["demoKey"], where + ".demoKey", diag);
}

// The General MIDI programs a patch answers: one number or a list of them.
void readPrograms(const Json& p, const std::string& where, PatchDef& patch, Diagnostics& diag) {
    if (!p.contains("program")) return;
    const Json& pr = p["program"];
    if (pr.is_array()) {
        for (size_t i = 0; i < pr.size(); ++i)
            if (auto n =
                    readInt(pr[i], 0, 127, where + ".program[" + std::to_string(i) + "]", diag))
                patch.programs.push_back(static_cast<int>(*n));
        if (pr.empty()) diag.error(where + ".program", "empty list of programs");
    } else if (auto n = readInt(pr, 0, 127, where + ".program", diag)) {
        patch.programs.push_back(static_cast<int>(*n));
    }
}

}  // namespace

std::string PatchResolver::unknownMessage(const std::string& name) const {
    std::string message = "unknown patch \"" + name + "\"";
    // Names longer than this are not weighed: no one misspells a paragraph.
    constexpr size_t kLongest = 64;
    if (name.size() > kLongest) return message;
    // More edits than this are no slip; a name of one or two letters is only
    // taken for another of other case.
    const size_t slips = name.size() < 3 ? 0 : 1 + name.size() / 5;
    std::string best;
    size_t bestDistance = slips + 1;
    auto weigh = [&](const std::string& candidate) {
        const size_t apart = candidate.size() > name.size() ? candidate.size() - name.size()
                                                            : name.size() - candidate.size();
        if (apart > slips) return;
        const size_t d = editDistance(name, candidate);
        if (d < bestDistance) best = candidate, bestDistance = d;
    };
    for (const Entry& e : entries_) weigh(e.name);
    for (const Bank* b : banks_)
        for (const PatchDef& p : b->patches) weigh(p.name);
    weigh("default");
    if (!best.empty()) message += " (did you mean \"" + best + "\"?)";
    return message;
}

std::optional<PatchDef> PatchResolver::resolve(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) {
        if (const PatchDef* p = fromBanks(name)) return *p;
        if (name == "default") return defaultPatch();
        return std::nullopt;
    }
    Entry& e = entries_[it->second];
    if (e.done) return e.result;
    if (e.busy) {
        diag_.error(e.where + ".base", "patch \"" + name + "\" is its own base");
        return std::nullopt;
    }
    e.busy = true;
    e.result = build(e);
    e.busy = false;
    e.done = true;
    return e.result;
}

std::optional<PatchDef> PatchResolver::build(Entry& e) {
    const Json& p = *e.json;
    size_t errorsBefore = diag_.errors.size();
    PatchDef patch = defaultPatch();
    if (p.contains("base")) {
        const Json& b = p["base"];
        if (!b.is_string()) {
            diag_.error(e.where + ".base", "expected a patch name");
            return std::nullopt;
        }
        std::string baseName = b.get<std::string>();
        // "base" naming the patch itself starts from the bank patch it hides.
        const PatchDef* bankBase = baseName == e.name ? fromBanks(baseName) : nullptr;
        std::optional<PatchDef> base =
            bankBase ? std::optional<PatchDef>(*bankBase) : resolve(baseName);
        if (!base) {
            if (!known(baseName)) diag_.error(e.where + ".base", unknownMessage(baseName));
            return std::nullopt;
        }
        patch = *base;
    }
    patch.name = e.name;
    patch.programs.clear();
    readPatchNotes(p, e.where, patch, diag_);
    readPrograms(p, e.where, patch, diag_);
    if (p.contains("maxPolyphony")) {
        if (auto n = readRawOr(p["maxPolyphony"], 1, 16, 0, e.where + ".maxPolyphony", diag_))
            patch.maxPolyphony = *n;
    }
    auto leaf = [&](const std::string& name, const Json& v, const std::string& at) {
        readNamedParam(patchParams(), "parameter", name, v, at, patch.bytes, diag_);
    };
    forEachParameter(p, e.where, leaf, &kPatchFields);
    if (p.contains("routes")) {
        patch.routes.clear();
        const Json& routes = p["routes"];
        if (!routes.is_array()) {
            diag_.error(e.where + ".routes", "expected a list of routes");
        } else {
            if (routes.size() > 255)
                diag_.error(e.where + ".routes", "a patch holds at most 255 routes");
            for (size_t i = 0; i < routes.size(); ++i) {
                std::string at = e.where + ".routes[" + std::to_string(i) + "]";
                if (auto r = readRoute(routes[i], at)) patch.routes.push_back(*r);
            }
        }
    }
    if (diag_.errors.size() != errorsBefore) return std::nullopt;
    const uint32_t amplitude = kEnv1 + kEnvelopeParams - 1;
    if (patch.bytes[amplitude] == 0 &&
        std::none_of(patch.routes.begin(), patch.routes.end(),
                     [&](const auto& r) { return r[kRouteDestination] == amplitude; }))
        diag_.warn(e.where,
                   "patch \"" + e.name +
                       "\" is silent: env1.amplitude is 0 and no route raises it (the bank's "
                       "patches take their level from [\"controller7\", "
                       "\"env1.amplitude\", 65]; keep that route when giving routes)");
    return patch;
}

std::optional<std::array<uint8_t, kRouteBytes>> PatchResolver::readRoute(const Json& r,
                                                                         const std::string& at) {
    const Json *from = nullptr, *to = nullptr, *amount = nullptr;
    if (r.is_array() && r.size() == 3) {
        from = &r[0], to = &r[1], amount = &r[2];
    } else if (r.is_object()) {
        if (!kRouteFields.check(r, at, diag_)) return std::nullopt;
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
    if (!s || !d || !a) return std::nullopt;
    std::array<uint8_t, kRouteBytes> route{};
    route[kRouteSource] = *s;
    route[kRouteAmount] = static_cast<uint8_t>(*a + 64);
    route[kRouteDestination] = *d;
    return route;
}

}  // namespace viradaz::authoring
