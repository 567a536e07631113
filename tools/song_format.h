// The song format: a JSON description of a whole module that a musician can
// write by hand (docs/song-format.md), its reader into the absolute-event
// form `ModuleData`, and the writer that turns any module back into a song.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "player/module.h"
#include "tools/patch_names.h"

namespace viradaz::authoring {

using Json = nlohmann::ordered_json;

// One patch as the engine reads it.
struct PatchDef {
    std::string name;
    std::array<uint8_t, kPatchParams> bytes{};  // voice bytes 0..51, channel bytes 52..76
    uint8_t maxPolyphony = kDefaultMaxPolyphony;
    std::vector<std::array<uint8_t, 3>> routes;  // source, amount, destination
    std::vector<int> programs;                   // explicit program numbers, first is primary
};

bool operator==(const PatchDef& a, const PatchDef& b);  // compares what the engine reads

// The engine's byte form of a patch: 79 + 3 x routes bytes.
std::vector<uint8_t> patchBytes(const PatchDef& patch);

// The patch behind program `program` in a PatchMap block (with any bytes that
// follow it in the file), or nothing when the entry or the patch lies outside.
std::optional<PatchDef> readPatch(const std::vector<uint8_t>& region, int program);

// A PatchMap block with one entry per program 0..127; programs[p] indexes
// `patches`, and programs without a patch select patch programs[0].
std::vector<uint8_t> makePatchMap(const std::vector<PatchDef>& patches,
                                  const std::array<int, 128>& programs);

// A named collection of patches plus the General MIDI mapping used by the
// MIDI importer.
struct Bank {
    std::vector<PatchDef> patches;
    std::array<std::string, 128> gmPrograms;  // patch name per General MIDI program, may be empty
    std::string drums;                        // patch for MIDI channel 10
    const PatchDef* find(const std::string& name) const;
};

// Problems found while reading; each message is one line, the location first.
struct Diagnostics {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    void error(const std::string& where, const std::string& what);
    void warn(const std::string& where, const std::string& what);
};

// Reads a bank file's JSON. `where` prefixes locations (normally the path).
std::optional<Bank> parseBank(const Json& doc, const std::string& where, Diagnostics& diag);
std::optional<Bank> loadBank(const std::string& path, Diagnostics& diag);

// Reads a song into module events. `songDir` resolves the song's bank paths.
// Returns nothing when there is any error; every error is in `diag`.
std::optional<ModuleData> parseSong(const Json& song, const std::string& songDir,
                                    Diagnostics& diag);

// Writes any module as a song that parses back to the same events, global
// parameters and patches. Returns nothing (and sets `error`) only when a
// program the module selects has no readable patch.
std::optional<Json> exportSong(const ModuleData& module, std::string& error,
                               const Bank* names = nullptr);

// Reads a whole regular file of at most 64 MB; on failure sets `error` to a
// short reason ("cannot open the file", "not a regular file", ...).
bool readFileText(const std::string& path, std::string& out, std::string& error);

// Parses a JSON document, reporting the first syntax error with its line.
std::optional<Json> parseJsonText(const std::string& text, std::string& error);

}  // namespace viradaz::authoring
