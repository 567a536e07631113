// Readable names for every voice, channel and master parameter, the value
// forms the song format uses for them, and the default patch and master
// settings that fill in whatever a song leaves out.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viradaz::authoring {

inline constexpr int kVoiceParams = 52;
inline constexpr int kChannelParams = 25;
inline constexpr int kPatchParams = kVoiceParams + kChannelParams;  // 77
inline constexpr int kMasterParams = 21;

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

// Patch parameters 0..76 (voice 0..51, channel 52..76) and master 0..20.
const std::array<ParamInfo, kPatchParams>& patchParams();
const std::array<ParamInfo, kMasterParams>& masterParams();

// Index of a dotted parameter name, or nothing when it names no parameter.
std::optional<int> findPatchParam(std::string_view name);
std::optional<int> findMasterParam(std::string_view name);

// Reads a song value of a parameter into its byte. On failure returns nothing
// and sets `error` to what is wrong, e.g. "value 130 is out of range -64..64".
// Any parameter also takes {"raw": N} with N in 0..255.
std::optional<uint8_t> parseParamValue(const ParamInfo& info, const nlohmann::ordered_json& value,
                                       std::string& error);

// The song value that reads back to `byte`: the readable form where there is
// one, {"raw": N} otherwise.
nlohmann::ordered_json formatParamValue(const ParamInfo& info, uint8_t byte);

// Modulation route sources by name: velocity, controller1..controller7,
// env1, env2, lfo1, lfo2 (bytes 0, 1..7, 8..11).
std::optional<uint8_t> findRouteSource(std::string_view name);
std::string_view routeSourceName(uint8_t source);  // empty above 11

// The default patch: voice bytes then channel bytes, 77 in all.
std::array<uint8_t, kPatchParams> defaultPatchBytes();
inline constexpr uint8_t kDefaultMaxPolyphony = 16;
std::array<uint8_t, kMasterParams> defaultMasterBytes();

// Key names: "C4" is 60, "A4" 69, "C-1" 0; sharps "#" and flats "b".
std::optional<int> parseKeyName(std::string_view name);
std::string keyName(int key);  // sharps: 61 is "C#4"

}  // namespace viradaz::authoring
