// The instrument plugin: one instance is the whole sixteen-channel engine
// of the live path, as a module plays it. MIDI on every channel comes in on
// the control port with the host's sample offsets; at 44100 Hz the output is
// the engine's own, equal to `ktz render` of the same events whatever the
// block sizes; at other rates the engine runs at 44100 and its output is
// resampled, the delay this takes reported on the latency port. Each
// channel's patch is a port (its place in the bank's presets, category by
// category, as authoring/patches/browse.h lists them) and its parameters are
// parameters (patch:Set, patch:Get).
//
// A bank file is loaded by setting the bankFile parameter (a path): the
// host's worker reads and builds it off the audio thread, and the audio
// thread takes the new sound over whole, a new session with the bank's own
// channel layout. The state keeps the bank's text (so a session reopens with
// it when the file has gone), what each channel plays, every edit and the
// patch ports. The host may save the state while a block runs: the audio
// thread publishes what the state needs after each block into a copy that
// save() reads, both under a flag that the audio thread only ever tries.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "authoring/patches/browse.h"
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

constexpr uint32_t kScratchFrames = 8192;        // engine samples rendered in one piece, at most
constexpr uint32_t kGetsPerRun = 32;             // parameter values sent back per block
constexpr size_t kMaxBankFileBytes = 16u << 20;  // a bank file larger than this is refused
constexpr uint32_t kMaxPathBytes = 4096;         // a bankFile path longer than this is refused
constexpr uint32_t kRetiredSounds = 8;           // sounds let go of, waiting for the worker

struct Uris {
    LV2_URID midiEvent, patchSet, patchGet, patchProperty, patchValue, atomInt, atomFloat,
        atomString, atomPath, atomChunk, atomSequence, atomBlank, atomObject, stateBank, stateEdits,
        statePorts, statePatches, stateBankFile, bankFile;
};

struct Param {
    uint32_t channel;
    uint32_t index;  // in the patch layout
    bool centred;
};

// What the plugin plays: a bank and a session around it. Built off the
// audio thread (instantiate, restore, the worker) and handed over whole.
struct Sound {
    std::string bankText;
    std::string bankFile;  // the file it came from; empty: the bundled bank
    authoring::Bank bank;
    std::vector<int> order;         // bank indices by patch port value
    std::array<int, 16> start{};    // the bank patch each channel starts with
    std::array<float, 16> ports{};  // the patch port value of each start
    std::shared_ptr<live::PatchVersions> versions;
    live::LiveSessionPtr session;
};

// What a state save needs, as the audio thread last published it.
struct Published {
    const Sound* sound = nullptr;
    std::array<int, 16> patch{};                                        // bank index, -1: an edit
    std::array<std::array<uint8_t, live::kMaxPatchBytes>, 16> bytes{};  // the edits
    std::array<uint16_t, 16> size{};
    std::array<uint32_t, 16> serial{};  // the edit serial the bytes are of
    std::array<float, 16> ports{};
};

// What the worker is asked to do.
enum WorkKind : uint32_t { kWorkLoad = 1, kWorkFree = 2 };
struct WorkFree {
    uint32_t kind;
    Sound* sound;
};
struct WorkLoaded {
    Sound* sound;
};

struct Plugin {
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Log_Logger logger{};
    Uris uris{};
    LV2_Atom_Forge forge{};
    std::unordered_map<LV2_URID, Param> params;  // by parameter URID
    std::vector<LV2_URID> paramOrder;            // channel by channel, layout order

    std::unique_ptr<Sound> sound;
    Sound* incoming = nullptr;  // built by the worker, taken over at the next chance
    std::array<Sound*, kRetiredSounds> retired{};  // let go of, for the worker to free
    std::array<float, 16> seenPatchPort{};
    std::array<uint32_t, 16> editSerial{};  // bumped by every edit of a channel
    bool announceBank = false;              // tell the host the bank file at the next block

    // The state's copy, and the flag that guards it (and the swap of sounds).
    std::atomic<bool> publishing{false};
    Published published;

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

// ---- sounds ----

// Nothing, with `error` (naming the file), for a bank that cannot be read.
std::unique_ptr<Sound> buildSound(const std::string& text, const std::string& file,
                                  std::string& error) {
    const std::string name = file.empty() ? "the saved bank" : file;
    authoring::Diagnostics diag;
    auto bank = authoring::parseBank(text, name, diag);
    if (!bank || bank->patches.empty()) {
        error = !diag.errors.empty() ? diag.errors[0] : name + ": the bank has no patches";
        return nullptr;
    }
    auto s = std::make_unique<Sound>();
    s->versions = std::make_shared<live::PatchVersions>();
    auto live = live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), {},
                                   *s->versions, error);
    if (!live) {
        error = name + ": " + error;
        return nullptr;
    }
    s->order = authoring::browseOrder(*bank);
    for (uint32_t c = 0; c < 16; ++c) {
        int start = live->mapping.fallback;
        for (const auto& g : live->plan.drums)
            if (static_cast<uint32_t>(g.channel) == c) start = g.patch;
        s->start[c] = start;
        s->ports[c] = static_cast<float>(std::find(s->order.begin(), s->order.end(), start) -
                                         s->order.begin());
    }
    live::LiveSetup setup;
    setup.record = false;
    s->session = live::openLiveSession(std::move(live), setup, s->versions);
    s->bank = std::move(*bank);
    s->bankText = text;
    s->bankFile = file;
    return s;
}

bool tryTake(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// The state's copy of a sound that has just started: its channels' patches.
void publishStart(Plugin& p) {
    Published& out = p.published;
    out.sound = p.sound.get();
    out.patch = p.sound->start;
    out.ports = p.seenPatchPort;
    out.size.fill(0);
    p.editSerial.fill(0);
    out.serial.fill(0);
}

// The audio thread: the new sound in place of the old (false while a save
// reads the state: the next block tries again).
bool takeIncoming(Plugin& p) {
    if (!p.incoming) return true;
    size_t slot = 0;
    while (slot < kRetiredSounds && p.retired[slot]) ++slot;
    if (slot == kRetiredSounds || !tryTake(p.publishing)) return false;
    p.retired[slot] = p.sound.release();
    p.sound.reset(p.incoming);
    p.incoming = nullptr;
    p.seenPatchPort = p.sound->ports;  // as they stand: only a port moved from here on selects
    for (uint32_t c = 0; c < 16; ++c)
        if (p.patchPort[c]) p.seenPatchPort[c] = *p.patchPort[c];
    publishStart(p);
    p.published.ports = p.seenPatchPort;
    p.publishing.store(false, std::memory_order_release);
    p.announceBank = true;
    return true;
}

// The audio thread, after a block: what the state needs, when no save reads it.
void publish(Plugin& p) {
    if (!tryTake(p.publishing)) return;
    Published& out = p.published;
    live::LiveSession& session = *p.sound->session;
    for (uint32_t c = 0; c < 16; ++c) {
        const int patch = live::channelPatch(session, c);
        if (patch < 0 && (out.patch[c] >= 0 || out.serial[c] != p.editSerial[c])) {
            size_t size = 0;
            const uint8_t* bytes = live::channelPatchBytes(session, c, size);
            std::memcpy(out.bytes[c].data(), bytes, size);
            out.size[c] = static_cast<uint16_t>(size);
        }
        out.patch[c] = patch;
        out.serial[c] = p.editSerial[c];
    }
    out.ports = p.seenPatchPort;
    p.publishing.store(false, std::memory_order_release);
}

// Lets the worker free what the audio thread has let go of.
void freeRetired(Plugin& p) {
    if (!p.schedule) return;
    for (Sound*& s : p.retired) {
        if (!s) continue;
        const WorkFree w{kWorkFree, s};
        if (p.schedule->schedule_work(p.schedule->handle, sizeof w, &w) == LV2_WORKER_SUCCESS)
            s = nullptr;
    }
}

// ---- instantiation ----

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    auto p = std::unique_ptr<Plugin>(new (std::nothrow) Plugin);
    if (!p) return nullptr;
    LV2_Log_Log* log = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            p->map = static_cast<LV2_URID_Map*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            p->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0)
            log = static_cast<LV2_Log_Log*>(features[i]->data);
    }
    if (!p->map) return nullptr;
    lv2_log_logger_init(&p->logger, p->map, log);
    auto urid = [&](const char* uri) { return p->map->map(p->map->handle, uri); };
    p->uris = {urid(LV2_MIDI__MidiEvent),
               urid(LV2_PATCH__Set),
               urid(LV2_PATCH__Get),
               urid(LV2_PATCH__property),
               urid(LV2_PATCH__value),
               urid(LV2_ATOM__Int),
               urid(LV2_ATOM__Float),
               urid(LV2_ATOM__String),
               urid(LV2_ATOM__Path),
               urid(LV2_ATOM__Chunk),
               urid(LV2_ATOM__Sequence),
               urid(LV2_ATOM__Blank),
               urid(LV2_ATOM__Object),
               urid(kStateBank),
               urid(kStateEdits),
               urid(kStatePorts),
               urid(kStatePatches),
               urid(kStateBankFile),
               urid(kBankFile)};
    lv2_atom_forge_init(&p->forge, p->map);
    const auto& infos = authoring::patchParams();
    for (uint32_t c = 0; c < 16; ++c)
        for (uint32_t i = 0; i < kPatchParams; ++i) {
            const LV2_URID u = urid(parameterUri(c, std::string(infos[i].name)).c_str());
            p->params[u] = {c, i, infos[i].kind == authoring::ValueKind::kBipolar};
            p->paramOrder.push_back(u);
        }
    std::string error;
    p->sound = buildSound(authoring::kBuiltinBankJson, "", error);
    if (!p->sound) return nullptr;
    p->seenPatchPort = p->sound->ports;
    publishStart(*p);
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

// ---- parameters ----

int paramValue(const Param& param, uint8_t byte) {
    return param.centred ? int{byte} - 64 : int{byte};
}

void sendValue(Plugin& p, LV2_URID property, int64_t frame) {
    if (!p.replies) return;
    LV2_Atom_Forge_Frame frameObj;
    lv2_atom_forge_frame_time(&p.forge, frame);
    lv2_atom_forge_object(&p.forge, &frameObj, 0, p.uris.patchSet);
    lv2_atom_forge_key(&p.forge, p.uris.patchProperty);
    lv2_atom_forge_urid(&p.forge, property);
    lv2_atom_forge_key(&p.forge, p.uris.patchValue);
    if (property == p.uris.bankFile) {
        const std::string& file = p.sound->bankFile;
        lv2_atom_forge_path(&p.forge, file.c_str(), static_cast<uint32_t>(file.size()));
    } else {
        const Param& param = p.params.at(property);
        size_t size = 0;
        const uint8_t* bytes = live::channelPatchBytes(*p.sound->session, param.channel, size);
        lv2_atom_forge_int(&p.forge,
                           paramValue(param, size > param.index ? bytes[param.index] : 0));
    }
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
    live::LiveSession& session = *p.sound->session;
    size_t size = 0;
    const uint8_t* now = live::channelPatchBytes(session, param.channel, size);
    if (size <= param.index || now[param.index] == byte) return;
    uint8_t bytes[live::kMaxPatchBytes];
    std::memcpy(bytes, now, size);
    bytes[param.index] = static_cast<uint8_t>(byte);
    live::setChannelPatch(session, param.channel, bytes, size, live::kNoVersion);
    ++p.editSerial[param.channel];
}

// A bankFile set: the worker reads the file (a path too long, or no worker
// to read it, is reported and leaves the sound as it is).
void requestBank(Plugin& p, const LV2_Atom* value) {
    if (!value || (value->type != p.uris.atomPath && value->type != p.uris.atomString)) return;
    const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const uint32_t length = static_cast<uint32_t>(strnlen(path, value->size));
    if (!p.schedule) {
        lv2_log_error(&p.logger, "viradaz: a bank file cannot be loaded: the host has no worker\n");
        return;
    }
    if (length == 0 || length > kMaxPathBytes) return;
    uint8_t message[4 + kMaxPathBytes];
    const uint32_t kind = kWorkLoad;
    std::memcpy(message, &kind, 4);
    std::memcpy(message + 4, path, length);
    p.schedule->schedule_work(p.schedule->handle, 4 + length, message);
}

void handleObject(Plugin& p, const LV2_Atom_Object* obj, int64_t frame) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, p.uris.patchProperty, &property, p.uris.patchValue, &value, 0);
    const LV2_URID which = property && property->type == p.forge.URID
                               ? reinterpret_cast<const LV2_Atom_URID*>(property)->body
                               : 0;
    if (obj->body.otype == p.uris.patchSet) {
        if (which == p.uris.bankFile)
            requestBank(p, value);
        else
            setValue(p, which, value);
    } else if (obj->body.otype == p.uris.patchGet) {
        if (which && (p.params.count(which) || which == p.uris.bankFile))
            sendValue(p, which, frame);
        else if (!which)
            p.getCursor = 0;  // all of them, a few each block (the bank file first)
    }
}

// ---- running ----

// The engine's next `count` samples into the scratch buffer.
void renderSource(void* user, float* dest, uint32_t count) {
    auto& p = *static_cast<Plugin*>(user);
    live::LiveSession& session = *p.sound->session;
    // Waiting events due within these samples, at their offsets.
    const uint64_t start = p.engineSamples;
    size_t kept = 0;
    for (const Plugin::Pending& e : p.pending) {
        if (e.at < start + count)
            live::sendMidi(session, static_cast<uint32_t>(e.at > start ? e.at - start : 0), e.bytes,
                           e.size);
        else
            p.pending[kept++] = e;
    }
    p.pending.resize(kept);
    live::renderLive(session, dest, count);
    p.engineSamples += count;
}

void run(LV2_Handle h, uint32_t frames) {
    auto& p = *static_cast<Plugin*>(h);
    takeIncoming(p);
    // The patch ports: a new value selects that preset.
    for (uint32_t c = 0; c < 16; ++c) {
        if (!p.patchPort[c]) continue;
        const float v = *p.patchPort[c];
        if (v == p.seenPatchPort[c]) continue;
        p.seenPatchPort[c] = v;
        const long index = std::lround(v);
        if (index >= 0 && static_cast<size_t>(index) < p.sound->order.size())
            live::selectPatch(*p.sound->session, c, p.sound->order[static_cast<size_t>(index)]);
    }
    // The notify port's room, for replies.
    LV2_Atom_Forge_Frame seq;
    p.replies = p.notify != nullptr;
    if (p.replies) {
        lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify),
                                  p.notify->atom.size);
        lv2_atom_forge_sequence_head(&p.forge, &seq, 0);
        if (p.announceBank) sendValue(p, p.uris.bankFile, 0);
        p.announceBank = false;
    }
    if (p.control) {
        // (The sound may change within the loop, should the host's worker
        // answer at once: nothing here holds on to it.)
        LV2_ATOM_SEQUENCE_FOREACH(p.control, ev) {
            const int64_t at = std::clamp<int64_t>(ev->time.frames, 0, frames ? frames - 1 : 0);
            if (ev->body.type == p.uris.midiEvent) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(ev + 1);
                if (!p.resampled) {
                    live::sendMidi(*p.sound->session, static_cast<uint32_t>(at), bytes,
                                   ev->body.size);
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
        if (p.getCursor == 0) sendValue(p, p.uris.bankFile, 0);
        for (uint32_t n = 0; p.getCursor < p.paramOrder.size() && n < kGetsPerRun; ++n)
            sendValue(p, p.paramOrder[p.getCursor++], 0);
        lv2_atom_forge_pop(&p.forge, &seq);
    }
    if (p.latency) *p.latency = static_cast<float>(p.latencyFrames);
    const float gain = p.volume ? std::clamp(*p.volume, 0.0f, 2.0f) : 1.0f;
    if (p.left && p.right) {
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(frames - done, kScratchFrames);
            float* s = p.scratch.get();
            if (p.resampled) {
                pull(p.stream, s, n, renderSource, &p);
            } else {
                live::renderLive(*p.sound->session, s, n);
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
    publish(p);
    freeRetired(p);
}

void cleanup(LV2_Handle h) {
    auto* p = static_cast<Plugin*>(h);
    delete p->incoming;
    for (Sound* s : p->retired) delete s;
    delete p;
}

// ---- the worker ----

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto& p = *static_cast<Plugin*>(h);
    uint32_t kind = 0;
    if (size < 4) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&kind, data, 4);
    if (kind == kWorkFree && size == sizeof(WorkFree)) {
        WorkFree w;
        std::memcpy(&w, data, sizeof w);
        delete w.sound;
        return LV2_WORKER_SUCCESS;
    }
    if (kind != kWorkLoad) return LV2_WORKER_ERR_UNKNOWN;
    const std::string path(static_cast<const char*>(data) + 4, size - 4);
    std::ifstream in(path, std::ios::binary);
    std::string text, error;
    if (!in) {
        error = path + ": cannot open the file";
    } else {
        // No more than the limit and a byte is read.
        text.resize(kMaxBankFileBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (in.bad()) error = path + ": cannot read the file";
        if (text.size() > kMaxBankFileBytes) error = path + ": larger than 16 MiB";
    }
    std::unique_ptr<Sound> sound;
    if (error.empty()) sound = buildSound(text, path, error);
    if (!sound) {
        lv2_log_error(&p.logger, "viradaz: %s\n", error.c_str());
        return LV2_WORKER_SUCCESS;
    }
    const WorkLoaded loaded{sound.get()};
    if (respond(handle, sizeof loaded, &loaded) != LV2_WORKER_SUCCESS) {
        lv2_log_error(&p.logger, "viradaz: %s: the host took no answer from its worker\n",
                      path.c_str());
        return LV2_WORKER_ERR_NO_SPACE;
    }
    sound.release();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status workResponse(LV2_Handle h, uint32_t size, const void* data) {
    auto& p = *static_cast<Plugin*>(h);
    if (size != sizeof(WorkLoaded)) return LV2_WORKER_ERR_UNKNOWN;
    WorkLoaded loaded;
    std::memcpy(&loaded, data, sizeof loaded);
    // A load answered before the last was taken over: the last is let go of.
    if (p.incoming) {
        for (Sound*& slot : p.retired)
            if (!slot) {
                slot = p.incoming;
                p.incoming = nullptr;
                break;
            }
        delete p.incoming;  // every slot taken (loads far faster than blocks): freed here
    }
    p.incoming = loaded.sound;
    takeIncoming(p);
    return LV2_WORKER_SUCCESS;
}

// ---- state ----

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                      uint32_t, const LV2_Feature* const*) {
    auto& p = *static_cast<Plugin*>(h);
    // The audio thread holds the flag for a copy of a few kilobytes at most.
    while (!tryTake(p.publishing)) std::this_thread::yield();
    const Published& s = p.published;
    const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    const std::string& text = s.sound->bankText;
    LV2_State_Status status =
        store(handle, p.uris.stateBank, text.c_str(), text.size() + 1, p.uris.atomString, flags);
    const std::string& file = s.sound->bankFile;
    store(handle, p.uris.stateBankFile, file.c_str(), file.size() + 1, p.uris.atomString, flags);
    // Each edited channel: its number, the patch's size (two bytes), the patch.
    std::vector<uint8_t> edits;
    std::array<int32_t, 16> patches{};
    for (uint32_t c = 0; c < 16; ++c) {
        patches[c] = s.patch[c];
        if (s.patch[c] >= 0) continue;
        edits.push_back(static_cast<uint8_t>(c));
        edits.push_back(static_cast<uint8_t>(s.size[c]));
        edits.push_back(static_cast<uint8_t>(s.size[c] >> 8));
        edits.insert(edits.end(), s.bytes[c].begin(), s.bytes[c].begin() + s.size[c]);
    }
    const std::array<float, 16> ports = s.ports;
    p.publishing.store(false, std::memory_order_release);
    store(handle, p.uris.statePatches, patches.data(), sizeof patches, p.uris.atomChunk, flags);
    store(handle, p.uris.stateEdits, edits.data(), edits.size(), p.uris.atomChunk, flags);
    store(handle, p.uris.statePorts, ports.data(), sizeof ports, p.uris.atomChunk, flags);
    return status;
}

// Keys that are missing leave what they hold as it is, so that a preset (a
// state of port values alone) changes nothing here.
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
    auto& p = *static_cast<Plugin*>(h);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* bank = retrieve(handle, p.uris.stateBank, &size, &type, &flags);
    if (bank && type == p.uris.atomString && size > 0) {
        const std::string text(static_cast<const char*>(bank),
                               strnlen(static_cast<const char*>(bank), size));
        std::string file;
        const void* name = retrieve(handle, p.uris.stateBankFile, &size, &type, &flags);
        if (name && type == p.uris.atomString)
            file.assign(static_cast<const char*>(name),
                        strnlen(static_cast<const char*>(name), size));
        std::string error;
        auto sound = buildSound(text, file, error);
        if (!sound) {
            lv2_log_error(&p.logger, "viradaz: %s\n", error.c_str());
            return LV2_STATE_ERR_UNKNOWN;
        }
        delete p.incoming;
        p.incoming = nullptr;
        for (Sound*& s : p.retired) {
            delete s;
            s = nullptr;
        }
        p.sound = std::move(sound);
        p.seenPatchPort = p.sound->ports;
        publishStart(p);
        p.announceBank = true;
    }
    Published& out = p.published;
    live::LiveSession& session = *p.sound->session;
    const void* ports = retrieve(handle, p.uris.statePorts, &size, &type, &flags);
    if (ports && size == sizeof p.seenPatchPort) {
        std::memcpy(p.seenPatchPort.data(), ports, size);
        out.ports = p.seenPatchPort;
    }
    const void* patches = retrieve(handle, p.uris.statePatches, &size, &type, &flags);
    if (patches && size == 16 * sizeof(int32_t)) {
        std::array<int32_t, 16> each{};
        std::memcpy(each.data(), patches, size);
        for (uint32_t c = 0; c < 16; ++c)
            if (each[c] >= 0 && each[c] != out.patch[c] &&
                static_cast<size_t>(each[c]) < p.sound->bank.patches.size()) {
                live::selectPatch(session, c, each[c]);
                out.patch[c] = each[c];
            }
    }
    const auto* edits =
        static_cast<const uint8_t*>(retrieve(handle, p.uris.stateEdits, &size, &type, &flags));
    for (size_t i = 0; edits && i + 3 <= size;) {
        const uint32_t c = edits[i] & 15u;
        const size_t n = edits[i + 1] | static_cast<size_t>(edits[i + 2]) << 8;
        if (i + 3 + n > size || n > live::kMaxPatchBytes) break;
        live::setChannelPatch(session, c, edits + i + 3, n, live::kNoVersion);
        size_t now = 0;
        const uint8_t* bytes = live::channelPatchBytes(session, c, now);
        std::memcpy(out.bytes[c].data(), bytes, now);
        out.size[c] = static_cast<uint16_t>(now);
        out.patch[c] = -1;
        ++p.editSerial[c];
        out.serial[c] = p.editSerial[c];
        i += 3 + n;
    }
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connect, nullptr,
                                    run,        nullptr,     cleanup, extensionData};

}  // namespace

}  // namespace viradaz::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &viradaz::lv2::kDescriptor : nullptr;
}
