// Bank files: a list of patches, the General MIDI program and drum maps and
// the pitch-bend controllers the MIDI importer uses.
#include <algorithm>
#include <cmath>

#include "authoring/json/read.h"
#include "authoring/patches/resolve.h"
#include "authoring/patches/values.h"

namespace viradaz::authoring {

extern const char* const kBuiltinBankJson;

namespace {

const FieldSet kBankFields("bank", {"patches", "categories", "gm", "drums", "drumMap", "pitchBend",
                                    "comment", "description"});
const FieldSet kCategoryFields("category",
                               {"name", "description", "key", "range", "phrase", "comment"});
const FieldSet kPhraseFields("phrase", {"bpm", "notes"});
const FieldSet kDrumFields("drum map", {"patch", "key", "seconds"});
const FieldSet kBendFields("pitch bend", {"up", "down", "semitones"});

// "35" or "35-40": a range of General MIDI numbers 0..127.
bool readRange(const std::string& key, int& lo, int& hi) {
    size_t dash = key.find('-');
    std::string a = key.substr(0, dash), b = dash == std::string::npos ? a : key.substr(dash + 1);
    auto number = [](const std::string& s, int& out) {
        if (s.empty() || s.size() > 3) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        out = std::stoi(s);
        return true;
    };
    return number(a, lo) && number(b, hi) && lo <= hi && hi <= 127;
}

void readGm(const Json& gm, const std::string& where, Bank& bank, Diagnostics& diag) {
    if (!gm.is_object()) {
        diag.error(where, "expected an object of \"first-last\": patch name");
        return;
    }
    for (auto it = gm.begin(); it != gm.end(); ++it) {
        std::string at = where + "." + it.key();
        int lo = 0, hi = 0;
        if (!readRange(it.key(), lo, hi)) {
            diag.error(at, "expected General MIDI programs like \"0\" or \"0-7\" (0..127)");
            continue;
        }
        if (!it.value().is_string() || !bank.find(it.value().get<std::string>())) {
            diag.error(at, "unknown patch " + brief(it.value()));
            continue;
        }
        for (int p = lo; p <= hi; ++p) bank.gmPrograms[p] = it.value().get<std::string>();
    }
}

void readDrumMap(const Json& map, const std::string& where, Bank& bank, Diagnostics& diag) {
    if (!map.is_object()) {
        diag.error(where,
                   "expected an object of \"first-last\": {\"patch\", \"key\", \"seconds\"}");
        return;
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        std::string at = where + "." + it.key();
        int lo = 0, hi = 0;
        if (!readRange(it.key(), lo, hi)) {
            diag.error(at, "expected General MIDI drum keys like \"36\" or \"41-50\" (0..127)");
            continue;
        }
        const Json& v = it.value();
        const Json *patch = nullptr, *key = nullptr, *seconds = nullptr;
        if (v.is_string()) {
            patch = &v;
        } else if (v.is_array() && v.size() == 2) {
            patch = &v[0], key = &v[1];
        } else if (v.is_object()) {
            if (!kDrumFields.check(v, at, diag)) continue;
            if (v.contains("patch")) patch = &v["patch"];
            if (v.contains("key")) key = &v["key"];
            if (v.contains("seconds")) seconds = &v["seconds"];
        }
        if (!patch) {
            diag.error(at,
                       "expected a patch name, [patch, key] or {\"patch\", \"key\", \"seconds\"}");
            continue;
        }
        if (!patch->is_string() || !bank.find(patch->get<std::string>())) {
            diag.error(at + ".patch", "unknown patch " + brief(*patch));
            continue;
        }
        std::optional<int> played;
        if (key) {
            if (key->is_string()) {
                played = parseKeyName(key->get<std::string>());
                if (!played) diag.error(at + ".key", "unknown key name " + brief(*key));
            } else if (auto n = readInt(*key, 0, 127, at + ".key", diag)) {
                played = static_cast<int>(*n);
            }
            if (!played) continue;
        }
        double length = 0;
        if (seconds) {
            if (!seconds->is_number() || !(seconds->get<double>() > 0) ||
                !(seconds->get<double>() <= 60)) {
                diag.error(at + ".seconds", "expected seconds above 0, at most 60");
                continue;
            }
            length = seconds->get<double>();
        }
        const std::string& name = patch->get<std::string>();
        if (std::find(bank.drumPatches.begin(), bank.drumPatches.end(), name) ==
            bank.drumPatches.end())
            bank.drumPatches.push_back(name);
        for (int k = lo; k <= hi; ++k)
            bank.drumMap[k] = DrumMapping{patch->get<std::string>(),
                                          static_cast<uint8_t>(played.value_or(k)), length};
    }
}

void readPitchBend(const Json& v, const std::string& where, Bank& bank, Diagnostics& diag) {
    if (!v.is_object()) {
        diag.error(where, "expected {\"up\", \"down\", \"semitones\"}");
        return;
    }
    if (!kBendFields.check(v, where, diag)) return;
    if (!v.contains("up") || !v.contains("down")) {
        diag.error(where, "needs the controllers \"up\" and \"down\"");
        return;
    }
    // Controllers 6 and 7 do not return to 0 at a program change (6 also
    // moves the master high-cut), so they cannot stand for "no bend".
    auto up = readInt(v["up"], 1, 5, where + ".up", diag);
    auto down = readInt(v["down"], 1, 5, where + ".down", diag);
    if (!up || !down) return;
    if (*up == *down) {
        diag.error(where, "\"up\" and \"down\" must be two controllers");
        return;
    }
    PitchBendControllers bend;
    bend.up = static_cast<uint8_t>(*up);
    bend.down = static_cast<uint8_t>(*down);
    if (v.contains("semitones")) {
        const Json& s = v["semitones"];
        if (!s.is_number() || !(s.get<double>() > 0) || !(s.get<double>() <= 24)) {
            diag.error(where + ".semitones", "expected semitones above 0, at most 24");
            return;
        }
        bend.semitones = s.get<double>();
    }
    bank.pitchBend = bend;
}

// A phrase note: [beat, key, beats] or [beat, key, beats, velocity].
std::optional<PhraseNote> readPhraseNote(const Json& v, const std::string& where,
                                         Diagnostics& diag) {
    if (!v.is_array() || v.size() < 3 || v.size() > 4) {
        diag.error(where, "expected [beat, key, beats] or [beat, key, beats, velocity]");
        return std::nullopt;
    }
    auto beats = [&](const Json& x, bool zero, const std::string& at) -> std::optional<double> {
        if (!x.is_number() || !(x.get<double>() >= 0) || !(x.get<double>() <= 64) ||
            (!zero && !(x.get<double>() > 0))) {
            diag.error(at, zero ? "expected beats from the start, 0..64"
                                : "expected a length in beats, above 0, at most 64");
            return std::nullopt;
        }
        return x.get<double>();
    };
    PhraseNote n;
    auto beat = beats(v[0], true, where + "[0]");
    auto key = readKeyValue(v[1], where + "[1]", diag);
    auto length = beats(v[2], false, where + "[2]");
    std::optional<int64_t> velocity = 100;
    if (v.size() == 4) velocity = readInt(v[3], 1, 127, where + "[3]", diag);
    if (!beat || !key || !length || !velocity) return std::nullopt;
    n.beat = *beat;
    n.key = *key;
    n.beats = *length;
    n.velocity = static_cast<uint8_t>(*velocity);
    return n;
}

void readCategories(const Json& list, const std::string& where, Bank& bank, Diagnostics& diag) {
    if (!list.is_array()) {
        diag.error(where, "expected a list of categories");
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const Json& c = list[i];
        if (!c.is_object()) {
            diag.error(at, "expected a category object");
            continue;
        }
        if (!kCategoryFields.check(c, at, diag)) continue;
        Category cat;
        if (!c.contains("name") || !c["name"].is_string() || c["name"].get<std::string>().empty()) {
            diag.error(at + ".name", "every category needs a name");
            continue;
        }
        cat.name = c["name"].get<std::string>();
        if (bank.category(cat.name)) {
            diag.error(at + ".name", "category \"" + cat.name + "\" is listed twice");
            continue;
        }
        if (c.contains("description")) {
            if (!c["description"].is_string())
                diag.error(at + ".description", "expected a text");
            else
                cat.description = c["description"].get<std::string>();
        }
        if (c.contains("key"))
            if (auto k = readKeyValue(c["key"], at + ".key", diag)) cat.key = *k;
        if (c.contains("range")) {
            const Json& r = c["range"];
            if (!r.is_array() || r.size() != 2) {
                diag.error(at + ".range", "expected [lowest key, highest key]");
            } else {
                auto lo = readKeyValue(r[0], at + ".range[0]", diag);
                auto hi = readKeyValue(r[1], at + ".range[1]", diag);
                if (lo && hi && *lo > *hi)
                    diag.error(at + ".range", "the lowest key is above the highest");
                else if (lo && hi)
                    cat.range = std::make_pair(*lo, *hi);
            }
        }
        if (c.contains("phrase")) {
            const Json& ph = c["phrase"];
            const std::string pat = at + ".phrase";
            if (!ph.is_object()) {
                diag.error(pat, "expected {\"bpm\", \"notes\"}");
            } else if (kPhraseFields.check(ph, pat, diag)) {
                if (ph.contains("bpm")) {
                    const Json& b = ph["bpm"];
                    if (!b.is_number() || !(b.get<double>() >= 20) || !(b.get<double>() <= 400))
                        diag.error(pat + ".bpm", "expected beats per minute, 20..400");
                    else
                        cat.bpm = b.get<double>();
                }
                const Json* notes = ph.contains("notes") ? &ph["notes"] : nullptr;
                if (!notes || !notes->is_array() || notes->empty())
                    diag.error(pat + ".notes", "expected a list of notes [beat, key, beats]");
                for (size_t k = 0; notes && notes->is_array() && k < notes->size(); ++k)
                    if (auto n = readPhraseNote((*notes)[k],
                                                pat + ".notes[" + std::to_string(k) + "]", diag))
                        cat.phrase.push_back(*n);
            }
        }
        bank.categories.push_back(std::move(cat));
    }
}

// A bank's patches name one of its categories, and a patch's own key keeps
// its category's phrase within the keys 0..127.
void checkCategories(const Bank& bank, const PatchResolver& res, Diagnostics& diag) {
    for (size_t i = 0; i < res.size(); ++i) {
        const PatchDef* p = bank.find(res.nameAt(i));
        if (!p || p->category.empty()) continue;
        const Category* c = bank.category(p->category);
        if (!c) {
            std::string known;
            for (const Category& k : bank.categories) known += (known.empty() ? "" : ", ") + k.name;
            diag.error(
                res.whereAt(i) + ".category",
                "unknown category \"" + p->category + "\"" +
                    (known.empty() ? " (the bank lists no categories)" : " (" + known + ")"));
            continue;
        }
        if (!p->demoKey) continue;
        const int shift = int{*p->demoKey} - int{c->key};
        for (const PhraseNote& n : c->phrase)
            if (int{n.key} + shift < 0 || int{n.key} + shift > 127) {
                diag.error(res.whereAt(i) + ".demoKey",
                           "moves the phrase of \"" + c->name + "\" beyond the keys C-1..G9");
                break;
            }
    }
}

// A location in the bank: "bank.json: gm.0-7", or "gm.0-7" for a bank whose
// name the caller adds.
std::string at(const std::string& where, const char* field) {
    return where.empty() ? field : where + ": " + field;
}

std::optional<Bank> parseBankDoc(const Json& doc, const std::string& where, Diagnostics& diag) {
    size_t before = diag.errors.size();
    if (!doc.is_object()) {
        diag.error(where, "a bank is an object with \"patches\"");
        return std::nullopt;
    }
    kBankFields.check(doc, where, diag, ": ");
    if (!doc.contains("patches")) {
        diag.error(where, "a bank needs \"patches\"");
        return std::nullopt;
    }
    Bank bank;
    if (doc.contains("categories"))
        readCategories(doc["categories"], at(where, "categories"), bank, diag);
    PatchResolver res(diag, {});
    res.add(doc["patches"], at(where, "patches"));
    for (size_t i = 0; i < res.size(); ++i)
        if (auto p = res.resolve(res.nameAt(i))) bank.patches.push_back(*p);
    checkCategories(bank, res, diag);
    if (doc.contains("gm")) readGm(doc["gm"], at(where, "gm"), bank, diag);
    if (doc.contains("drumMap")) readDrumMap(doc["drumMap"], at(where, "drumMap"), bank, diag);
    if (doc.contains("pitchBend"))
        readPitchBend(doc["pitchBend"], at(where, "pitchBend"), bank, diag);
    if (doc.contains("drums")) {
        if (!doc["drums"].is_string() || !bank.find(doc["drums"].get<std::string>()))
            diag.error(at(where, "drums"), "unknown patch " + brief(doc["drums"]));
        else
            bank.drums = doc["drums"].get<std::string>();
    }
    if (diag.errors.size() != before) return std::nullopt;
    return bank;
}

}  // namespace

std::optional<Bank> parseBank(const std::string& text, const std::string& where,
                              Diagnostics& diag) {
    std::string why;
    auto doc = parseJsonText(text, why);
    if (!doc) {
        diag.error(where, why);
        return std::nullopt;
    }
    JsonRelease release(*doc);
    return parseBankDoc(*doc, where, diag);
}

std::optional<Bank> loadBank(const std::string& path, Diagnostics& diag) {
    std::string text, why;
    if (!readFileText(path, text, why)) {
        diag.error(path, why);
        return std::nullopt;
    }
    return parseBank(text, path, diag);
}

std::optional<Bank> builtinBank(Diagnostics& diag) {
    return parseBank(kBuiltinBankJson, "built-in bank", diag);
}

}  // namespace viradaz::authoring
