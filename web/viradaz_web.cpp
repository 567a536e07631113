// The page's way into the native code. The page and its workers call these
// functions of the WebAssembly build; everything behind them is the code the
// native programs run:
//
// - a file the user gives is written into the in-memory file system and read
//   by the player's loader (loadModuleFile, the validator with its one-line
//   reasons) or, for a song, by the song reader of the authoring library and
//   then validated as `ktz build` validates it;
// - the facts shown are those of `ktz info` (authoring/inspect.h);
// - playback is a Playback (player/seek.h) with the seed `ktz render` uses,
//   so the page plays the samples `ktz render` writes and seeks exactly; its
//   muting and channel peaks are ktz play's;
// - whole renders (the song's length, the WAV download) are renderOffline,
//   as `ktz render` runs it.
//
// Sample positions cross into JavaScript as doubles, which hold every
// integer up to 2^53 exactly.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "authoring/inspect.h"
#include "authoring/midi/import.h"
#include "authoring/patches/demo.h"
#include "authoring/patches/names.h"
#include "authoring/song/song_format.h"
#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "live/live_session.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/offline_render.h"
#include "player/seek.h"
#include "player/song_length.h"
#include "player/timeline.h"
#include "viradaz/version.h"

namespace viradaz::authoring {
extern const char* const kBuiltinBankJson;  // examples/bank.json, compiled in
}

namespace viradaz::web {

namespace {

// The seed of `ktz render` without --seed: every render of a module is the
// same, in the page as on the command line.
constexpr uint32_t kRenderSeed = 0;

// Snapshot memory of a page's playback. A song of the flagship's weight
// needs about 370 KB a snapshot, so this keeps one a second for about a
// minute and a half, one every two seconds for three minutes, and so on.
constexpr uint64_t kPageSnapshotMemory = 32ull << 20;

// Samples a playback renders per call at most (the worklet asks for 128).
constexpr uint32_t kMaxRenderCount = 4096;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// A file the page opened: the module's bytes when it is one (a song is
// built into one), or why it was refused.
struct Loaded {
    std::vector<uint8_t> bytes;      // the validated module
    std::string error;               // one line, "NAME: reason"; empty when loaded
    std::vector<std::string> notes;  // warnings of the song reader, "NAME: warning: ..."
    std::string infoJson;            // ktz info --json
    std::string infoText;            // ktz info
    std::string notesText;           // notes, one per line
};

// A playback for the worklet: the module's bytes (the playback reads them in
// place), the playback itself, and the buffer it renders into.
struct Player {
    std::vector<uint8_t> bytes;
    Playback playback;
    std::unique_ptr<float[]> buffer;  // kMaxRenderCount interleaved stereo samples
    float peaks[kChannels] = {};      // per channel: the largest magnitude its strip added
                                      // to the mix in the last render, 0 when muted
    uint64_t prepareUntil = 0;        // where prepare stops: past the end of any render
    std::atomic<bool> prepareStop{false};
};

// A whole render: interleaved 16-bit or float samples.
struct Render {
    std::vector<int16_t> pcm;
    std::vector<float> floats;
    uint64_t samples = 0;
};

// A text handed to the page (JSON, a song, a bank), freed by vzTextFree.
struct Text {
    std::string text;
};

// The instrument the patch editor plays: a live session (live/) of the
// bundled bank with seed 0, whose channel 1 plays the patch being edited
// (an edit reaches the notes that sound at the next control frame), and
// the song's (or the default) master settings. MIDI messages reach it at
// their sample within a render; those due later wait here. Started again,
// it is a new session from sample 0, as a module starts.
struct Live {
    struct Event {
        uint32_t offset;  // sample from the start of the next render
        uint8_t bytes[3];
        uint8_t size;
    };
    std::shared_ptr<live::PatchVersions> versions;
    live::LiveSessionPtr session;
    std::vector<uint8_t> master;                          // 21 bytes, or empty: the default
    std::array<std::vector<uint8_t>, kChannels> patches;  // edited ones (engine form), by channel
    std::vector<Event> later;                             // messages for later renders
    std::unique_ptr<float[]> buffer;  // kMaxRenderCount interleaved stereo samples
    float peaks[kChannels] = {};
};
namespace {

// Writes module events as a module and validates it, as `ktz build` and
// `ktz import-midi` do, with their messages.
void encode(Loaded& out, const ModuleData& data, const std::string& name) {
    std::string why;
    std::vector<uint8_t> bytes = writeModule(data, &why);
    if (bytes.empty()) {
        out.error = name + ": " + why;
        return;
    }
    const ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        out.error = name + ": the module would not play: " + check.reason;
        return;
    }
    out.bytes = std::move(bytes);
}

// Builds a song into validated module bytes, as `ktz build` does.
void loadSong(Loaded& out, const std::string& path, const std::string& name) {
    std::string text, why;
    if (!authoring::readFileText(path, text, why)) {
        out.error = name + ": " + why;
        return;
    }
    authoring::Diagnostics diag;
    const std::optional<ModuleData> data = authoring::buildSong(text, directoryOf(path), diag);
    for (const std::string& w : diag.warnings) out.notes.push_back(name + ": warning: " + w);
    if (!data) {
        out.error = name + ": " + (diag.errors.empty() ? "not a song" : diag.errors.front());
        if (diag.errors.size() > 1)
            out.error += " (and " + std::to_string(diag.errors.size() - 1) + " more errors)";
        return;
    }
    encode(out, *data, name);
}

// Imports a Standard MIDI File through the bundled bank, as `ktz import-midi`
// does without options.
void loadMidi(Loaded& out, const std::string& path, const std::string& name) {
    std::string text, why;
    if (!authoring::readFileText(path, text, why)) {
        out.error = name + ": " + why;
        return;
    }
    authoring::Diagnostics diag;
    const std::optional<authoring::Bank> bank = authoring::builtinBank(diag);
    if (!bank) {
        out.error = name + ": the bundled bank does not load";
        return;
    }
    const authoring::MidiImport imported =
        authoring::importMidi(reinterpret_cast<const uint8_t*>(text.data()), text.size(), *bank);
    if (!imported.error.empty()) {
        out.error = name + ": " + imported.error;
        return;
    }
    for (const std::string& line : imported.summary) out.notes.push_back(name + ": " + line);
    encode(out, imported.module, name);
}

void describe(Loaded& out) {
    Module m;
    buildIndex(m, out.bytes.data(), out.bytes.size());
    out.infoJson = authoring::moduleInfoJson(m);
    out.infoText = authoring::moduleInfoText(m);
}

// ---- patches as the page holds them ------------------------------------------
//
// The page holds a patch in the engine's byte form (patchBytes: the 77
// parameters, the polyphony, the route count and the routes) and reads
// them in JSON made here.

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char* kHex = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// {"name", "description", "keys", "programs": [..], "category", "tags": [..],
// "demoKey" (or null), "bytes": [engine form]}
void appendPatchJson(std::string& out, const authoring::PatchDef& p) {
    out += "{\"name\":";
    appendJsonString(out, p.name);
    out += ",\"description\":";
    appendJsonString(out, p.description);
    out += ",\"keys\":";
    appendJsonString(out, p.keys);
    out += ",\"programs\":[";
    for (size_t i = 0; i < p.programs.size(); ++i)
        out += (i ? "," : "") + std::to_string(p.programs[i]);
    out += "],\"category\":";
    appendJsonString(out, p.category);
    out += ",\"tags\":[";
    for (size_t i = 0; i < p.tags.size(); ++i) {
        if (i) out += ",";
        appendJsonString(out, p.tags[i]);
    }
    out += "],\"demoKey\":" + (p.demoKey ? std::to_string(*p.demoKey) : std::string("null"));
    out += ",\"bytes\":[";
    const std::vector<uint8_t> bytes = authoring::patchBytes(p);
    for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    out += "]}";
}

// A patch from its engine form, or nothing when the bytes are not one.
std::optional<authoring::PatchDef> patchFromBytes(const uint8_t* b, uint32_t size) {
    if (size < kPatchHeaderBytes || size != kPatchHeaderBytes + kRouteBytes * b[kRouteCountOffset])
        return std::nullopt;
    authoring::PatchDef p;
    std::copy(b, b + kPatchParams, p.bytes.begin());
    p.maxPolyphony = b[kMaxPolyphonyOffset];
    for (uint32_t r = 0; r < b[kRouteCountOffset]; ++r) {
        const uint8_t* route = b + kRoutesOffset + kRouteBytes * r;
        p.routes.push_back({route[kRouteSource], route[kRouteAmount], route[kRouteDestination]});
    }
    return p;
}

// ---- the live instrument ------------------------------------------------------

// Opens a new session for the instrument: every channel with the bank's
// starting patch, then the edited ones. False when memory is short.
bool startLive(Live& l) {
    static const std::optional<authoring::Bank> bank = [] {
        authoring::Diagnostics diag;
        return authoring::builtinBank(diag);
    }();
    if (!bank) return false;
    std::string error;
    std::unique_ptr<live::LiveBank> liveBank =
        live::makeLiveBank(*bank, authoring::defaultMelodicChannels(*bank), {}, *l.versions, error);
    if (!liveBank) return false;
    live::LiveSetup setup;
    setup.seed = kRenderSeed;
    setup.master = l.master;
    setup.record = false;
    l.session = live::openLiveSession(std::move(liveBank), setup, l.versions);
    for (uint32_t c = 0; c < kChannels; ++c) {
        const std::vector<uint8_t>& p = l.patches[c];
        if (!p.empty()) live::setChannelPatch(*l.session, c, p.data(), p.size(), live::kNoVersion);
    }
    l.later.clear();
    return true;
}

}  // namespace

}  // namespace viradaz::web

using viradaz::web::Live;
using viradaz::web::Loaded;
using viradaz::web::Player;
using viradaz::web::Render;
using viradaz::web::Text;

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* vzVersion() {
    return VIRADAZ_VERSION;
}

// The bundled patch bank (examples/bank.json), for songs that name
// "bank.json" when the user gave none.
EMSCRIPTEN_KEEPALIVE const char* vzBuiltinBank() {
    return viradaz::authoring::kBuiltinBankJson;
}

// ---- opening a file --------------------------------------------------------

// Reads the file at `path` of the in-memory file system; `name` is what the
// user calls it, for the messages. A name ending in .json is a song, .mid or
// .midi a Standard MIDI File, anything else a module. Never null.
EMSCRIPTEN_KEEPALIVE Loaded* vzLoad(const char* path, const char* name) {
    auto* out = new Loaded;
    const std::string p = path, n = name;
    try {
        std::string lower = n;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (viradaz::web::endsWith(lower, ".json")) {
            viradaz::web::loadSong(*out, p, n);
        } else if (viradaz::web::endsWith(lower, ".mid") ||
                   viradaz::web::endsWith(lower, ".midi")) {
            viradaz::web::loadMidi(*out, p, n);
        } else {
            const viradaz::LoadResult r = viradaz::loadModuleFile(p, out->bytes);
            if (!r.ok()) out->error = viradaz::describeLoadFailure(n, r);
        }
        if (out->error.empty()) viradaz::web::describe(*out);
    } catch (const std::bad_alloc&) {
        out->bytes.clear();
        out->error = n + ": not enough memory for it";
    } catch (const std::exception& e) {
        out->bytes.clear();
        out->error = n + ": " + e.what();
    }
    if (!out->error.empty()) out->bytes.clear();
    for (const std::string& line : out->notes) out->notesText += line + "\n";
    return out;
}

EMSCRIPTEN_KEEPALIVE const char* vzLoadedError(const Loaded* l) {
    return l->error.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* vzLoadedNotes(const Loaded* l) {
    return l->notesText.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* vzLoadedInfoJson(const Loaded* l) {
    return l->infoJson.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* vzLoadedInfoText(const Loaded* l) {
    return l->infoText.c_str();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* vzLoadedBytes(const Loaded* l) {
    return l->bytes.data();
}
EMSCRIPTEN_KEEPALIVE uint32_t vzLoadedSize(const Loaded* l) {
    return static_cast<uint32_t>(l->bytes.size());
}
EMSCRIPTEN_KEEPALIVE void vzLoadedFree(Loaded* l) {
    delete l;
}

// ---- playback (the worklet) ------------------------------------------------

// Opens a playback of module bytes (copied), validated again here since they
// come from another scope. Null when they are not a valid module or memory
// is short.
EMSCRIPTEN_KEEPALIVE Player* vzPlayerOpen(const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    if (size == 0 || !validateModule(bytes, size).ok) return nullptr;
    try {
        auto player = std::make_unique<Player>();
        player->bytes.assign(bytes, bytes + size);
        player->buffer = std::make_unique<float[]>(2 * size_t{web::kMaxRenderCount});
        PlaybackConfig config;
        config.seed = web::kRenderSeed;
        config.snapshotMemory = web::kPageSnapshotMemory;
        config.prepareEngine = true;
        if (!open(player->playback, player->bytes.data(), player->bytes.size(), config))
            return nullptr;
        Module m;
        buildIndex(m, player->bytes.data(), player->bytes.size());
        const OfflineRenderOptions defaults;
        player->prepareUntil = walkTimeline(m).lastSample + defaults.tailSamples;
        // Each prepare call renders one step: the probe of prepare's engine
        // asks it to stop at the first block, so the step ends there.
        RenderProbe& probe = player->playback.ahead.engine->probe;
        probe.context = &player->prepareStop;
        probe.onBlock = [](void* context, uint32_t) {
            static_cast<std::atomic<bool>*>(context)->store(true);
        };
        return player.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The buffer vzPlayerRender fills: 2 * 4096 floats.
EMSCRIPTEN_KEEPALIVE float* vzPlayerBuffer(Player* p) {
    return p->buffer.get();
}

// Renders the next `count` samples (at most 4096) into the buffer, and
// the channels' peaks in them.
EMSCRIPTEN_KEEPALIVE void vzPlayerRender(Player* p, uint32_t count) {
    count = std::min(count, viradaz::web::kMaxRenderCount);
    std::fill(std::begin(p->peaks), std::end(p->peaks), 0.0f);
    p->playback.channelPeaks = p->peaks;
    viradaz::render(p->playback, p->buffer.get(), count);
    p->playback.channelPeaks = nullptr;
}

// Leaves the channels of `mask` (bit ch for channel ch + 1) out of the mix
// from the next render on, as ktz play's mute does: the song goes on
// underneath, and after the last unmute it is the song's exactly again.
EMSCRIPTEN_KEEPALIVE void vzPlayerMute(Player* p, uint32_t mask) {
    p->playback.mutedChannels.store(mask & 0xFFFFu);
}

EMSCRIPTEN_KEEPALIVE void vzPlayerSeek(Player* p, double sample) {
    viradaz::seek(p->playback, static_cast<uint64_t>(std::max(0.0, sample)));
}

EMSCRIPTEN_KEEPALIVE double vzPlayerPosition(const Player* p) {
    return static_cast<double>(viradaz::playbackPosition(p->playback));
}

// One step of rendering ahead for snapshots (at most 4096 samples); returns
// the sample up to which seeks are fast.
EMSCRIPTEN_KEEPALIVE double vzPlayerPrepare(Player* p) {
    p->prepareStop.store(false);
    return static_cast<double>(viradaz::prepare(p->playback, p->prepareUntil, &p->prepareStop));
}

// The sample up to which prepare has rendered.
EMSCRIPTEN_KEEPALIVE double vzPlayerAhead(const Player* p) {
    return static_cast<double>(p->playback.ahead.position);
}

// The channels' peaks in the last render: 16 floats, 1.0 = full scale.
EMSCRIPTEN_KEEPALIVE const float* vzPlayerPeaks(const Player* p) {
    return p->peaks;
}

EMSCRIPTEN_KEEPALIVE void vzPlayerClose(Player* p) {
    if (!p) return;
    viradaz::close(p->playback);
    delete p;
}

// Puts a patch (engine form) in place of program `program`'s while the song
// plays: from the next control frame on, the song's notes on it sound the
// new patch. Only a patch of the same size fits in place (the same number
// of routes); returns 1 when it was put there, 0 when it was not. Seeks and
// the snapshots after this no longer render the song exactly: the page
// rebuilds the song with the patch and moves over to that.
EMSCRIPTEN_KEEPALIVE int vzPlayerSetPatch(Player* p, int program, const uint8_t* bytes,
                                          uint32_t size) {
    using namespace viradaz;
    const Module& m = p->playback.main.player->module;
    uint8_t* region = p->bytes.data() + m.patchMapStart;
    const size_t regionSize = p->bytes.size() - m.patchMapStart;
    const size_t entry = static_cast<size_t>(program & kProgramMask) * kPatchMapEntryBytes;
    if (entry + kPatchMapEntryBytes > regionSize) return 0;
    const uint32_t off = static_cast<uint32_t>(region[entry]) | region[entry + 1] << 8 |
                         region[entry + 2] << 16 | static_cast<uint32_t>(region[entry + 3]) << 24;
    if (off > regionSize || regionSize - off < kPatchHeaderBytes) return 0;
    const size_t oldSize =
        kPatchHeaderBytes + kRouteBytes * size_t{region[off + kRouteCountOffset]};
    if (size != oldSize || regionSize - off < oldSize || !web::patchFromBytes(bytes, size))
        return 0;
    std::copy(bytes, bytes + size, region + off);
    return 1;
}

// ---- patches and banks -----------------------------------------------------

// The parameters as the song format names them: {"patch": [{name, kind
// (plain, bipolar, enum or bool), names, default}], "sources": [route
// source names]}, the patch's 77 in the order of their bytes.
EMSCRIPTEN_KEEPALIVE const char* vzParamTable() {
    using namespace viradaz::authoring;
    static const std::string table = [] {
        std::string out = "{\"patch\":[";
        bool first = true;
        for (const ParamInfo& p : patchParams()) {
            if (!first) out += ",";
            first = false;
            out += "{\"name\":";
            viradaz::web::appendJsonString(out, std::string(p.name));
            const char* kinds[] = {"plain", "bipolar", "enum", "bool"};
            out += ",\"kind\":\"" + std::string(kinds[static_cast<int>(p.kind)]) + "\",\"names\":[";
            for (size_t i = 0; i < p.names.size(); ++i) {
                if (i) out += ",";
                viradaz::web::appendJsonString(out, std::string(p.names[i]));
            }
            out += "],\"default\":" + std::to_string(p.defaultByte) + "}";
        }
        out += "],\"sources\":[";
        for (uint8_t i = 0;; ++i) {
            const std::string_view name = routeSourceName(i);
            if (name.empty()) break;
            if (i) out += ",";
            viradaz::web::appendJsonString(out, std::string(name));
        }
        out += "]}";
        return out;
    }();
    return table.c_str();
}

// Reads a bank's text as `ktz` reads banks (the bases resolved): {"patches":
// [patch]} or {"error": "NAME: ..."}; see appendPatchJson.
EMSCRIPTEN_KEEPALIVE Text* vzBankRead(const char* text, const char* name) {
    using namespace viradaz;
    auto* out = new Text;
    try {
        authoring::Diagnostics diag;
        const std::optional<authoring::Bank> bank = authoring::parseBank(text, name, diag);
        if (!bank) {
            std::string error =
                diag.errors.empty() ? std::string(name) + ": not a bank" : diag.errors.front();
            if (diag.errors.size() > 1)
                error += " (and " + std::to_string(diag.errors.size() - 1) + " more errors)";
            out->text = "{\"error\":";
            web::appendJsonString(out->text, error);
            out->text += "}";
            return out;
        }
        out->text = "{\"patches\":[";
        for (size_t i = 0; i < bank->patches.size(); ++i) {
            if (i) out->text += ",";
            web::appendPatchJson(out->text, bank->patches[i]);
        }
        out->text += "]}";
    } catch (const std::bad_alloc&) {
        out->text = "{\"error\":\"not enough memory for the bank\"}";
    }
    return out;
}

// The demo of a bank's patch: the module in which it plays its category's
// phrase alone on channel 1 (authoring/patches/demo.h), or one audition
// note of a second when the bank gives it no phrase. `patch` (engine form,
// size 0: the bank's own) is what plays.
EMSCRIPTEN_KEEPALIVE Loaded* vzDemoModule(const char* bankText, const char* bankName,
                                          const char* patchName, const uint8_t* patch,
                                          uint32_t size) {
    using namespace viradaz;
    auto* out = new Loaded;
    try {
        authoring::Diagnostics diag;
        const std::optional<authoring::Bank> bank = authoring::parseBank(bankText, bankName, diag);
        const authoring::PatchDef* def = bank ? bank->find(patchName) : nullptr;
        if (!def) {
            out->error = std::string(bankName) + ": no patch \"" + patchName + "\"";
            return out;
        }
        authoring::PatchDef played = *def;
        if (size) {
            const std::optional<authoring::PatchDef> edited = web::patchFromBytes(patch, size);
            if (!edited) {
                out->error = std::string(patchName) + ": not a patch";
                return out;
            }
            played.bytes = edited->bytes;
            played.maxPolyphony = edited->maxPolyphony;
            played.routes = edited->routes;
        }
        std::vector<authoring::PhraseNote> phrase = authoring::demoPhrase(*bank, *def);
        double bpm = 120;
        if (phrase.empty()) {
            phrase.push_back({0, authoring::auditionKey(*bank, *def), 2, 100});
        } else {
            bpm = bank->category(def->category)->bpm;
        }
        web::encode(*out, authoring::patchModule(played, phrase, bpm), patchName);
        if (out->error.empty()) web::describe(*out);
    } catch (const std::bad_alloc&) {
        out->bytes.clear();
        out->error = std::string(patchName) + ": not enough memory for its demo";
    }
    return out;
}

// The patch that program `program` plays in a validated module, as
// appendPatchJson writes it; empty when it has none.
EMSCRIPTEN_KEEPALIVE Text* vzModulePatch(const uint8_t* bytes, uint32_t size, int program) {
    using namespace viradaz;
    auto* out = new Text;
    if (size == 0 || !validateModule(bytes, size).ok) return out;
    Module m;
    buildIndex(m, bytes, size);
    const std::optional<authoring::PatchDef> patch = authoring::readPatch(
        bytes + m.patchMapStart, size - m.patchMapStart, program & kProgramMask);
    if (patch) web::appendPatchJson(out->text, *patch);
    return out;
}

// A patch (engine form) named `name` in the song form, as `ktz export`
// writes patches: against the default patch, or with `baseSize` against the
// base patch `base` (engine form) named `baseName`. Empty when the bytes
// are not patches.
EMSCRIPTEN_KEEPALIVE Text* vzPatchText(const uint8_t* bytes, uint32_t size, const char* name,
                                       const uint8_t* base, uint32_t baseSize,
                                       const char* baseName) {
    using namespace viradaz;
    auto* out = new Text;
    std::optional<authoring::PatchDef> patch = web::patchFromBytes(bytes, size);
    if (!patch) return out;
    patch->name = name;
    std::optional<authoring::PatchDef> from;
    if (baseSize) {
        from = web::patchFromBytes(base, baseSize);
        if (!from) return out;
        from->name = baseName;
    }
    out->text = authoring::patchText(*patch, from ? &*from : nullptr);
    return out;
}

// A validated module as a song, as `ktz export` writes it, its patches
// named after the bundled bank's where they are the same (the song then
// lists "bank.json"). Empty, with the reason in the second text, when it
// cannot be written.
EMSCRIPTEN_KEEPALIVE Text* vzExportSong(const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    auto* out = new Text;
    if (size == 0 || !validateModule(bytes, size).ok) return out;
    try {
        Module m;
        buildIndex(m, bytes, size);
        authoring::Diagnostics diag;
        const std::optional<authoring::Bank> bank = authoring::builtinBank(diag);
        authoring::ExportOptions options;
        if (bank) {
            options.bank = &*bank;
            options.bankPath = "bank.json";
        }
        std::string error;
        out->text = authoring::exportSong(m, error, options).value_or("");
    } catch (const std::bad_alloc&) {
        out->text.clear();
    }
    return out;
}

// JSON text laid out as songs are; empty when it is not JSON.
EMSCRIPTEN_KEEPALIVE Text* vzLayoutJson(const char* text) {
    auto* out = new Text;
    try {
        out->text = viradaz::authoring::layoutJsonText(text).value_or("");
    } catch (const std::bad_alloc&) {
        out->text.clear();
    }
    return out;
}

EMSCRIPTEN_KEEPALIVE const char* vzText(const Text* t) {
    return t->text.c_str();
}
EMSCRIPTEN_KEEPALIVE void vzTextFree(Text* t) {
    delete t;
}

// ---- the live instrument (the patch editor's) ------------------------------

// The editor's instrument with the bundled bank's patches and the default
// master settings, started; null when memory is short.
EMSCRIPTEN_KEEPALIVE Live* vzLiveOpen() {
    using namespace viradaz;
    try {
        auto l = std::make_unique<Live>();
        l->versions = std::make_shared<live::PatchVersions>();
        l->buffer = std::make_unique<float[]>(2 * size_t{web::kMaxRenderCount});
        l->later.reserve(256);
        if (!web::startLive(*l)) return nullptr;
        return l.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Gives channel `channel` (0..15) a patch (engine form): heard from the next
// control frame on, by the notes that sound too. 0 when the bytes are not a
// patch.
EMSCRIPTEN_KEEPALIVE int vzLiveSetPatch(Live* l, int channel, const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    if (channel < 0 || channel >= static_cast<int>(kChannels) || !web::patchFromBytes(bytes, size))
        return 0;
    l->patches[static_cast<size_t>(channel)].assign(bytes, bytes + size);
    live::setChannelPatch(*l->session, static_cast<uint32_t>(channel), bytes, size,
                          live::kNoVersion);
    return 1;
}

// The master settings of a validated module (none: the default ones), from
// the next vzLiveRestart on.
EMSCRIPTEN_KEEPALIVE void vzLiveSetMaster(Live* l, const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    l->master.clear();
    if (size == 0 || !validateModule(bytes, size).ok) return;
    Module m;
    buildIndex(m, bytes, size);
    if (m.globalParamsSize < kGlobalParamsBytes) return;
    l->master.assign(bytes + m.globalParamsStart, bytes + m.globalParamsStart + kGlobalParamsBytes);
}

// Starts the instrument again from its first sample, every note silent: a
// new session. 0 when memory is short (the old one plays on).
EMSCRIPTEN_KEEPALIVE int vzLiveRestart(Live* l) {
    try {
        return viradaz::web::startLive(*l) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// A MIDI channel message for the instrument at sample `offset` of the next
// render (later offsets wait for later renders).
EMSCRIPTEN_KEEPALIVE void vzLiveEvent(Live* l, uint32_t offset, int status, int data1, int data2) {
    if (l->later.size() >= l->later.capacity()) return;  // a flood: the rest is dropped
    const int kind = (status >> 4) & 0xF;
    const uint8_t size = kind == 0xC || kind == 0xD ? 2 : 3;
    l->later.push_back({offset,
                        {static_cast<uint8_t>(status | 0x80), static_cast<uint8_t>(data1 & 0x7F),
                         static_cast<uint8_t>(data2 & 0x7F)},
                        size});
}

// Renders the next `count` samples (at most 4096) into the buffer, the
// messages due in them at their samples, and the channels' peaks in them.
EMSCRIPTEN_KEEPALIVE void vzLiveRender(Live* l, uint32_t count) {
    using namespace viradaz;
    count = std::min(count, web::kMaxRenderCount);
    size_t kept = 0;
    for (const Live::Event& e : l->later) {
        if (e.offset < count) {
            live::sendMidi(*l->session, e.offset, e.bytes, e.size);
        } else {
            l->later[kept] = e;
            l->later[kept++].offset -= count;
        }
    }
    l->later.resize(kept);
    live::renderLive(*l->session, l->buffer.get(), count);
    // The meters keep the largest peak until it is taken; this takes it.
    const live::LivePeaks peaks = live::takePeaks(*l->session);
    std::copy(peaks.channels.begin(), peaks.channels.end(), l->peaks);
}

EMSCRIPTEN_KEEPALIVE float* vzLiveBuffer(Live* l) {
    return l->buffer.get();
}
EMSCRIPTEN_KEEPALIVE const float* vzLivePeaks(const Live* l) {
    return l->peaks;
}
EMSCRIPTEN_KEEPALIVE void vzLiveClose(Live* l) {
    delete l;
}

// ---- whole renders (a worker) ----------------------------------------------

// Renders a module as `ktz render` does (its default seed, length and
// tail): with `floats` the engine's samples, else 16-bit samples converted
// as the output converts them. Null when the bytes are not a valid module.
EMSCRIPTEN_KEEPALIVE Render* vzRender(const uint8_t* bytes, uint32_t size, int floats) {
    using namespace viradaz;
    if (size == 0 || !validateModule(bytes, size).ok) return nullptr;
    try {
        auto out = std::make_unique<Render>();
        auto engine = std::make_unique<SynthEngine>();
        OfflineRenderOptions options;
        options.seed = web::kRenderSeed;
        // Room for at least the song up to its last event and the silent second.
        Module m;
        buildIndex(m, bytes, size);
        const size_t expected = 2 * (walkTimeline(m).lastSample + kSilenceEndSamples);
        if (floats)
            out->floats.reserve(expected);
        else
            out->pcm.reserve(expected);
        const OfflineRenderResult result =
            renderOffline(bytes, size, *engine, options, [&](const float* samples, uint32_t count) {
                const size_t n = 2 * size_t{count};
                if (floats) {
                    out->floats.insert(out->floats.end(), samples, samples + n);
                } else {
                    const size_t at = out->pcm.size();
                    out->pcm.resize(at + n);
                    convertSamples(samples, out->pcm.data() + at, n, kPcmFullScale);
                }
                return true;
            });
        out->samples = result.samples;
        return out.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The song's length, the one every program shows (player/song_length.h):
// {"end": samples ktz render writes, "lastEvent": sample, "tailLimited":
// bool}; empty when the bytes are not a valid module or memory is short.
EMSCRIPTEN_KEEPALIVE Text* vzSongLength(const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    auto* out = new Text;
    if (size == 0 || !validateModule(bytes, size).ok) return out;
    try {
        auto engine = std::make_unique<SynthEngine>();
        SongLengthOptions options;
        options.seed = web::kRenderSeed;
        const SongLength length = measureSongLength(bytes, size, *engine, options);
        out->text = "{\"end\":" + std::to_string(length.endSample) +
                    ",\"lastEvent\":" + std::to_string(length.lastEventSample) +
                    ",\"tailLimited\":" + (length.tailLimited ? "true" : "false") + "}";
    } catch (const std::bad_alloc&) {
        out->text.clear();
    }
    return out;
}

// `ktz info` of a validated module with its measured length.
EMSCRIPTEN_KEEPALIVE Text* vzInfoText(const uint8_t* bytes, uint32_t size, double length,
                                      int tailLimited) {
    using namespace viradaz;
    auto* out = new Text;
    if (size == 0 || !validateModule(bytes, size).ok) return out;
    Module m;
    buildIndex(m, bytes, size);
    authoring::InfoExtras extras;
    extras.length = static_cast<uint64_t>(length);
    extras.lengthTailLimited = tailLimited != 0;
    out->text = authoring::moduleInfoText(m, extras);
    return out;
}

// Song length as ktz info writes it (m:ss.mmm).
EMSCRIPTEN_KEEPALIVE Text* vzDuration(double samples) {
    auto* out = new Text;
    out->text = viradaz::authoring::formatDuration(static_cast<uint64_t>(samples));
    return out;
}

EMSCRIPTEN_KEEPALIVE double vzRenderSamples(const Render* r) {
    return static_cast<double>(r->samples);
}
EMSCRIPTEN_KEEPALIVE const void* vzRenderData(const Render* r) {
    return r->floats.empty() ? static_cast<const void*>(r->pcm.data())
                             : static_cast<const void*>(r->floats.data());
}
EMSCRIPTEN_KEEPALIVE void vzRenderFree(Render* r) {
    delete r;
}

}  // extern "C"
