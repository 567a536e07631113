// Readable names for every voice, channel and master parameter, the kind of
// value the song format uses for each, and the default patch and master
// settings that fill in whatever a song leaves out. The offsets are those of
// engine/patch_layout.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/patch_layout.h"

namespace viradaz::authoring {

// How a parameter's byte is written in a song.
enum class ValueKind {
    kPlain,    // the byte itself, 0..128
    kBipolar,  // byte - 64, so 0 is the centre: -64..64
    kEnum,     // a name from the parameter's list, or the byte as a number
    kBool,     // true / false for 1 / 0, or the byte as a number
};

struct ParamInfo {
    std::string_view name;  // dotted name, e.g. "osc1.transpose", "channel.delay.mix"
    ValueKind kind;
    std::vector<std::string_view> names;  // kEnum: names of bytes 0, 1, 2 ...
    uint8_t defaultByte;                  // value in the default patch or master settings
};

// Patch parameters 0..76 (voice 0..51, channel 52..76) and master 0..20,
// each at its offset in the layout header.
const std::array<ParamInfo, kPatchParams>& patchParams();
const std::array<ParamInfo, kGlobalParamsBytes>& masterParams();

// Index of a dotted parameter name, or nothing when it names no parameter.
std::optional<int> findPatchParam(std::string_view name);
std::optional<int> findMasterParam(std::string_view name);

// Modulation route sources by name: velocity, controller1..controller7,
// env1, env2, lfo1, lfo2 (bytes 0, 1..7, 8..11).
std::optional<uint8_t> findRouteSource(std::string_view name);
std::string_view routeSourceName(uint8_t source);  // empty above 11

// The default patch: voice bytes then channel bytes, 77 in all.
std::array<uint8_t, kPatchParams> defaultPatchBytes();
inline constexpr uint8_t kDefaultMaxPolyphony = 16;
std::array<uint8_t, kGlobalParamsBytes> defaultMasterBytes();

// Key names: "C4" is 60, "A4" 69, "C-1" 0; sharps "#" and flats "b".
std::optional<int> parseKeyName(std::string_view name);
// The number a key name stands for, whether or not it lies in 0..127
// ("Cb-1" is -1, "C10" 132); nothing when `name` is not a key name.
std::optional<int> keyNumber(std::string_view name);
std::string keyName(int key);  // sharps: 61 is "C#4"

}  // namespace viradaz::authoring
