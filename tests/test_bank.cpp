// Banks as preset collections: categories with their audition key, range and
// phrase, the patches' category, tags and own key, the demo a preset browser
// plays, and the bundled bank's presets. How each bundled patch sounds (level,
// clipping, fold-back) is measured by dev/bank_check.py, which ctest runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "authoring/patches/demo.h"
#include "authoring/patches/resolve.h"
#include "authoring/song/song_format.h"

using namespace viradaz;
using namespace viradaz::authoring;

namespace {

std::vector<std::string> bankErrors(const std::string& text) {
    Diagnostics diag;
    auto bank = parseBank(text, "bank", diag);
    EXPECT_EQ(bank.has_value(), diag.errors.empty());
    return diag.errors;
}

const char* const kTwoCategories = R"({
  "categories": [
    {"name": "bass", "description": "low lines", "key": "C2", "range": ["C1", "C3"],
     "phrase": {"bpm": 90, "notes": [[0, "C2", 0.5], [1, "G1", 1.5, 80]]}},
    {"name": "drums", "key": 36, "phrase": {"notes": [[0, "C2", 0.25, 120], [0.5, "C2", 0.25]]}}
  ],
  "patches": [
    {"name": "Low", "category": "bass", "tags": ["sub", "sine"], "osc1.mode": "sine"},
    {"name": "Lower", "base": "Low", "osc1.transpose": -12},
    {"name": "Snare", "category": "drums", "tags": ["snare"], "demoKey": "D2"},
    {"name": "Loose"}
  ]})";

}  // namespace

TEST(BankCategories, ReadWithTheirPatches) {
    Diagnostics diag;
    auto bank = parseBank(kTwoCategories, "bank", diag);
    ASSERT_TRUE(bank) << diag.errors.at(0);
    ASSERT_EQ(bank->categories.size(), 2u);
    const Category& bass = bank->categories[0];
    EXPECT_EQ(bass.name, "bass");
    EXPECT_EQ(bass.description, "low lines");
    EXPECT_EQ(bass.key, 36);
    ASSERT_TRUE(bass.range);
    EXPECT_EQ(bass.range->first, 24);
    EXPECT_EQ(bass.range->second, 48);
    EXPECT_EQ(bass.bpm, 90);
    ASSERT_EQ(bass.phrase.size(), 2u);
    EXPECT_EQ(bass.phrase[1].beat, 1);
    EXPECT_EQ(bass.phrase[1].key, 31);
    EXPECT_EQ(bass.phrase[1].beats, 1.5);
    EXPECT_EQ(bass.phrase[1].velocity, 80);
    EXPECT_EQ(bass.phrase[0].velocity, 100);  // the default
    const Category& drums = *bank->category("drums");
    EXPECT_FALSE(drums.range);
    EXPECT_EQ(drums.bpm, 120);
    EXPECT_EQ(bank->category("pad"), nullptr);

    // A patch takes its base's category and tags unless it gives its own.
    const PatchDef& lower = *bank->find("Lower");
    EXPECT_EQ(lower.category, "bass");
    EXPECT_EQ(lower.tags, (std::vector<std::string>{"sub", "sine"}));
    EXPECT_FALSE(lower.demoKey);
    EXPECT_EQ(bank->find("Snare")->demoKey, 38);
    EXPECT_TRUE(bank->find("Loose")->category.empty());
}

TEST(BankCategories, ErrorsNameTheField) {
    auto with = [](const std::string& categories, const std::string& patches) {
        return R"({"categories": [)" + categories + R"(], "patches": [)" + patches + "]}";
    };
    const std::string ok = R"({"name": "bass", "phrase": {"notes": [[0, "C2", 1]]}})";
    struct Case {
        std::string bank;
        std::string error;
    };
    const std::vector<Case> cases = {
        {with(ok, R"({"name": "A", "category": "lead"})"),
         "bank: patches[0].category: unknown category \"lead\" (bass)"},
        {R"({"patches": [{"name": "A", "category": "bass"}]})",
         "bank: patches[0].category: unknown category \"bass\" (the bank lists no categories)"},
        {with(ok, R"({"name": "A", "category": ""})"),
         "bank: patches[0].category: expected the name of a category"},
        {with(ok, R"({"name": "A", "tags": "sub"})"),
         "bank: patches[0].tags: expected a list of words"},
        {with(ok, R"({"name": "A", "tags": ["sub", 3]})"),
         "bank: patches[0].tags[1]: expected a word"},
        {with(ok, R"({"name": "A", "demoKey": "H2"})"),
         "bank: patches[0].demoKey: unknown key name \"H2\" (like C4, F#3 or Bb2, from C-1 to G9)"},
        {with(R"({"name": "bass", "key": "C2", "phrase": {"notes": [[0, "C9", 1]]}})",
              R"({"name": "A", "category": "bass", "demoKey": "C4"})"),
         "bank: patches[0].demoKey: moves the phrase of \"bass\" beyond the keys C-1..G9"},
        {with(ok + ", " + ok, ""), "bank: categories[1].name: category \"bass\" is listed twice"},
        {with(R"({"key": "C2"})", ""), "bank: categories[0].name: every category needs a name"},
        {with(R"({"name": "x", "zz": 1})", ""),
         "bank: categories[0].zz: unknown category field (name, description, key, range, phrase, "
         "comment)"},
        {with(R"({"name": "x", "range": ["C3", "C1"]})", ""),
         "bank: categories[0].range: the lowest key is above the highest"},
        {with(R"({"name": "x", "range": ["C3"]})", ""),
         "bank: categories[0].range: expected [lowest key, highest key]"},
        {with(R"({"name": "x", "phrase": {"bpm": 10, "notes": [[0, 60, 1]]}})", ""),
         "bank: categories[0].phrase.bpm: expected beats per minute, 20..400"},
        {with(R"({"name": "x", "phrase": {"notes": []}})", ""),
         "bank: categories[0].phrase.notes: expected a list of notes [beat, key, beats]"},
        {with(R"({"name": "x", "phrase": {"notes": [[0, 60, 0]]}})", ""),
         "bank: categories[0].phrase.notes[0][2]: expected a length in beats, above 0, at most 64"},
        {with(R"({"name": "x", "phrase": {"notes": [[-1, 60, 1]]}})", ""),
         "bank: categories[0].phrase.notes[0][0]: expected beats from the start, 0..64"},
        {with(R"({"name": "x", "phrase": {"notes": [[0, 60, 1, 0]]}})", ""),
         "bank: categories[0].phrase.notes[0][3]: value 0 is out of range 1..127"},
        {with(R"({"name": "x", "phrase": {"notes": [[0, 60]]}})", ""),
         "bank: categories[0].phrase.notes[0]: expected [beat, key, beats] or [beat, key, beats, "
         "velocity]"},
        {R"({"categories": {}, "patches": []})", "bank: categories: expected a list of categories"},
    };
    for (const Case& c : cases) {
        auto errors = bankErrors(c.bank);
        ASSERT_FALSE(errors.empty()) << c.bank;
        EXPECT_EQ(errors[0], c.error) << c.bank;
    }
}

TEST(BankCategories, DemoPlaysThePhraseFromThePatchsKey) {
    Diagnostics diag;
    auto bank = parseBank(kTwoCategories, "bank", diag);
    ASSERT_TRUE(bank);
    const PatchDef& snare = *bank->find("Snare");
    // The drum phrase, written at C2, moves to the snare's D2.
    auto phrase = demoPhrase(*bank, snare);
    ASSERT_EQ(phrase.size(), 2u);
    EXPECT_EQ(phrase[0].key, 38);
    EXPECT_EQ(phrase[0].velocity, 120);
    EXPECT_EQ(auditionKey(*bank, snare), 38);
    EXPECT_EQ(auditionKey(*bank, *bank->find("Low")), 36);
    EXPECT_EQ(auditionKey(*bank, *bank->find("Loose")), 60);
    EXPECT_TRUE(demoPhrase(*bank, *bank->find("Loose")).empty());

    std::string error;
    auto m = demoModule(*bank, "Low", error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->timeDivision, 96u);
    ASSERT_EQ(m->tempos.size(), 1u);
    EXPECT_EQ(m->tempos[0].tempo, 666667u);  // 90 BPM
    const ChannelEvents& ch = m->channels[0];
    ASSERT_EQ(ch.programs.size(), 1u);
    EXPECT_EQ(ch.programs[0].value, 0);
    // C2 from 0 for half a beat, G1 at velocity 80 from beat 1 for 1.5 beats.
    const std::vector<NoteEvent> notes = {{0, 36, 100}, {48, 36, 0}, {96, 31, 80}, {240, 31, 0}};
    EXPECT_EQ(ch.notes, notes);
    for (size_t c = 1; c < m->channels.size(); ++c) EXPECT_TRUE(m->channels[c].notes.empty());
    EXPECT_EQ(readPatch(m->patchMap, 0), *bank->find("Low"));
    EXPECT_EQ(readPatch(m->patchMap, 127), *bank->find("Low"));
    EXPECT_EQ(m->globalParams.size(), size_t{kGlobalParamsBytes});
    EXPECT_FALSE(writeModule(*m).empty());

    EXPECT_FALSE(demoModule(*bank, "Loose", error));
    EXPECT_EQ(error, "patch \"Loose\" has no category with a phrase");
    EXPECT_FALSE(demoModule(*bank, "Nobody", error));
    EXPECT_EQ(error, "no patch \"Nobody\" in the bank");
}

TEST(BankCategories, ANoteEndsBeforeTheNextOfItsKeyStarts) {
    PatchDef patch = defaultPatch();
    ModuleData m = patchModule(patch, {{0, 60, 1, 100}, {1, 60, 1, 90}, {0, 64, 0.001, 70}}, 120);
    const std::vector<NoteEvent> notes = {{0, 60, 100}, {0, 64, 70},  {1, 64, 0},
                                          {96, 60, 0},  {96, 60, 90}, {192, 60, 0}};
    EXPECT_EQ(m.channels[0].notes, notes);  // a length below a tick lasts one tick
}

// The bundled bank: presets in the nine categories, each described and
// tagged; the patches it had before keep the bytes that songs and MIDI
// imports depend on.
TEST(BundledBank, PresetsInCategories) {
    Diagnostics diag;
    auto bank = builtinBank(diag);
    ASSERT_TRUE(bank) << diag.errors.at(0);
    EXPECT_GE(bank->patches.size(), 64u);
    std::vector<std::string> names;
    for (const Category& c : bank->categories) {
        names.push_back(c.name);
        EXPECT_FALSE(c.description.empty()) << c.name;
        EXPECT_FALSE(c.phrase.empty()) << c.name;
        EXPECT_GE(std::count_if(bank->patches.begin(), bank->patches.end(),
                                [&](const PatchDef& p) { return p.category == c.name; }),
                  4)
            << c.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bass", "lead", "pad", "keys", "pluck", "organ",
                                               "drums", "percussion", "effects"}));
    std::set<std::string> descriptions;
    for (const PatchDef& p : bank->patches) {
        EXPECT_TRUE(bank->category(p.category)) << p.name;
        EXPECT_FALSE(p.tags.empty()) << p.name;
        EXPECT_FALSE(p.description.empty()) << p.name;
        EXPECT_EQ(p.description.find('\n'), std::string::npos) << p.name;
        EXPECT_TRUE(descriptions.insert(p.description).second) << p.name << ": same description";
        std::string error;
        EXPECT_TRUE(demoModule(*bank, p.name, error)) << error;
        // What is played as notes (a category with a range of keys) bends
        // and answers the mod wheel, in ktz synth and the plugin as in imports.
        if (bank->category(p.category) && bank->category(p.category)->range) {
            EXPECT_TRUE(bank->bendsPitch(p)) << p.name;
            EXPECT_TRUE(std::any_of(p.routes.begin(), p.routes.end(), [](const auto& r) {
                return r[kRouteSource] == 1 && r[kRouteDestination] == kLfo2 + kLfoParams - 1;
            })) << p.name;
        }
    }
}

TEST(BundledBank, EarlierPatchesKeepTheirBytes) {
    Diagnostics diag;
    auto bank = builtinBank(diag);
    ASSERT_TRUE(bank);
    // FNV-1a, 64 bits, over the engine bytes of each patch in turn.
    const char* const earlier[] = {
        "Deep Bass",   "Acid Bass",   "Saw Lead",  "Square Lead",   "Warm Pad",   "Dark Pad",
        "Nylon Pluck", "Synth Pluck", "Soft Keys", "Drawbar Organ", "Glass Bell", "String Ensemble",
        "Brass Lead",  "Kick",        "Snare",     "Closed Hat",    "Open Hat",   "Clap",
        "Tom",         "Noise Sweep", "Hi-Hat",    "Cymbal",        "Percussion", "Drum Kit"};
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* name : earlier) {
        const PatchDef* p = bank->find(name);
        ASSERT_TRUE(p) << name;
        for (uint8_t b : patchBytes(*p)) hash = (hash ^ b) * 0x100000001b3ull;
    }
    EXPECT_EQ(hash, 0xf9f57619613c2f32ull) << std::hex << hash;
}
