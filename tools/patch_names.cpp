#include "tools/patch_names.h"

#include <cctype>
#include <cmath>

namespace viradaz::authoring {

namespace {

using json = nlohmann::ordered_json;

// In these lists a name's position is the byte value it stands for, so reordering one changes what
// stored patches mean. They are built during static initialization; patchParams() and
// masterParams() must therefore not be called from another file's static initializer, where the
// lists may not exist yet.
const std::vector<std::string_view> kOscModes = {"off", "triangle", "pulse", "sine", "noise"};
const std::vector<std::string_view> kFilterModes = {"off",      "lowpass", "bandpass",
                                                    "highpass", "notch",   "peak"};
const std::vector<std::string_view> kDistortionModes = {"off", "overdrive", "clip", "crush",
                                                        "decimate"};
const std::vector<std::string_view> kLfoModes = {"ramp", "triangle", "square", "sine", "random"};
const std::vector<std::string_view> kRoutings = {"single", "serial", "parallel"};
const std::vector<std::string_view> kFxOrders = {"distortion-first", "delay-first"};
const std::vector<std::string_view> kCompressorModes = {"off", "peak", "rms"};
const std::vector<std::string_view> kCompressorStereo = {"linked", "independent"};

// In this and the next three helpers `def` is the raw byte, whatever the kind, since the default
// byte arrays copy it unchanged. For an enumerated parameter it is an index into `names`.
ParamInfo plain(std::string_view name, uint8_t def) {
    return {name, ValueKind::kPlain, {}, def};
}
ParamInfo bipolar(std::string_view name, uint8_t def) {
    return {name, ValueKind::kBipolar, {}, def};
}
ParamInfo enumerated(std::string_view name, const std::vector<std::string_view>& names,
                     uint8_t def) {
    return {name, ValueKind::kEnum, names, def};
}
ParamInfo boolean(std::string_view name, uint8_t def) {
    return {name, ValueKind::kBool, {}, def};
}

void addOsc(std::vector<ParamInfo>& out, int n, uint8_t mode) {
    static const char* kNames[3][5] = {
        {"osc1.mode", "osc1.transpose", "osc1.detune", "osc1.color", "osc1.volume"},
        {"osc2.mode", "osc2.transpose", "osc2.detune", "osc2.color", "osc2.volume"},
        {"osc3.mode", "osc3.transpose", "osc3.detune", "osc3.color", "osc3.volume"}};
    out.push_back(enumerated(kNames[n][0], kOscModes, mode));
    out.push_back(bipolar(kNames[n][1], 64));
    out.push_back(bipolar(kNames[n][2], 64));
    out.push_back(plain(kNames[n][3], 64));
    out.push_back(plain(kNames[n][4], 96));
}

void addFilter(std::vector<ParamInfo>& out, int n) {
    static const char* kNames[2][3] = {{"filter1.mode", "filter1.cutoff", "filter1.resonance"},
                                       {"filter2.mode", "filter2.cutoff", "filter2.resonance"}};
    out.push_back(enumerated(kNames[n][0], kFilterModes, 0));
    out.push_back(plain(kNames[n][1], 96));
    out.push_back(plain(kNames[n][2], 0));
}

void addDistortion(std::vector<ParamInfo>& out, const char* const names[4]) {
    out.push_back(enumerated(names[0], kDistortionModes, 0));
    out.push_back(plain(names[1], 32));
    out.push_back(plain(names[2], 100));
    out.push_back(plain(names[3], 64));
}

void addEnvelope(std::vector<ParamInfo>& out, int n) {
    static const char* kNames[2][6] = {{"env1.attack", "env1.decay", "env1.sustain",
                                        "env1.sustainSlope", "env1.release", "env1.amplitude"},
                                       {"env2.attack", "env2.decay", "env2.sustain",
                                        "env2.sustainSlope", "env2.release", "env2.amplitude"}};
    out.push_back(plain(kNames[n][0], 0));
    out.push_back(plain(kNames[n][1], 64));
    out.push_back(plain(kNames[n][2], n == 0 ? 96 : 0));
    out.push_back(bipolar(kNames[n][3], 64));
    out.push_back(plain(kNames[n][4], 48));
    out.push_back(plain(kNames[n][5], 128));
}

void addLfo(std::vector<ParamInfo>& out, int n) {
    static const char* kNames[2][6] = {{"lfo1.mode", "lfo1.keySync", "lfo1.envMode", "lfo1.rate",
                                        "lfo1.startPhase", "lfo1.amplitude"},
                                       {"lfo2.mode", "lfo2.keySync", "lfo2.envMode", "lfo2.rate",
                                        "lfo2.startPhase", "lfo2.amplitude"}};
    out.push_back(enumerated(kNames[n][0], kLfoModes, 3));
    out.push_back(boolean(kNames[n][1], 0));
    out.push_back(boolean(kNames[n][2], 0));
    out.push_back(plain(kNames[n][3], 64));
    out.push_back(plain(kNames[n][4], 0));
    out.push_back(plain(kNames[n][5], 128));
}

void addDelay(std::vector<ParamInfo>& out, const char* const names[7], uint8_t mix,
              uint8_t feedback, uint8_t left, uint8_t right) {
    out.push_back(bipolar(names[0], mix));
    out.push_back(bipolar(names[1], feedback));
    out.push_back(plain(names[2], left));
    out.push_back(plain(names[3], right));
    out.push_back(plain(names[4], 0));
    out.push_back(plain(names[5], 0));
    out.push_back(bipolar(names[6], 64));
}

void addCompressor(std::vector<ParamInfo>& out, const char* const names[9]) {
    out.push_back(enumerated(names[0], kCompressorModes, 0));
    out.push_back(enumerated(names[1], kCompressorStereo, 0));
    out.push_back(boolean(names[2], 0));
    out.push_back(plain(names[3], 0));
    out.push_back(plain(names[4], 90));
    out.push_back(plain(names[5], 64));
    out.push_back(plain(names[6], 16));
    out.push_back(plain(names[7], 64));
    out.push_back(bipolar(names[8], 64));
}

template <size_t N>
std::array<ParamInfo, N> toArray(std::vector<ParamInfo>&& v) {
    std::array<ParamInfo, N> a;
    for (size_t i = 0; i < N; ++i) a[i] = std::move(v[i]);
    return a;
}

std::array<ParamInfo, kPatchParams> makePatchParams() {
    std::vector<ParamInfo> p;
    p.push_back(bipolar("voice.pan", 64));
    addOsc(p, 0, 1);
    addOsc(p, 1, 0);
    addOsc(p, 2, 0);
    addFilter(p, 0);
    addFilter(p, 1);
    p.push_back(enumerated("voice.filterRouting", kRoutings, 0));
    static const char* kVoiceDist[4] = {"distortion.mode", "distortion.inputGain",
                                        "distortion.modeParam1", "distortion.modeParam2"};
    addDistortion(p, kVoiceDist);
    addEnvelope(p, 0);
    addEnvelope(p, 1);
    addLfo(p, 0);
    addLfo(p, 1);
    p.push_back(boolean("voice.keySync", 0));
    // Channel parameters 0..24.
    p.push_back(plain("channel.gain", 100));
    p.push_back(plain("channel.reverbSend", 0));
    p.push_back(plain("channel.delaySend", 0));
    p.push_back(enumerated("channel.fxOrder", kFxOrders, 0));
    p.push_back(plain("channel.boost", 0));
    static const char* kChanDist[4] = {"channel.distortion.mode", "channel.distortion.inputGain",
                                       "channel.distortion.modeParam1",
                                       "channel.distortion.modeParam2"};
    addDistortion(p, kChanDist);
    static const char* kChanDelay[7] = {"channel.delay.mix",        "channel.delay.feedback",
                                        "channel.delay.lengthLeft", "channel.delay.lengthRight",
                                        "channel.delay.rate",       "channel.delay.depth",
                                        "channel.delay.stereoPhase"};
    addDelay(p, kChanDelay, 64, 64, 32, 32);
    static const char* kChanComp[9] = {
        "channel.compressor.mode",      "channel.compressor.stereo",
        "channel.compressor.autoGain",  "channel.compressor.lookahead",
        "channel.compressor.threshold", "channel.compressor.ratio",
        "channel.compressor.attack",    "channel.compressor.release",
        "channel.compressor.outputGain"};
    addCompressor(p, kChanComp);
    return toArray<kPatchParams>(std::move(p));
}

std::array<ParamInfo, kMasterParams> makeMasterParams() {
    std::vector<ParamInfo> p;
    p.push_back(plain("reverb.time", 40));
    p.push_back(plain("reverb.brightness", 96));
    p.push_back(plain("reverb.inputGain", 100));
    static const char* kDelay[7] = {"delay.mix",         "delay.feedback", "delay.lengthLeft",
                                    "delay.lengthRight", "delay.rate",     "delay.depth",
                                    "delay.stereoPhase"};
    addDelay(p, kDelay, 112, 90, 48, 52);
    p.push_back(plain("lowCut", 0));
    p.push_back(plain("highCut", 127));
    static const char* kComp[9] = {
        "compressor.mode",      "compressor.stereo",    "compressor.autoGain",
        "compressor.lookahead", "compressor.threshold", "compressor.ratio",
        "compressor.attack",    "compressor.release",   "compressor.outputGain"};
    addCompressor(p, kComp);
    return toArray<kMasterParams>(std::move(p));
}

// The match is exact, including case, and the result doubles as the parameter's byte index.
template <size_t N>
std::optional<int> findIn(const std::array<ParamInfo, N>& params, std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return std::nullopt;
}

std::optional<int64_t> integerOf(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

// Built once, on the first call, even if several threads arrive together; the reference stays
// valid until static objects are destroyed at exit.
const std::array<ParamInfo, kPatchParams>& patchParams() {
    static const std::array<ParamInfo, kPatchParams> params = makePatchParams();
    return params;
}

const std::array<ParamInfo, kMasterParams>& masterParams() {
    static const std::array<ParamInfo, kMasterParams> params = makeMasterParams();
    return params;
}

std::optional<int> findPatchParam(std::string_view name) {
    return findIn(patchParams(), name);
}
std::optional<int> findMasterParam(std::string_view name) {
    return findIn(masterParams(), name);
}

std::optional<uint8_t> parseParamValue(const ParamInfo& info, const json& value,
                                       std::string& error) {
    if (value.is_object()) {
        if (value.size() != 1 || !value.contains("raw")) {
            error = "expected a value or {\"raw\": N}";
            return std::nullopt;
        }
        auto raw = integerOf(value["raw"]);
        if (!raw || *raw < 0 || *raw > 255) {
            error = "raw value must be an integer 0..255";
            return std::nullopt;
        }
        return static_cast<uint8_t>(*raw);
    }
    switch (info.kind) {
        case ValueKind::kEnum:
            if (value.is_string()) {
                std::string s = value.get<std::string>();
                for (size_t i = 0; i < info.names.size(); ++i)
                    if (info.names[i] == s) return static_cast<uint8_t>(i);
                error = "unknown value \"" + s + "\" (one of:";
                for (auto n : info.names) error += " " + std::string(n);
                error += ")";
                return std::nullopt;
            }
            break;
        case ValueKind::kBool:
            if (value.is_boolean()) return static_cast<uint8_t>(value.get<bool>() ? 1 : 0);
            break;
        default:
            break;
    }
    auto n = integerOf(value);
    if (!n) {
        error = value.is_number() ? "value must be a whole number" : "expected a number";
        if (info.kind == ValueKind::kEnum) error = "expected a name or a number";
        if (info.kind == ValueKind::kBool) error = "expected true, false or a number";
        return std::nullopt;
    }
    int64_t lo = 0, hi = 128, offset = 0;
    if (info.kind == ValueKind::kBipolar) lo = -64, hi = 64, offset = 64;
    if (info.kind == ValueKind::kEnum || info.kind == ValueKind::kBool) hi = 127;
    if (*n < lo || *n > hi) {
        error = "value " + std::to_string(*n) + " is out of range " + std::to_string(lo) + ".." +
                std::to_string(hi);
        return std::nullopt;
    }
    return static_cast<uint8_t>(*n + offset);
}

json formatParamValue(const ParamInfo& info, uint8_t byte) {
    switch (info.kind) {
        case ValueKind::kPlain:
            if (byte <= 128) return byte;
            break;
        case ValueKind::kBipolar:
            if (byte <= 128) return static_cast<int>(byte) - 64;
            break;
        case ValueKind::kEnum:
            if (byte < info.names.size()) return std::string(info.names[byte]);
            if (byte <= 127) return byte;
            break;
        case ValueKind::kBool:
            if (byte <= 1) return byte == 1;
            if (byte <= 127) return byte;
            break;
    }
    return json{{"raw", byte}};
}

std::optional<uint8_t> findRouteSource(std::string_view name) {
    if (name == "velocity") return 0;
    if (name.size() == 11 && name.substr(0, 10) == "controller" && name[10] >= '1' &&
        name[10] <= '7')
        return static_cast<uint8_t>(name[10] - '0');
    if (name == "env1") return 8;
    if (name == "env2") return 9;
    if (name == "lfo1") return 10;
    if (name == "lfo2") return 11;
    return std::nullopt;
}

std::string_view routeSourceName(uint8_t source) {
    static const char* kNames[12] = {"velocity",    "controller1", "controller2", "controller3",
                                     "controller4", "controller5", "controller6", "controller7",
                                     "env1",        "env2",        "lfo1",        "lfo2"};
    return source < 12 ? kNames[source] : std::string_view{};
}

std::array<uint8_t, kPatchParams> defaultPatchBytes() {
    std::array<uint8_t, kPatchParams> bytes{};
    for (int i = 0; i < kPatchParams; ++i) bytes[i] = patchParams()[i].defaultByte;
    return bytes;
}

std::array<uint8_t, kMasterParams> defaultMasterBytes() {
    std::array<uint8_t, kMasterParams> bytes{};
    for (int i = 0; i < kMasterParams; ++i) bytes[i] = masterParams()[i].defaultByte;
    return bytes;
}

// Reads a letter in either case, any number of accidentals, then an octave. C4 is (4 + 1) * 12 + 0
// = 60, and Bb3 is (3 + 1) * 12 + 11 - 1 = 58.
std::optional<int> parseKeyName(std::string_view name) {
    static const int kSemis[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (name.size() < 2) return std::nullopt;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'G') return std::nullopt;
    int semi = kSemis[letter - 'A'];
    size_t i = 1;
    // After the first letter a 'b' is always a flat, so "bb3" is B flat. The sum may leave the
    // octave: Cb4 is 59, the same key as B3.
    while (i < name.size() && (name[i] == '#' || name[i] == 'b')) {
        semi += name[i] == '#' ? 1 : -1;
        ++i;
    }
    if (i >= name.size()) return std::nullopt;
    bool negative = false;
    if (name[i] == '-') {
        negative = true;
        ++i;
    }
    // Wants one or two characters after the sign, which turns away a lone "-" and keeps the octave
    // small.
    if (i >= name.size() || i + 2 < name.size()) return std::nullopt;
    int octave = 0;
    for (; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        octave = octave * 10 + (name[i] - '0');
    }
    if (negative) octave = -octave;
    // The range is checked after the accidentals are added: G9 is 127 and passes, G#9 is 128 and
    // fails, and Cb-1 falls to -1.
    int key = (octave + 1) * 12 + semi;
    if (key < 0 || key > 127) return std::nullopt;
    return key;
}

// The key must not be negative, or the remainder would index before the array. 61 gives 61 % 12 =
// 1 and 61 / 12 - 1 = 4, so "C#4". Black keys are spelled with sharps, so a parsed "Db4" comes
// back as "C#4".
std::string keyName(int key) {
    static const char* kNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                     "F#", "G",  "G#", "A",  "A#", "B"};
    return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

}  // namespace viradaz::authoring
