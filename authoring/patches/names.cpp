#include "authoring/patches/names.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace viradaz::authoring {

namespace {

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

// Each unit's parameters are written at the first index of its slice, in the
// unit's own order.
template <size_t N>
class Table {
public:
    void at(uint32_t first, std::initializer_list<ParamInfo> unit) {
        uint32_t i = first;
        for (const ParamInfo& p : unit) slots_.at(i++) = p;
    }
    std::array<ParamInfo, N> params() const {
        std::array<ParamInfo, N> a;
        std::copy(slots_.begin(), slots_.end(), a.begin());
        return a;
    }

private:
    std::vector<ParamInfo> slots_ = std::vector<ParamInfo>(N);
};

void addOsc(Table<kPatchParams>& t, uint32_t first, const char* const names[kOscParams],
            uint8_t mode) {
    t.at(first, {enumerated(names[0], kOscModes, mode), bipolar(names[1], 64),
                 bipolar(names[2], 64), plain(names[3], 64), plain(names[4], 96)});
}

void addFilter(Table<kPatchParams>& t, uint32_t first, const char* const names[kFilterParams]) {
    t.at(first, {enumerated(names[0], kFilterModes, 0), plain(names[1], 96), plain(names[2], 0)});
}

template <size_t N>
void addDistortion(Table<N>& t, uint32_t first, const char* const names[kDistortionParams]) {
    t.at(first, {enumerated(names[0], kDistortionModes, 0), plain(names[1], 32),
                 plain(names[2], 100), plain(names[3], 64)});
}

void addEnvelope(Table<kPatchParams>& t, uint32_t first, const char* const names[kEnvelopeParams],
                 uint8_t sustain) {
    t.at(first, {plain(names[0], 0), plain(names[1], 64), plain(names[2], sustain),
                 bipolar(names[3], 64), plain(names[4], 48), plain(names[5], 128)});
}

void addLfo(Table<kPatchParams>& t, uint32_t first, const char* const names[kLfoParams]) {
    t.at(first, {enumerated(names[0], kLfoModes, 3), boolean(names[1], 0), boolean(names[2], 0),
                 plain(names[3], 64), plain(names[4], 0), plain(names[5], 128)});
}

template <size_t N>
void addDelay(Table<N>& t, uint32_t first, const char* const names[kModDelayParams], uint8_t mix,
              uint8_t feedback, uint8_t left, uint8_t right) {
    t.at(first,
         {bipolar(names[0], mix), bipolar(names[1], feedback), plain(names[2], left),
          plain(names[3], right), plain(names[4], 0), plain(names[5], 0), bipolar(names[6], 64)});
}

template <size_t N>
void addCompressor(Table<N>& t, uint32_t first, const char* const names[kCompressorParams]) {
    t.at(first,
         {enumerated(names[0], kCompressorModes, 0), enumerated(names[1], kCompressorStereo, 0),
          boolean(names[2], 0), plain(names[3], 0), plain(names[4], 90), plain(names[5], 64),
          plain(names[6], 16), plain(names[7], 64), bipolar(names[8], 64)});
}

std::array<ParamInfo, kPatchParams> makePatchParams() {
    static const char* kOsc[3][kOscParams] = {
        {"osc1.mode", "osc1.transpose", "osc1.detune", "osc1.color", "osc1.volume"},
        {"osc2.mode", "osc2.transpose", "osc2.detune", "osc2.color", "osc2.volume"},
        {"osc3.mode", "osc3.transpose", "osc3.detune", "osc3.color", "osc3.volume"}};
    static const char* kFilter[2][kFilterParams] = {
        {"filter1.mode", "filter1.cutoff", "filter1.resonance"},
        {"filter2.mode", "filter2.cutoff", "filter2.resonance"}};
    static const char* kVoiceDist[kDistortionParams] = {"distortion.mode", "distortion.inputGain",
                                                        "distortion.modeParam1",
                                                        "distortion.modeParam2"};
    static const char* kEnv[2][kEnvelopeParams] = {
        {"env1.attack", "env1.decay", "env1.sustain", "env1.sustainSlope", "env1.release",
         "env1.amplitude"},
        {"env2.attack", "env2.decay", "env2.sustain", "env2.sustainSlope", "env2.release",
         "env2.amplitude"}};
    static const char* kLfo[2][kLfoParams] = {{"lfo1.mode", "lfo1.keySync", "lfo1.envMode",
                                               "lfo1.rate", "lfo1.startPhase", "lfo1.amplitude"},
                                              {"lfo2.mode", "lfo2.keySync", "lfo2.envMode",
                                               "lfo2.rate", "lfo2.startPhase", "lfo2.amplitude"}};
    static const char* kChanDist[kDistortionParams] = {
        "channel.distortion.mode", "channel.distortion.inputGain", "channel.distortion.modeParam1",
        "channel.distortion.modeParam2"};
    static const char* kChanDelay[kModDelayParams] = {
        "channel.delay.mix",         "channel.delay.feedback", "channel.delay.lengthLeft",
        "channel.delay.lengthRight", "channel.delay.rate",     "channel.delay.depth",
        "channel.delay.stereoPhase"};
    static const char* kChanComp[kCompressorParams] = {
        "channel.compressor.mode",      "channel.compressor.stereo",
        "channel.compressor.autoGain",  "channel.compressor.lookahead",
        "channel.compressor.threshold", "channel.compressor.ratio",
        "channel.compressor.attack",    "channel.compressor.release",
        "channel.compressor.outputGain"};

    Table<kPatchParams> t;
    t.at(kPan, {bipolar("voice.pan", 64)});
    addOsc(t, kOsc1, kOsc[0], 1);
    addOsc(t, kOsc2, kOsc[1], 0);
    addOsc(t, kOsc3, kOsc[2], 0);
    addFilter(t, kFilter1, kFilter[0]);
    addFilter(t, kFilter2, kFilter[1]);
    t.at(kFilterRouting, {enumerated("voice.filterRouting", kRoutings, 0)});
    addDistortion(t, kVoiceDistortion, kVoiceDist);
    addEnvelope(t, kEnv1, kEnv[0], 96);
    addEnvelope(t, kEnv2, kEnv[1], 0);
    addLfo(t, kLfo1, kLfo[0]);
    addLfo(t, kLfo2, kLfo[1]);
    t.at(kVoiceKeySync, {boolean("voice.keySync", 0)});

    const uint32_t c = kChannelBytesOffset;
    t.at(c + kGain, {plain("channel.gain", 100)});
    t.at(c + kReverbSend, {plain("channel.reverbSend", 0)});
    t.at(c + kDelaySend, {plain("channel.delaySend", 0)});
    t.at(c + kFxOrder, {enumerated("channel.fxOrder", kFxOrders, 0)});
    t.at(c + kBoost, {plain("channel.boost", 0)});
    addDistortion(t, c + kChannelDistortion, kChanDist);
    addDelay(t, c + kModDelay, kChanDelay, 64, 64, 32, 32);
    addCompressor(t, c + kCompressor, kChanComp);
    return t.params();
}

std::array<ParamInfo, kGlobalParamsBytes> makeMasterParams() {
    static const char* kDelay[kModDelayParams] = {
        "delay.mix",  "delay.feedback", "delay.lengthLeft", "delay.lengthRight",
        "delay.rate", "delay.depth",    "delay.stereoPhase"};
    static const char* kComp[kCompressorParams] = {
        "compressor.mode",      "compressor.stereo",    "compressor.autoGain",
        "compressor.lookahead", "compressor.threshold", "compressor.ratio",
        "compressor.attack",    "compressor.release",   "compressor.outputGain"};
    Table<kGlobalParamsBytes> t;
    t.at(kMasterReverb, {plain("reverb.time", 40), plain("reverb.brightness", 96),
                         plain("reverb.inputGain", 100)});
    addDelay(t, kMasterDelay, kDelay, 112, 90, 48, 52);
    t.at(kMasterLowCut, {plain("lowCut", 0)});
    t.at(kMasterHighCut, {plain("highCut", 127)});
    addCompressor(t, kMasterCompressor, kComp);
    return t.params();
}

template <size_t N>
std::optional<int> findIn(const std::array<ParamInfo, N>& params, std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace

const std::array<ParamInfo, kPatchParams>& patchParams() {
    static const std::array<ParamInfo, kPatchParams> params = makePatchParams();
    return params;
}

const std::array<ParamInfo, kGlobalParamsBytes>& masterParams() {
    static const std::array<ParamInfo, kGlobalParamsBytes> params = makeMasterParams();
    return params;
}

std::optional<int> findPatchParam(std::string_view name) {
    return findIn(patchParams(), name);
}
std::optional<int> findMasterParam(std::string_view name) {
    return findIn(masterParams(), name);
}

// Sources 0 velocity, 1..7 the controllers, then env1, env2, lfo1, lfo2 from
// kFirstUnitSource on.
constexpr std::array<std::string_view, kFirstUnitSource + 4> kSourceNames = {
    "velocity",    "controller1", "controller2", "controller3", "controller4", "controller5",
    "controller6", "controller7", "env1",        "env2",        "lfo1",        "lfo2"};

std::optional<uint8_t> findRouteSource(std::string_view name) {
    for (size_t i = 0; i < kSourceNames.size(); ++i)
        if (kSourceNames[i] == name) return static_cast<uint8_t>(i);
    return std::nullopt;
}

std::string_view routeSourceName(uint8_t source) {
    return source < kSourceNames.size() ? kSourceNames[source] : std::string_view{};
}

std::array<uint8_t, kPatchParams> defaultPatchBytes() {
    std::array<uint8_t, kPatchParams> bytes{};
    for (uint32_t i = 0; i < kPatchParams; ++i) bytes[i] = patchParams()[i].defaultByte;
    return bytes;
}

std::array<uint8_t, kGlobalParamsBytes> defaultMasterBytes() {
    std::array<uint8_t, kGlobalParamsBytes> bytes{};
    for (uint32_t i = 0; i < kGlobalParamsBytes; ++i) bytes[i] = masterParams()[i].defaultByte;
    return bytes;
}

std::optional<int> keyNumber(std::string_view name) {
    static const int kSemis[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (name.size() < 2) return std::nullopt;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'G') return std::nullopt;
    int semi = kSemis[letter - 'A'];
    size_t i = 1;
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
    if (i >= name.size() || i + 2 < name.size()) return std::nullopt;
    int octave = 0;
    for (; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        octave = octave * 10 + (name[i] - '0');
    }
    if (negative) octave = -octave;
    return (octave + 1) * 12 + semi;
}

std::optional<int> parseKeyName(std::string_view name) {
    auto key = keyNumber(name);
    if (!key || *key < 0 || *key > 127) return std::nullopt;
    return key;
}

std::string keyName(int key) {
    static const char* kNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                     "F#", "G",  "G#", "A",  "A#", "B"};
    return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

}  // namespace viradaz::authoring
