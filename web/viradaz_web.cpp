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
#include "authoring/song/song_format.h"
#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/offline_render.h"
#include "player/seek.h"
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

}  // namespace

}  // namespace viradaz::web

using viradaz::web::Loaded;
using viradaz::web::Player;
using viradaz::web::Render;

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

// The channels' peaks in the last render: 16 floats, 1.0 = full scale.
EMSCRIPTEN_KEEPALIVE const float* vzPlayerPeaks(const Player* p) {
    return p->peaks;
}

EMSCRIPTEN_KEEPALIVE void vzPlayerClose(Player* p) {
    if (!p) return;
    viradaz::close(p->playback);
    delete p;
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

// The length of that render in samples, without keeping the samples.
EMSCRIPTEN_KEEPALIVE double vzRenderLength(const uint8_t* bytes, uint32_t size) {
    using namespace viradaz;
    if (size == 0 || !validateModule(bytes, size).ok) return -1.0;
    try {
        auto engine = std::make_unique<SynthEngine>();
        OfflineRenderOptions options;
        options.seed = web::kRenderSeed;
        const OfflineRenderResult result = renderOffline(
            bytes, size, *engine, options, [](const float*, uint32_t) { return true; });
        return static_cast<double>(result.samples);
    } catch (const std::bad_alloc&) {
        return -1.0;
    }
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
