// The song values of patch and master parameters: reading the readable form
// (or {"raw": N}) into the stored byte and writing a byte back.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "authoring/json/read.h"
#include "authoring/patches/names.h"

namespace viradaz::authoring {

// Reads a song value of a parameter into its byte. On failure returns nothing
// and sets `error` to what is wrong, e.g. "value 130 is out of range -64..64".
// Any parameter also takes {"raw": N} with N in 0..255.
std::optional<uint8_t> parseParamValue(const ParamInfo& info, const Json& value,
                                       std::string& error);

// The song value that reads back to `byte`: the readable form where there is
// one, {"raw": N} otherwise.
Json formatParamValue(const ParamInfo& info, uint8_t byte);

// Reads the song value of the parameter called `name` in `params` into its
// byte of `bytes` (one byte a parameter). A name `params` does not have is
// the error "unknown KIND \"NAME\"" at `where`; a value that does not read,
// the error that says why.
void readNamedParam(std::span<const ParamInfo> params, std::string_view kind,
                    const std::string& name, const Json& value, const std::string& where,
                    std::span<uint8_t> bytes, Diagnostics& diag);

// A key 0..127, by name ("C4", "F#3") or number, or the reason why not.
std::optional<uint8_t> readKeyValue(const Json& value, const std::string& where, Diagnostics& diag);

// Calls `leaf` with the dotted name, the value and the location of every
// parameter in a parameter object, nested ("osc1": {"mode": ...}) or dotted
// ("osc1.mode"); fields in `skip` are not parameters.
using ParameterLeaf =
    std::function<void(const std::string& name, const Json& value, const std::string& where)>;
void forEachParameter(const Json& obj, const std::string& where, const ParameterLeaf& leaf,
                      const FieldSet* skip = nullptr);

}  // namespace viradaz::authoring
