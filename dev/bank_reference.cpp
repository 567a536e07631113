// Writes the reference of a patch bank in Markdown: its patches, what they
// answer, the General MIDI programs and drum keys they play. The build runs
// it on examples/bank.json to make docs/bank.md, so the page cannot drift
// from the bank.
//
// Usage: bank_reference BANK.json OUT.md
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"

using namespace viradaz;
using namespace viradaz::authoring;

namespace {

constexpr uint8_t kModWheel = 1;
constexpr uint8_t kVolume = 7;

const char* const kGmFamilies[16] = {"pianos",        "chromatic percussion",
                                     "organs",        "guitars",
                                     "basses",        "strings",
                                     "ensembles",     "brass",
                                     "reeds",         "pipes",
                                     "synth leads",   "synth pads",
                                     "synth effects", "ethnic",
                                     "percussive",    "sound effects"};

const std::map<int, const char*> kGmDrums = {{35, "acoustic bass drum"},
                                             {36, "bass drum"},
                                             {37, "side stick"},
                                             {38, "acoustic snare"},
                                             {39, "hand clap"},
                                             {40, "electric snare"},
                                             {41, "low floor tom"},
                                             {42, "closed hi-hat"},
                                             {43, "high floor tom"},
                                             {44, "pedal hi-hat"},
                                             {45, "low tom"},
                                             {46, "open hi-hat"},
                                             {47, "low-mid tom"},
                                             {48, "high-mid tom"},
                                             {49, "crash cymbal"},
                                             {50, "high tom"},
                                             {51, "ride cymbal"},
                                             {52, "china cymbal"},
                                             {53, "ride bell"},
                                             {54, "tambourine"},
                                             {55, "splash cymbal"},
                                             {56, "cowbell"},
                                             {57, "crash cymbal 2"},
                                             {58, "vibraslap"},
                                             {59, "ride cymbal 2"},
                                             {60, "high bongo"},
                                             {61, "low bongo"},
                                             {62, "mute high conga"},
                                             {63, "open high conga"},
                                             {64, "low conga"},
                                             {65, "high timbale"},
                                             {66, "low timbale"},
                                             {67, "high agogo"},
                                             {68, "low agogo"},
                                             {69, "cabasa"},
                                             {70, "maracas"},
                                             {71, "short whistle"},
                                             {72, "long whistle"},
                                             {73, "short guiro"},
                                             {74, "long guiro"},
                                             {75, "claves"},
                                             {76, "high wood block"},
                                             {77, "low wood block"},
                                             {78, "mute cuica"},
                                             {79, "open cuica"},
                                             {80, "mute triangle"},
                                             {81, "open triangle"}};

std::string escape(std::string s) {
    std::string out;
    for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

bool routes(const PatchDef& p, uint8_t source, uint32_t destination) {
    for (const auto& r : p.routes)
        if (r[kRouteSource] == source && r[kRouteDestination] == destination) return true;
    return false;
}

// The controllers a patch answers, read from its routes.
std::string answers(const Bank& bank, const PatchDef& p) {
    std::string out;
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (routes(p, kModWheel, kLfo2 + kLfoParams - 1)) add("mod wheel (1): vibrato");
    if (bank.bendsPitch(p))
        add("pitch bend (" + std::to_string(bank.pitchBend->up) + " up, " +
            std::to_string(bank.pitchBend->down) + " down)");
    if (routes(p, kVolume, kEnv1 + kEnvelopeParams - 1)) add("volume (7)");
    return out.empty() ? "-" : out;
}

std::string range(int lo, int hi) {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

std::string seconds(double s) {
    std::ostringstream os;
    os << s << " s";
    return os.str();
}

// The categories, in the bank's order, with what each holds.
void writeCategories(std::ostream& md, const Bank& bank) {
    if (!bank.categories.empty()) {
        md << "## Categories\n\n"
              "Each category has a key that one audition note plays, the keys its patches are "
              "voiced for and a short phrase typical of it, which a preset browser plays on one "
              "click (a patch with a key of its own, like a snare, plays the phrase from that "
              "key). `ktz synth` (its `[` `]` and `-` `=` keys, Enter for the phrase) and the LV2 "
              "plugin (its patch ports and presets, labelled like \"bass: Sub Bass\") list the "
              "patches so, category by category in this order.\n\n"
              "Within a category the patches are matched in loudness, and the melodic ones keep "
              "fold-back inaudible up to the top key they are voiced for: `dev/bank_check.py` "
              "measures both (a note at velocity 100 within 2 dB of the category's median), "
              "says how, and lists the patches from before the categories that fall outside.\n\n"
              "| category | patches | audition key | voiced for | phrase | what it holds |\n"
              "|---|---|---|---|---|---|\n";
        for (const Category& c : bank.categories) {
            size_t count = std::count_if(bank.patches.begin(), bank.patches.end(),
                                         [&](const PatchDef& p) { return p.category == c.name; });
            md << "| " << escape(c.name) << " | " << count << " | " << keyName(c.key) << " | "
               << (c.range ? keyName(c.range->first) + " to " + keyName(c.range->second)
                           : std::string("its own keys"))
               << " | " << c.phrase.size() << (c.phrase.size() == 1 ? " note" : " notes") << " at "
               << c.bpm << " BPM | " << escape(c.description) << " |\n";
        }
        md << "\n";
    }
}

// The patches by category, in the bank's order of categories; patches of no
// category last; then the pitch bend.
void writePatches(std::ostream& md, const Bank& bank) {
    std::vector<std::string> sections;
    for (const Category& c : bank.categories) sections.push_back(c.name);
    bool uncategorised = false;
    for (const PatchDef& p : bank.patches) uncategorised |= !bank.category(p.category);
    if (uncategorised) sections.push_back("");
    md << "## Patches\n\n";
    for (const std::string& section : sections) {
        const Category* c = bank.category(section);
        if (!bank.categories.empty()) md << "### " << (c ? escape(c->name) : "Other") << "\n\n";
        md << "| patch | voices | answers | keys | tags | what it is "
              "|\n|---|---|---|---|---|---|\n";
        for (const PatchDef& p : bank.patches) {
            if (c ? p.category != c->name : bank.category(p.category) != nullptr) continue;
            std::string tags;
            for (const std::string& t : p.tags) tags += (tags.empty() ? "" : ", ") + t;
            std::string keys = p.keys.empty() ? "any" : p.keys;
            if (p.demoKey && p.keys.empty()) keys = "plays at " + keyName(*p.demoKey);
            md << "| " << escape(p.name) << " | " << int(p.maxPolyphony) << " | "
               << escape(answers(bank, p)) << " | " << escape(keys) << " | "
               << escape(tags.empty() ? "-" : tags) << " | " << escape(p.description) << " |\n";
        }
        md << "\n";
    }
    if (bank.pitchBend)
        md << "Pitch bend: controller " << int(bank.pitchBend->up) << " bends up and "
           << int(bank.pitchBend->down) << " down; 64 is " << bank.pitchBend->semitones
           << " semitones, 0 none (a program change sets both to 0). Vibrato: the mod wheel "
              "opens `lfo2` to half its value and swings each oscillator's detune around the "
              "note by up to 25 cents.\n";
}

// The patch of each General MIDI program, alike programs of a family in one row.
void writeGmPrograms(std::ostream& md, const Bank& bank) {
    md << "\n## General MIDI programs\n\n| programs | family | patch |\n|---|---|---|\n";
    for (int lo = 0; lo < 128;) {
        int hi = lo;
        while (hi + 1 < 128 && bank.gmPrograms[hi + 1] == bank.gmPrograms[lo] && (hi + 1) % 8 != 0)
            ++hi;
        md << "| " << range(lo, hi) << " | " << kGmFamilies[lo / 8] << " | "
           << escape(bank.gmPrograms[lo].empty() ? "(program 0's patch)" : bank.gmPrograms[lo])
           << " |\n";
        lo = hi + 1;
    }
}

// The drum patches channel 10 is split into, and the keys each plays.
void writeDrums(std::ostream& md, const Bank& bank) {
    md << "\n## General MIDI drums (channel 10)\n\n";
    if (bank.drumPatches.empty()) {
        md << "Channel 10 plays \"" << escape(bank.drums) << "\" at the file's keys.\n";
    } else {
        md << "`ktz import-midi` splits channel 10 by instrument: each patch below plays on a "
              "channel of its own (channel 10 and the next free ones, in this order), at the "
              "key given, each hit lasting as long as given and no longer than the next hit "
              "of its key. Without enough free channels the instruments left over share one "
              "channel with \""
           << escape(bank.drums) << "\" at the file's keys.\n\n";
        for (const std::string& patch : bank.drumPatches) {
            md << "### " << escape(patch) << "\n\n";
            if (const PatchDef* p = bank.find(patch); p && !p->keys.empty())
                md << "Keys: " << escape(p->keys) << ".\n\n";
            md << "| General MIDI key | instrument | played at | lasts |\n|---|---|---|---|\n";
            for (int lo = 0; lo < 128;) {
                const auto& m = bank.drumMap[lo];
                if (!m || m->patch != patch) {
                    ++lo;
                    continue;
                }
                // Keys that play as themselves with one length form a row.
                int hi = lo;
                bool asItself = m->key == lo;
                while (asItself && hi + 1 < 128 && !kGmDrums.count(hi + 1) && !kGmDrums.count(lo) &&
                       bank.drumMap[hi + 1] && bank.drumMap[hi + 1]->patch == patch &&
                       bank.drumMap[hi + 1]->key == hi + 1 &&
                       bank.drumMap[hi + 1]->seconds == m->seconds)
                    ++hi;
                auto name = kGmDrums.find(lo);
                md << "| " << range(lo, hi) << " | "
                   << (name != kGmDrums.end() ? name->second : "-") << " | "
                   << (asItself && hi > lo ? std::string("the same keys")
                                           : keyName(m->key) + " (" + std::to_string(m->key) + ")")
                   << " | " << (m->seconds > 0 ? seconds(m->seconds) : "as in the file") << " |\n";
                lo = hi + 1;
            }
            md << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BANK.json OUT.md\n", argv[0]);
        return 2;
    }
    Diagnostics diag;
    auto bank = loadBank(argv[1], diag);
    if (!bank) {
        for (auto& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }
    std::ostringstream md;
    md << "# The bundled patch bank\n\n"
          "Generated from `examples/bank.json` by the build (`bank_reference`); edit the bank, "
          "not this page. A song uses these patches with `\"banks\": [\"bank.json\"]` "
          "(docs/song-format.md); `ktz import-midi` plays MIDI files with them.\n\n"
          "Melodic patches are transposed up an octave, so that a key sounds at its written "
          "pitch (C4 = 261.63 Hz). Every patch takes its level from controller 7 "
          "(`env1.amplitude` is 0 and the route `[\"controller7\", \"env1.amplitude\", 65]` "
          "raises it to 128 at the controller's 127, where a program change leaves it).\n\n";

    writeCategories(md, *bank);
    writePatches(md, *bank);
    writeGmPrograms(md, *bank);
    writeDrums(md, *bank);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << md.str();
    if (!out.flush()) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
