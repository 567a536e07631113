// The song format: a JSON description of a whole module that a musician can
// write by hand (docs/song-format.md), its reader into the absolute-event
// form `ModuleData`, the writer that turns any module back into a song, and
// the patch banks songs and MIDI imports draw on.
//
// Songs and banks come and go as text; the JSON library stays inside the
// authoring code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "authoring/patches/names.h"
#include "engine/patch_layout.h"
#include "player/module.h"

namespace viradaz::authoring {

// ---- limits --------------------------------------------------------------------

// Song, bank and MIDI files are read whole, up to this size.
inline constexpr size_t kMaxTextFileBytes = size_t{64} << 20;
// JSON nesting deeper than this is refused while parsing; songs and banks
// need at most six levels.
inline constexpr int kMaxJsonDepth = 32;
// The most repeats one pattern placement may ask for.
inline constexpr int64_t kMaxRepeat = 10000;

// ---- patches -------------------------------------------------------------------

// One patch as the engine reads it.
struct PatchDef {
    std::string name;
    std::array<uint8_t, kPatchParams> bytes{};  // voice bytes 0..51, channel bytes 52..76
    uint8_t maxPolyphony = kDefaultMaxPolyphony;
    std::vector<std::array<uint8_t, kRouteBytes>> routes;  // source, amount, destination
    std::vector<int> programs;       // explicit program numbers, first is primary
    std::string description;         // free text, from the patch's "description"
    std::string keys;                // free text: the keys the patch is voiced for
    std::string category;            // a bank's patches: the category it is listed under
    std::vector<std::string> tags;   // a bank's patches: words to find it by
    std::optional<uint8_t> demoKey;  // the key its category's phrase starts from
};

bool operator==(const PatchDef& a, const PatchDef& b);  // compares what the engine reads

// The engine's byte form of a patch: 79 + 3 x routes bytes.
std::vector<uint8_t> patchBytes(const PatchDef& patch);

// The patch behind program `program` in a PatchMap block of `size` bytes
// (with any bytes that follow it in the file), or nothing when the entry or
// the patch lies outside.
std::optional<PatchDef> readPatch(const uint8_t* region, size_t size, int program);
std::optional<PatchDef> readPatch(const std::vector<uint8_t>& region, int program);

// A PatchMap block with one entry per program 0..127; programs[p] indexes
// `patches`, and programs without a patch select patch programs[0].
std::vector<uint8_t> makePatchMap(const std::vector<PatchDef>& patches,
                                  const std::array<int, 128>& programs);

// ---- banks ---------------------------------------------------------------------

// What a General MIDI drum key plays when the MIDI importer splits channel 10
// by instrument: a patch (one channel per patch) and the key it is played at.
struct DrumMapping {
    std::string patch;
    uint8_t key = 0;
    double seconds = 0;  // above 0: every hit lasts this long (hi-hats: closed, open)
};

// The controllers a bank's melodic patches route to the pitch of their
// oscillators, one for bending up and one for bending down: controller value
// 64 moves the pitch by `semitones`, 0 leaves it alone (a program change
// resets controllers 1..6 to 0).
struct PitchBendControllers {
    uint8_t up = 0, down = 0;  // controllers 1..7
    double semitones = 2;
};

// One note of a category's demo phrase, in beats from the phrase's start.
struct PhraseNote {
    double beat = 0;
    uint8_t key = 60;
    double beats = 1;
    uint8_t velocity = 100;
};

// A category of a bank's patches (bass, lead, pad ...): what it holds, the
// keys its patches are voiced for and a short phrase typical of it, so that a
// preset browser can play any patch of the category in one click.
struct Category {
    std::string name;
    std::string description;
    uint8_t key = 60;  // the key one audition note plays; the phrase is written from it
    std::optional<std::pair<uint8_t, uint8_t>> range;  // lowest and highest key it plays
    double bpm = 120;
    std::vector<PhraseNote> phrase;
};

// A named collection of patches plus the General MIDI mapping used by the
// MIDI importer.
struct Bank {
    std::vector<PatchDef> patches;
    std::vector<Category> categories;         // in the order the bank lists them
    std::array<std::string, 128> gmPrograms;  // patch name per General MIDI program, may be empty
    std::string drums;  // the patch that plays channel 10 when it is not split
    std::array<std::optional<DrumMapping>, 128> drumMap;  // per General MIDI drum key
    std::vector<std::string> drumPatches;  // the drum map's patches, in the order it names them
    std::optional<PitchBendControllers> pitchBend;
    const PatchDef* find(const std::string& name) const;
    const Category* category(const std::string& name) const;
    // Whether `patch` has pitched oscillators and routes the pitch-bend
    // controllers to the transpose of every one of them.
    bool bendsPitch(const PatchDef& patch) const;
};

// ---- reading -------------------------------------------------------------------

// Problems found while reading; each message is one line, the location
// first. A message already recorded is not recorded again.
struct Diagnostics {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    void error(const std::string& where, const std::string& what);
    void warn(const std::string& where, const std::string& what);

private:
    std::unordered_set<std::string> seen_;
};

// Reads a whole regular file of at most kMaxTextFileBytes; on failure sets
// `error` to a short reason ("cannot open the file", "not a regular file", ...).
bool readFileText(const std::string& path, std::string& out, std::string& error);

// What a song gives as a bank's path to name the bundled bank.
inline constexpr const char* kBuiltinBank = "builtin";

// Reads a bank's text. `where` prefixes locations (normally the path).
std::optional<Bank> parseBank(const std::string& text, const std::string& where, Diagnostics& diag);
std::optional<Bank> loadBank(const std::string& path, Diagnostics& diag);
// The patch bank bundled with the program (examples/bank.json).
std::optional<Bank> builtinBank(Diagnostics& diag);

struct SongLimits {
    // Notes the song may place, its patterns' repeats counted, before any is
    // expanded. The default is what a module can hold: its offsets are 32
    // bits wide, and a note takes two 5-byte events.
    uint64_t maxNotes = 0xFFFFFFFFull / 10;
};

// Reads a song's text into module events. `songDir` resolves the song's bank
// paths. Returns nothing when there is any error; every error is in `diag`,
// and anything worth knowing that is not an error in `diag.warnings`.
std::optional<ModuleData> buildSong(const std::string& text, const std::string& songDir,
                                    Diagnostics& diag, const SongLimits& limits = {});

// ---- writing -------------------------------------------------------------------

struct ExportOptions {
    // Patches equal to one of this bank's are named after it.
    const Bank* bank = nullptr;
    // When set (the bank's path as the song should give it, or kBuiltinBank
    // for the bundled bank), such patches refer to the bank patch instead of
    // being written out, and the song names the bank.
    std::string bankPath;
    // The largest song to write: what a song file may hold.
    size_t maxBytes = kMaxTextFileBytes;
    // Phrases of whole bars that repeat are written once, as patterns, and
    // placed where they play; without, every note is written where it is.
    bool patterns = true;
};

// A patch in the song form, as `ktz export` writes one: its name, the
// parameters that differ from `base` (the default patch when null; else the
// patch names `base` as its base) and its routes unless they are the base's.
// JSON text laid out as songs are, without a final newline.
std::string patchText(const PatchDef& patch, const PatchDef* base = nullptr);

// JSON text laid out as `ktz export` lays out songs (short arrays and
// objects on one line, no final newline), or nothing when it is not JSON.
std::optional<std::string> layoutJsonText(const std::string& text);

// Writes a validated module as a song that builds back into the same events,
// tempo map, master settings and patches for every program the module
// selects, its repeated bars written as patterns. Fails (nothing returned, `error` set) when a
// program the module selects has no readable patch, or when the song would be larger than
// options.maxBytes; a module far beyond it is refused before any of the song
// is written.
std::optional<std::string> exportSong(const Module& module, std::string& error,
                                      const ExportOptions& options = {});
// The same for module events that are not yet a file (a recording, say):
// fails too when they do not make a module that plays.
std::optional<std::string> exportSong(const ModuleData& data, std::string& error,
                                      const ExportOptions& options = {});

}  // namespace viradaz::authoring
