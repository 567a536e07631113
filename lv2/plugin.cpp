// The instrument plugin: one instance is the whole sixteen-channel engine
// of the live path, as a module plays it. MIDI on every channel comes in on
// the control port with the host's sample offsets; at 44100 Hz the output is
// the engine's own, equal to `ktz render` of the same events whatever the
// block sizes; at other rates the engine runs at 44100 and its output is
// resampled, the delay this takes reported on the latency port. Each
// channel's patch is a port (a bank index) and its parameters are
// parameters (patch:Set, patch:Get); the state keeps the bank, the patch
// ports and every edit.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "authoring/patches/names.h"
#include "authoring/song/song_format.h"
#include "live/live_session.h"
#include "lv2/uris.h"
#include "resample/resampler.h"

namespace viradaz::authoring {
extern const char* const kBuiltinBankJson;
}

namespace viradaz::lv2 {

namespace {

constexpr uint32_t kScratchFrames = 8192;  // engine samples rendered in one piece, at most
constexpr uint32_t kGetsPerRun = 32;       // parameter values sent back per block

struct Uris {
    LV2_URID midiEvent, patchSet, patchGet, patchProperty, patchValue, atomInt, atomFloat,
        atomString, atomChunk, atomSequence, atomBlank, atomObject, stateBank, stateEdits,
        statePorts;
};

struct Param {
    uint32_t channel;
    uint32_t index;  // in the patch layout
    bool centred;
};

struct Plugin {
    LV2_URID_Map* map = nullptr;
    Uris uris{};
    LV2_Atom_Forge forge{};
    std::unordered_map<LV2_URID, Param> params;  // by parameter URID
    std::vector<LV2_URID> paramOrder;            // channel by channel, layout order

    std::string bankText;
    authoring::Bank bank;
    std::shared_ptr<live::PatchVersions> versions;
    live::LiveSessionPtr session;
    std::array<float, 16> seenPatchPort{};
    std::array<bool, 16> edited{};

    // Ports.
    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    float* latency = nullptr;
    const float* volume = nullptr;
    std::array<const float*, 16> patchPort{};

    // Rates.
    double rate = kSampleRate;
    bool resampled = false;
    ResampleFilter filter;
    ResampleStream stream;
    uint64_t hostSamples = 0;    // host samples produced
    uint64_t engineSamples = 0;  // engine samples rendered
    uint32_t delay = 0;          // engine samples an event is held back at other rates
    uint32_t latencyFrames = 0;  // host samples
    std::unique_ptr<float[]> scratch{new float[2 * kScratchFrames]};
    std::unique_ptr<float[]> converted{new float[2 * kScratchFrames]};
    // Events waiting for the engine sample they are due at (other rates).
    struct Pending {
        uint64_t at;
        uint8_t bytes[3];
        uint8_t size;
    };
    std::vector<Pending> pending;      // reserved at instantiate
    uint32_t getCursor = 0xFFFFFFFFu;  // the next parameter a patch:Get of all of them sends
    bool replies = false;              // the notify port takes replies in this block
};

bool buildSession(Plugin& p, const std::string& text) {
    authoring::Diagnostics diag;
    auto bank = authoring::parseBank(text, "bank", diag);
    if (!bank || bank->patches.empty()) return false;
    auto versions = std::make_shared<live::PatchVersions>();
    std::string error;
    auto live =
        live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), {}, *versions, error);
    if (!live) return false;
    for (uint32_t c = 0; c < 16; ++c) {
        int start = live->mapping.fallback;
        for (const auto& g : live->plan.drums)
            if (static_cast<uint32_t>(g.channel) == c) start = g.patch;
        p.seenPatchPort[c] = static_cast<float>(start);
    }
    live::LiveSetup setup;
    setup.record = false;
    p.session = live::openLiveSession(std::move(live), setup, versions);
    p.versions = std::move(versions);
    p.bank = std::move(*bank);
    p.bankText = text;
    p.edited.fill(false);
    return true;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    auto p = std::unique_ptr<Plugin>(new (std::nothrow) Plugin);
    if (!p) return nullptr;
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            p->map = static_cast<LV2_URID_Map*>(features[i]->data);
    if (!p->map) return nullptr;
    auto urid = [&](const char* uri) { return p->map->map(p->map->handle, uri); };
    p->uris = {urid(LV2_MIDI__MidiEvent), urid(LV2_PATCH__Set),   urid(LV2_PATCH__Get),
               urid(LV2_PATCH__property), urid(LV2_PATCH__value), urid(LV2_ATOM__Int),
               urid(LV2_ATOM__Float),     urid(LV2_ATOM__String), urid(LV2_ATOM__Chunk),
               urid(LV2_ATOM__Sequence),  urid(LV2_ATOM__Blank),  urid(LV2_ATOM__Object),
               urid(kStateBank),          urid(kStateEdits),      urid(kStatePorts)};
    lv2_atom_forge_init(&p->forge, p->map);
    const auto& infos = authoring::patchParams();
    for (uint32_t c = 0; c < 16; ++c)
        for (uint32_t i = 0; i < kPatchParams; ++i) {
            const LV2_URID u = urid(parameterUri(c, std::string(infos[i].name)).c_str());
            p->params[u] = {c, i, infos[i].kind == authoring::ValueKind::kBipolar};
            p->paramOrder.push_back(u);
        }
    if (!buildSession(*p, authoring::kBuiltinBankJson)) return nullptr;
    p->rate = rate;
    p->pending.reserve(4096);
    if (std::lround(rate) != kSampleRate) {
        const auto hostRate = static_cast<uint32_t>(std::lround(rate));
        if (!initResampleFilter(p->filter, kSampleRate, hostRate) ||
            !openStream(p->stream, p->filter, 2, 1024))
            return nullptr;
        startStream(p->stream, 0);
        p->resampled = true;
        // An event is held back by what the converter reads ahead, so that
        // it is never late for its engine sample.
        p->delay = p->filter.halfTaps + 2048;
        p->latencyFrames =
            static_cast<uint32_t>(std::ceil(static_cast<double>(p->delay) * rate / kSampleRate));
    }
    return p.release();
}

void connect(LV2_Handle h, uint32_t port, void* data) {
    auto& p = *static_cast<Plugin*>(h);
    switch (port) {
        case kPortControl:
            p.control = static_cast<const LV2_Atom_Sequence*>(data);
            break;
        case kPortNotify:
            p.notify = static_cast<LV2_Atom_Sequence*>(data);
            break;
        case kPortLeft:
            p.left = static_cast<float*>(data);
            break;
        case kPortRight:
            p.right = static_cast<float*>(data);
            break;
        case kPortLatency:
            p.latency = static_cast<float*>(data);
            break;
        case kPortVolume:
            p.volume = static_cast<const float*>(data);
            break;
        default:
            if (port >= kPortFirstPatch && port < kPortCount)
                p.patchPort[port - kPortFirstPatch] = static_cast<const float*>(data);
            break;
    }
}

int paramValue(const Param& param, uint8_t byte) {
    return param.centred ? int{byte} - 64 : int{byte};
}

void sendValue(Plugin& p, LV2_URID property, int64_t frame) {
    if (!p.replies) return;
    const Param& param = p.params.at(property);
    size_t size = 0;
    const uint8_t* bytes = live::channelPatchBytes(*p.session, param.channel, size);
    LV2_Atom_Forge_Frame frameObj;
    lv2_atom_forge_frame_time(&p.forge, frame);
    lv2_atom_forge_object(&p.forge, &frameObj, 0, p.uris.patchSet);
    lv2_atom_forge_key(&p.forge, p.uris.patchProperty);
    lv2_atom_forge_urid(&p.forge, property);
    lv2_atom_forge_key(&p.forge, p.uris.patchValue);
    lv2_atom_forge_int(&p.forge, paramValue(param, size > param.index ? bytes[param.index] : 0));
    lv2_atom_forge_pop(&p.forge, &frameObj);
}

void setValue(Plugin& p, LV2_URID property, const LV2_Atom* value) {
    auto it = p.params.find(property);
    if (it == p.params.end() || !value) return;
    double v = 0;
    if (value->type == p.uris.atomInt)
        v = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
    else if (value->type == p.uris.atomFloat)
        v = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
    else
        return;
    const Param& param = it->second;
    long byte = std::lround(param.centred ? v + 64 : v);
    byte = std::clamp(byte, 0L, 255L);
    size_t size = 0;
    const uint8_t* now = live::channelPatchBytes(*p.session, param.channel, size);
    if (size <= param.index || now[param.index] == byte) return;
    uint8_t bytes[live::kMaxPatchBytes];
    std::memcpy(bytes, now, size);
    bytes[param.index] = static_cast<uint8_t>(byte);
    live::setChannelPatch(*p.session, param.channel, bytes, size, live::kNoVersion);
    p.edited[param.channel] = true;
}

void handleObject(Plugin& p, const LV2_Atom_Object* obj, int64_t frame) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, p.uris.patchProperty, &property, p.uris.patchValue, &value, 0);
    const LV2_URID which = property && property->type == p.forge.URID
                               ? reinterpret_cast<const LV2_Atom_URID*>(property)->body
                               : 0;
    if (obj->body.otype == p.uris.patchSet) {
        setValue(p, which, value);
    } else if (obj->body.otype == p.uris.patchGet) {
        if (which && p.params.count(which))
            sendValue(p, which, frame);
        else if (!which)
            p.getCursor = 0;  // all of them, a few each block
    }
}

// The engine's next `count` samples into the scratch buffer.
void renderSource(void* user, float* dest, uint32_t count) {
    auto& p = *static_cast<Plugin*>(user);
    // Waiting events due within these samples, at their offsets.
    const uint64_t start = p.engineSamples;
    size_t kept = 0;
    for (const Plugin::Pending& e : p.pending) {
        if (e.at < start + count)
            live::sendMidi(*p.session, static_cast<uint32_t>(e.at > start ? e.at - start : 0),
                           e.bytes, e.size);
        else
            p.pending[kept++] = e;
    }
    p.pending.resize(kept);
    live::renderLive(*p.session, dest, count);
    p.engineSamples += count;
}

void run(LV2_Handle h, uint32_t frames) {
    auto& p = *static_cast<Plugin*>(h);
    // The patch ports: a new value selects that bank patch.
    const size_t patches = p.bank.patches.size();
    for (uint32_t c = 0; c < 16; ++c) {
        if (!p.patchPort[c]) continue;
        const float v = *p.patchPort[c];
        if (v == p.seenPatchPort[c]) continue;
        p.seenPatchPort[c] = v;
        const long index = std::lround(v);
        if (index >= 0 && static_cast<size_t>(index) < patches) {
            live::selectPatch(*p.session, c, static_cast<int>(index));
            p.edited[c] = false;
        }
    }
    // The notify port's room, for replies.
    LV2_Atom_Forge_Frame seq;
    p.replies = p.notify != nullptr;
    if (p.replies) {
        lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify),
                                  p.notify->atom.size);
        lv2_atom_forge_sequence_head(&p.forge, &seq, 0);
    }
    if (p.control) {
        LV2_ATOM_SEQUENCE_FOREACH(p.control, ev) {
            const int64_t at = std::clamp<int64_t>(ev->time.frames, 0, frames ? frames - 1 : 0);
            if (ev->body.type == p.uris.midiEvent) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(ev + 1);
                if (!p.resampled) {
                    live::sendMidi(*p.session, static_cast<uint32_t>(at), bytes, ev->body.size);
                } else if (ev->body.size <= 3 && p.pending.size() < p.pending.capacity()) {
                    Plugin::Pending e{};
                    e.at = static_cast<uint64_t>(
                               std::floor(double(p.hostSamples + static_cast<uint64_t>(at)) *
                                          kSampleRate / p.rate)) +
                           p.delay;
                    std::memcpy(e.bytes, bytes, ev->body.size);
                    e.size = static_cast<uint8_t>(ev->body.size);
                    p.pending.push_back(e);
                }
            } else if (lv2_atom_forge_is_object_type(&p.forge, ev->body.type)) {
                handleObject(p, reinterpret_cast<const LV2_Atom_Object*>(&ev->body), at);
            }
        }
    }
    if (p.replies) {
        for (uint32_t n = 0; p.getCursor < p.paramOrder.size() && n < kGetsPerRun; ++n)
            sendValue(p, p.paramOrder[p.getCursor++], 0);
        lv2_atom_forge_pop(&p.forge, &seq);
    }
    if (p.latency) *p.latency = static_cast<float>(p.latencyFrames);
    const float gain = p.volume ? std::clamp(*p.volume, 0.0f, 2.0f) : 1.0f;
    if (!p.left || !p.right) return;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, kScratchFrames);
        float* s = p.scratch.get();
        if (p.resampled) {
            pull(p.stream, s, n, renderSource, &p);
        } else {
            live::renderLive(*p.session, s, n);
            p.engineSamples += n;
        }
        for (uint32_t i = 0; i < n; ++i) {
            p.left[done + i] = s[2 * i] * gain;
            p.right[done + i] = s[2 * i + 1] * gain;
        }
        done += n;
    }
    p.hostSamples += frames;
}

void cleanup(LV2_Handle h) {
    delete static_cast<Plugin*>(h);
}

// ---- state ----

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                      uint32_t, const LV2_Feature* const*) {
    auto& p = *static_cast<Plugin*>(h);
    const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    store(handle, p.uris.stateBank, p.bankText.c_str(), p.bankText.size() + 1, p.uris.atomString,
          flags);
    // Each edited channel: its number, the patch's size (two bytes), the patch.
    std::vector<uint8_t> edits;
    for (uint32_t c = 0; c < 16; ++c) {
        if (!p.edited[c]) continue;
        size_t size = 0;
        const uint8_t* bytes = live::channelPatchBytes(*p.session, c, size);
        edits.push_back(static_cast<uint8_t>(c));
        edits.push_back(static_cast<uint8_t>(size));
        edits.push_back(static_cast<uint8_t>(size >> 8));
        edits.insert(edits.end(), bytes, bytes + size);
    }
    store(handle, p.uris.stateEdits, edits.data(), edits.size(), p.uris.atomChunk, flags);
    store(handle, p.uris.statePorts, p.seenPatchPort.data(), sizeof p.seenPatchPort,
          p.uris.atomChunk, flags);
    return LV2_STATE_SUCCESS;
}

LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
    auto& p = *static_cast<Plugin*>(h);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* bank = retrieve(handle, p.uris.stateBank, &size, &type, &flags);
    if (bank && type == p.uris.atomString && size > 0) {
        const std::string text(static_cast<const char*>(bank),
                               strnlen(static_cast<const char*>(bank), size));
        if (!buildSession(p, text)) return LV2_STATE_ERR_UNKNOWN;
    }
    const void* ports = retrieve(handle, p.uris.statePorts, &size, &type, &flags);
    if (ports && size == sizeof p.seenPatchPort) {
        std::memcpy(p.seenPatchPort.data(), ports, size);
        for (uint32_t c = 0; c < 16; ++c) {
            const long index = std::lround(p.seenPatchPort[c]);
            if (index >= 0 && static_cast<size_t>(index) < p.bank.patches.size())
                live::selectPatch(*p.session, c, static_cast<int>(index));
        }
    }
    const auto* edits =
        static_cast<const uint8_t*>(retrieve(handle, p.uris.stateEdits, &size, &type, &flags));
    for (size_t i = 0; edits && i + 3 <= size;) {
        const uint32_t c = edits[i] & 15u;
        const size_t n = edits[i + 1] | static_cast<size_t>(edits[i + 2]) << 8;
        if (i + 3 + n > size) break;
        live::setChannelPatch(*p.session, c, edits + i + 3, n, live::kNoVersion);
        p.edited[c] = true;
        i += 3 + n;
    }
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connect, nullptr,
                                    run,        nullptr,     cleanup, extensionData};

}  // namespace

}  // namespace viradaz::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &viradaz::lv2::kDescriptor : nullptr;
}
