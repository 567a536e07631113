// The C interface: handles around the module image and a Playback, with every
// failure turned into a status and a message and no exception let out.
#include "viradaz/viradaz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/pcm.h"
#include "engine/synth_engine.h"
#include "player/module.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/player.h"
#include "player/seek.h"
#include "player/song_length.h"
#include "player/song_map.h"
#include "player/timeline.h"

// printf-style checking of the library's own format strings; MinGW's plain
// "printf" would check them against the system C library, which is not the
// one these are formatted with.
#if defined(__MINGW32__)
#define VZ_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define VZ_PRINTF_FORMAT printf
#endif

// The opaque records of the header.
struct vz_module {
    std::vector<uint8_t> image;     // the validated bytes
    viradaz::Module index;          // over image
    vz_info info{};                 // the summary, made when it loaded
    std::atomic<uint32_t> refs{1};  // the caller's reference and one per open player
    // The song's length, measured by the first vz_module_length (under lengthLock).
    std::mutex lengthLock;
    bool lengthKnown = false;
    vz_length length{};
    viradaz::SongMap map;  // the tempo and time-signature map
};

struct vz_player {
    const vz_module* module = nullptr;                          // holds a reference
    viradaz::Player core;                                       // the Playback in the output format
    viradaz::SampleType format = viradaz::SampleType::float32;  // what vz_render writes
    // Holds only VZ_SEED_FREE or VZ_SEED_FIXED; VZ_SEED_KEEP is a request to restartPlayer and is
    // not stored.
    vz_seed_mode seedMode = VZ_SEED_FIXED;
    uint32_t seed = 0;
    // Worked out once in openPlayer and only reported afterwards.
    uint64_t memoryReserved = 0;
    // Starts empty, so it can be read before any call has failed; a successful render, seek or
    // restart empties it again.
    char message[VZ_MESSAGE_CAPACITY] = {};
};

namespace {

using namespace viradaz;

// The records as the 0.9 release defined them: the least a caller may pass.
struct PlayerOptions09 {
    size_t size;
    int seed_mode;
    uint32_t seed;
    uint64_t snapshot_memory;
    uint32_t snapshot_interval;
};
struct Info09 {
    uint32_t sample_rate, time_division, length_ticks, channel_mask;
    uint64_t length_samples;
    double length_seconds;
    uint32_t channel_count, program_count;
    uint8_t programs[128];
};
struct Stats09 {
    uint64_t position, memory_reserved, snapshot_memory, snapshot_used, snapshot_interval,
        snapshot_last;
    uint32_t snapshot_count, seed_mode, seed;
};
static_assert(offsetof(vz_player_options, snapshot_interval) ==
              offsetof(PlayerOptions09, snapshot_interval));
static_assert(offsetof(vz_player_options, sample_rate) >= sizeof(PlayerOptions09),
              "a field past 0.9 lies in the padding of the 0.9 record");
static_assert(offsetof(vz_info, programs) == offsetof(Info09, programs));
static_assert(offsetof(vz_stats, seed) == offsetof(Stats09, seed));

// Render lengths arrive as size_t but Playback takes 32 bits. At 2^30 stereo samples even the
// doubled float count, 2^31, fits an unsigned 32-bit value.
constexpr uint32_t kRenderStep = 1u << 30;  // the largest piece handed to one Playback render

// Taking the array by reference keeps its size known, so sizeof is the capacity and not that of a
// pointer. Longer text is cut and still ends in a zero.
void formatInto(char (&dest)[VZ_MESSAGE_CAPACITY], const char* format, va_list args) {
    std::vsnprintf(dest, sizeof dest, format, args);
}

// Fills `error` (when given) and returns `status`.
vz_status report(vz_error* error, vz_status status, uint64_t offset, const char* format, ...)
    __attribute__((format(VZ_PRINTF_FORMAT, 4, 5)));
// Returning the status lets a caller report and leave in one statement. With a null error the text
// is dropped and only the status gets through. The format attribute sits on the separate
// declaration because GCC does not take it in this place on a definition.
vz_status report(vz_error* error, vz_status status, uint64_t offset, const char* format, ...) {
    if (error) {
        error->status = status;
        error->offset = offset;
        va_list args;
        va_start(args, format);
        formatInto(error->message, format, args);
        va_end(args);
    }
    return status;
}

// Called on success, so a record reused across calls does not keep an earlier failure.
void clearError(vz_error* error) {
    if (error) {
        error->status = VZ_OK;
        error->offset = 0;
        error->message[0] = '\0';
    }
}

// Keeps the message in the player and returns `status`.
vz_status fail(vz_player* player, vz_status status, const char* format, ...)
    __attribute__((format(VZ_PRINTF_FORMAT, 3, 4)));
// Writes through the player without a check, so callers must have ruled out null first.
vz_status fail(vz_player* player, vz_status status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(player->message, format, args);
    va_end(args);
    return status;
}

// Empties the message, so that vz_player_error speaks of the latest call and not of an older
// failure.
vz_status succeed(vz_player* player) {
    player->message[0] = '\0';
    return VZ_OK;
}

// Drops one reference. fetch_sub gives the count before the subtraction: with two references the
// first release sees 2 and keeps the module, the second sees 1 and deletes it. The cast is needed
// because players hold the module as const.
void release(const vz_module* module) {
    auto* m = const_cast<vz_module*>(module);
    if (m->refs.fetch_sub(1) == 1) delete m;
}

// The program channel c's first note plays: its first program change, when
// it comes at or before that note, else 0.
uint8_t firstProgram(const Module& m, int c) {
    const StreamIndex& notes = m.streams[c][kStreamNotes];
    const StreamIndex& programs = m.streams[c][kStreamPrograms];
    if (notes.count == 0 || programs.count == 0) return 0;
    const uint32_t noteTick = readDeltaTime(m.image + notes.start, notes.count);
    const uint32_t programTick = readDeltaTime(m.image + programs.start, programs.count);
    if (programTick > noteTick) return 0;
    return m.image[programs.start + 3 * uint64_t{programs.count}] & kProgramMask;
}

// The summary of a module's index.
vz_info summarize(const Module& m) {
    vz_info out{};
    const Timeline t = walkTimeline(m);
    out.sample_rate = kSampleRate;
    out.time_division = m.timeDivision;
    out.length_ticks = t.lastTick;
    out.length_samples = t.lastSample;
    out.length_seconds = static_cast<double>(t.lastSample) / kSampleRate;
    for (int c = 0; c < kChannels; ++c) {
        if (m.streams[c][kStreamNotes].count == 0) continue;
        out.channel_mask |= 1u << c;
        ++out.channel_count;
    }
    const std::array<bool, kPrograms> used = programsSelected(m);
    for (uint32_t p = 0; p < kPrograms; ++p)
        if (used[p]) out.programs[out.program_count++] = static_cast<uint8_t>(p);
    for (int c = 0; c < kChannels; ++c) out.channel_program[c] = firstProgram(m, c);
    return out;
}

// The module from validated bytes taken over from `image`.
vz_status makeModule(std::vector<uint8_t>&& image, vz_module** out, vz_error* error) {
    std::unique_ptr<vz_module> m(new (std::nothrow) vz_module);
    if (!m) return report(error, VZ_ERROR_NO_MEMORY, 0, "not enough memory for the module");
    m->image = std::move(image);
    buildIndex(m->index, m->image.data(), m->image.size());
    m->info = summarize(m->index);
    m->map = buildSongMap(m->index);
    m->info.tempo_mark_count = static_cast<uint32_t>(m->map.marks.size());
    *out = m.release();
    clearError(error);
    return VZ_OK;
}

// The place for the result is checked first and then set to null, so any later failure leaves the
// caller with a null module and not a stale pointer.
vz_status loadMemory(const void* data, size_t size, vz_module** out, vz_error* error) {
    if (!out)
        return report(error, VZ_ERROR_ARGUMENT, 0, "no place for the module (module is NULL)");
    *out = nullptr;
    // Tested before the size, so a null pointer with size 0 is a bad argument and not an empty
    // module.
    if (!data) return report(error, VZ_ERROR_ARGUMENT, 0, "no module bytes (data is NULL)");
    if (size == 0) return report(error, VZ_ERROR_EMPTY, 0, "the module is empty (size 0)");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Runs on the caller's bytes before they are copied, so a rejected module costs no copy. The
    // offset and reason go out in the error.
    const ModuleCheck check = validateModule(bytes, size);
    if (!check.ok)
        return report(error, VZ_ERROR_INVALID_MODULE, check.offset, "%s", check.reason.c_str());
    std::vector<uint8_t> image;
    // Caught here and not left to guarded(), so that the message can name the size that did not
    // fit.
    try {
        image.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return report(error, VZ_ERROR_NO_MEMORY, 0, "not enough memory for %zu bytes", size);
    }
    return makeModule(std::move(image), out, error);
}

// There is no default case, so compilers that check enum switches can point out a new LoadStatus
// that is not mapped. A value outside the cases falls through to VZ_ERROR_INTERNAL.
vz_status statusOf(LoadStatus status) {
    switch (status) {
        case LoadStatus::kOk:
            return VZ_OK;
        case LoadStatus::kCannotOpen:
            return VZ_ERROR_CANNOT_OPEN;
        case LoadStatus::kEmpty:
            return VZ_ERROR_EMPTY;
        case LoadStatus::kReadFailed:
            return VZ_ERROR_READ;
        case LoadStatus::kOutOfMemory:
            return VZ_ERROR_NO_MEMORY;
        case LoadStatus::kInvalid:
            return VZ_ERROR_INVALID_MODULE;
    }
    return VZ_ERROR_INTERNAL;
}

// Same order of checks as loadMemory. There is no validateModule call here: an invalid module
// comes back from the loader as LoadStatus::kInvalid, before makeModule is reached.
vz_status loadFile(const char* path, vz_module** out, vz_error* error) {
    if (!out)
        return report(error, VZ_ERROR_ARGUMENT, 0, "no place for the module (module is NULL)");
    *out = nullptr;
    if (!path) return report(error, VZ_ERROR_ARGUMENT, 0, "no file name (path is NULL)");
    std::vector<uint8_t> image;
    const LoadResult loaded = loadModuleFile(path, image);
    if (!loaded.ok())
        return report(error, statusOf(loaded.status), loaded.offset, "%s",
                      describeLoadFailure(path, loaded).c_str());
    return makeModule(std::move(image), out, error);
}

// A record whose caller may know an older, shorter layout: `size` must hold
// at least `minimum` bytes; the first min(size, sizeof) bytes are written.
template <typename Record>
void copyOut(const Record& record, void* dest, size_t size) {
    std::memcpy(dest, &record, std::min(size, sizeof record));
}

vz_status moduleInfo(const vz_module* module, vz_info* info, size_t size) {
    if (!module || !info) return VZ_ERROR_ARGUMENT;
    if (size < sizeof(Info09)) return VZ_ERROR_BUFFER_TOO_SMALL;
    copyOut(module->info, info, size);
    return VZ_OK;
}

vz_status tempoMap(const vz_module* module, vz_tempo_mark* marks, size_t capacity, size_t markSize,
                   size_t* count) {
    if (count) *count = 0;
    if (!module || (!marks && capacity > 0)) return VZ_ERROR_ARGUMENT;
    if (capacity > 0 && markSize < sizeof(vz_tempo_mark)) return VZ_ERROR_BUFFER_TOO_SMALL;
    const SongMap& map = module->map;
    auto* dest = reinterpret_cast<unsigned char*>(marks);
    for (size_t i = 0; i < map.marks.size() && i < capacity; ++i) {
        const TempoMark& t = map.marks[i];
        const MusicalPlace place = placeAtTick(map, t.tick);
        vz_tempo_mark out{};
        out.sample = t.sample;
        out.seconds = samplesToSeconds(t.sample);
        out.tick = t.tick;
        out.bar = place.bar;
        out.beat = place.beat;
        out.tempo = t.tempo;
        out.bpm = t.tempo != 0 ? 60000000.0 / t.tempo : 0.0;
        out.numerator = t.numerator;
        out.denominator = t.denominator;
        copyOut(out, dest + i * markSize, markSize);
    }
    if (count) *count = map.marks.size();
    return VZ_OK;
}

vz_status moduleLength(const vz_module* module, vz_length* length, size_t size) {
    if (!module || !length) return VZ_ERROR_ARGUMENT;
    if (size < sizeof(vz_length)) return VZ_ERROR_BUFFER_TOO_SMALL;
    auto* m = const_cast<vz_module*>(module);
    std::lock_guard<std::mutex> guard(m->lengthLock);
    if (!m->lengthKnown) {
        std::unique_ptr<SynthEngine> engine(new (std::nothrow) SynthEngine);
        if (!engine) return VZ_ERROR_NO_MEMORY;
        const SongLength measured = measureSongLength(m->image.data(), m->image.size(), *engine);
        m->length.end_samples = measured.endSample;
        m->length.end_seconds = samplesToSeconds(measured.endSample);
        m->length.last_event_samples = measured.lastEventSample;
        m->length.last_event_seconds = samplesToSeconds(measured.lastEventSample);
        m->length.tail_limited = measured.tailLimited ? 1 : 0;
        m->lengthKnown = true;
    }
    copyOut(m->length, length, size);
    return VZ_OK;
}

void defaults(vz_player_options& o) {
    o = vz_player_options{};
    o.size = sizeof o;
    o.seed_mode = VZ_SEED_FIXED;
    o.seed = 0;
    o.snapshot_memory = kDefaultSnapshotMemory;
    o.snapshot_interval = kDefaultSnapshotInterval;
    o.sample_rate = kSampleRate;
    o.channels = 2;
    o.layout = VZ_INTERLEAVED;
    o.format = VZ_FORMAT_FLOAT32;
    o.stop_at_end = 0;
    o.loop_count = 0;
    o.loop_start = 0;
    o.loop_end = 0;
}

// The defaults into a caller's record of `size` bytes (at most ours).
void defaultsInto(vz_player_options* dest, size_t size) {
    vz_player_options o;
    defaults(o);
    o.size = std::min(size, sizeof o);
    std::memcpy(dest, &o, o.size);
}

// An empty result stands for the free mode, in which the seed number is not passed on.
std::optional<uint32_t> seedOf(int mode, uint32_t seed) {
    if (mode == VZ_SEED_FIXED) return seed;
    return std::nullopt;
}

// The song's end for a player whose seeds are those vz_module_length measured
// with (fixed, 0), once measured; else unknown.
uint64_t knownEnd(const vz_module* module, const vz_player_options& options) {
    if (options.seed_mode != VZ_SEED_FIXED || options.seed != 0) return kEndUnknown;
    auto* m = const_cast<vz_module*>(module);
    std::lock_guard<std::mutex> guard(m->lengthLock);
    return m->lengthKnown ? m->length.end_samples : kEndUnknown;
}

vz_status openPlayer(const vz_module* module, const vz_player_options* given, vz_player** out,
                     vz_error* error) {
    if (!out)
        return report(error, VZ_ERROR_ARGUMENT, 0, "no place for the player (player is NULL)");
    *out = nullptr;
    if (!module) return report(error, VZ_ERROR_ARGUMENT, 0, "no module (module is NULL)");
    vz_player_options options;
    defaults(options);
    if (given) {
        if (given->size < sizeof(PlayerOptions09))
            return report(error, VZ_ERROR_BUFFER_TOO_SMALL, 0,
                          "options.size is %zu; the options take at least %zu bytes "
                          "(call vz_player_options_init)",
                          given->size, sizeof(PlayerOptions09));
        // What the caller's release knows; the rest keeps the defaults.
        std::memcpy(&options, given, std::min(given->size, sizeof options));
        options.size = sizeof options;
    }
    if (options.sample_rate == 0) options.sample_rate = kSampleRate;
    if (options.seed_mode != VZ_SEED_FREE && options.seed_mode != VZ_SEED_FIXED)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.seed_mode is %d; a player opens with VZ_SEED_FIXED or VZ_SEED_FREE",
                      options.seed_mode);
    if (options.snapshot_interval == 0)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.snapshot_interval is 0; snapshots lie 1 sample apart or more");
    if (!outputRateAllowed(options.sample_rate))
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.sample_rate is %u; a player renders at 44100 or at 8000 to 192000",
                      options.sample_rate);
    if (options.channels == 0) options.channels = 2;
    if (options.channels != 1 && options.channels != 2)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.channels is %u; a player renders 1 (mono) or 2 (stereo)",
                      options.channels);
    if (options.layout != VZ_INTERLEAVED && options.layout != VZ_PLANAR)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.layout is %d; it is VZ_INTERLEAVED or VZ_PLANAR", options.layout);
    if (options.format != VZ_FORMAT_FLOAT32 && options.format != VZ_FORMAT_INT16)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.format is %d; it is VZ_FORMAT_FLOAT32 or VZ_FORMAT_INT16",
                      options.format);
    if (options.stop_at_end != 0 && options.stop_at_end != 1)
        return report(error, VZ_ERROR_ARGUMENT, 0, "options.stop_at_end is %d; it is 0 or 1",
                      options.stop_at_end);
    if (options.loop_count < -1)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.loop_count is %d; it is 0 or more, or -1 for ever",
                      options.loop_count);
    if (options.loop_end != 0 && options.loop_end <= options.loop_start)
        return report(error, VZ_ERROR_ARGUMENT, 0,
                      "options.loop_end (%llu) is not after options.loop_start (%llu)",
                      static_cast<unsigned long long>(options.loop_end),
                      static_cast<unsigned long long>(options.loop_start));

    std::unique_ptr<vz_player> p(new (std::nothrow) vz_player);
    if (!p) return report(error, VZ_ERROR_NO_MEMORY, 0, "not enough memory for the player");
    PlayerConfig config;
    config.playback.seed = seedOf(options.seed_mode, options.seed);
    config.playback.snapshotMemory = options.snapshot_memory;
    config.playback.snapshotInterval = options.snapshot_interval;
    config.playback.prepareEngine = false;
    config.sampleRate = options.sample_rate;
    config.channels = options.channels;
    config.planar = options.layout == VZ_PLANAR;
    config.stopAtEnd = options.stop_at_end != 0;
    config.loops = options.loop_count;
    config.loopStart = options.loop_start;
    config.loopEnd = options.loop_end;
    config.playback.end = knownEnd(module, options);
    if (!open(p->core, module->image.data(), module->image.size(), config)) {
        const uint64_t wanted = std::max(options.snapshot_memory, minSnapshotMemory());
        return report(error, VZ_ERROR_NO_MEMORY, 0,
                      "not enough memory for a player with %llu bytes of snapshots",
                      static_cast<unsigned long long>(wanted));
    }
    p->format = options.format == VZ_FORMAT_INT16 ? SampleType::int16 : SampleType::float32;
    p->seedMode = static_cast<vz_seed_mode>(options.seed_mode);
    p->seed = options.seed;
    p->memoryReserved = sizeof(vz_player) + sizeof(SynthEngine) + 2 * sizeof(ModulePlayer) +
                        8ull * kScratchSamples + sizeof(SnapshotEntry) * uint64_t{kMaxSnapshots} +
                        4ull * p->core.playback.slotCount + outputBytes(p->core);
    p->module = module;
    const_cast<vz_module*>(module)->refs.fetch_add(1);
    *out = p.release();
    clearError(error);
    return VZ_OK;
}

void closePlayer(vz_player* player) {
    if (!player) return;
    const vz_module* module = player->module;
    close(player->core);
    delete player;
    if (module) release(module);
}

// Checks the arguments every render takes.
vz_status checkRender(vz_player* player, const void* buffer, size_t capacity, size_t samples) {
    // Tested even when no samples are asked for. Capacity and samples both count stereo samples:
    // 256 of them need room for 512 values.
    if (!buffer) return fail(player, VZ_ERROR_ARGUMENT, "no buffer (buffer is NULL)");
    if (capacity < samples)
        return fail(player, VZ_ERROR_BUFFER_TOO_SMALL,
                    "the buffer holds %zu samples; %zu were asked for", capacity, samples);
    return VZ_OK;
}

vz_status renderAs(vz_player* player, void* buffer, size_t capacity, size_t samples,
                   SampleType type, size_t* rendered) {
    if (rendered) *rendered = 0;
    if (!player) return VZ_ERROR_ARGUMENT;
    if (const vz_status s = checkRender(player, buffer, capacity, samples); s != VZ_OK) return s;
    size_t delivered = 0;
    for (size_t done = 0; done < samples;) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(samples - done, kRenderStep));
        delivered += renderFormatted(player->core, buffer, capacity, done, n, type);
        done += n;
    }
    if (rendered) *rendered = delivered;
    return succeed(player);
}

vz_status renderOptions(vz_player* player, void* buffer, size_t capacity, size_t samples,
                        size_t* rendered) {
    if (!player) {
        if (rendered) *rendered = 0;
        return VZ_ERROR_ARGUMENT;
    }
    return renderAs(player, buffer, capacity, samples, player->format, rendered);
}

vz_status seekTo(vz_player* player, uint64_t sample) {
    if (!player) return VZ_ERROR_ARGUMENT;
    const uint64_t last = toOutputSamples(player->core, VZ_SEEK_MAX);
    if (sample > last)
        return fail(player, VZ_ERROR_ARGUMENT, "cannot seek to sample %llu: the last is %llu",
                    static_cast<unsigned long long>(sample), static_cast<unsigned long long>(last));
    seek(player->core, sample);
    return succeed(player);
}

vz_status seekSeconds(vz_player* player, double seconds) {
    if (!player) return VZ_ERROR_ARGUMENT;
    const double last = static_cast<double>(toOutputSamples(player->core, VZ_SEEK_MAX));
    const double sample = std::nearbyint(seconds * player->core.sampleRate);
    if (!(sample >= 0.0 && sample <= last))
        return fail(player, VZ_ERROR_ARGUMENT, "cannot seek to %g s: the last is %g s", seconds,
                    last / player->core.sampleRate);
    return seekTo(player, static_cast<uint64_t>(sample));
}

vz_status restartPlayer(vz_player* player, int mode, uint32_t seed) {
    if (!player) return VZ_ERROR_ARGUMENT;
    if (mode != VZ_SEED_FREE && mode != VZ_SEED_FIXED && mode != VZ_SEED_KEEP)
        return fail(player, VZ_ERROR_ARGUMENT,
                    "seed mode %d is none of VZ_SEED_FREE, VZ_SEED_FIXED, VZ_SEED_KEEP", mode);
    if (mode != VZ_SEED_KEEP) {
        player->seedMode = static_cast<vz_seed_mode>(mode);
        player->seed = mode == VZ_SEED_FIXED ? seed : 0;
    }
    restart(player->core, seedOf(player->seedMode, player->seed));
    vz_player_options seeds{};
    seeds.seed_mode = player->seedMode;
    seeds.seed = player->seed;
    player->core.playback.end.store(knownEnd(player->module, seeds));
    return succeed(player);
}

vz_status playerStats(const vz_player* player, vz_stats* stats, size_t size) {
    if (!player || !stats) return VZ_ERROR_ARGUMENT;
    if (size < sizeof(Stats09)) return VZ_ERROR_BUFFER_TOO_SMALL;
    // The store's figures move only on this player's thread (there is no
    // prepare thread), but its lock is taken anyway, as everywhere.
    const Player& core = player->core;
    Playback& pb = const_cast<vz_player*>(player)->core.playback;
    vz_stats out{};
    out.position = core.position;
    out.sample_rate = core.sampleRate;
    out.position_seconds = static_cast<double>(core.position) / core.sampleRate;
    out.end = endSample(core);
    out.ended = core.ended ? 1 : 0;
    out.loops_done = static_cast<uint32_t>(std::min<uint64_t>(core.loopsDone, 0xFFFFFFFFu));
    out.prepared = preparedToEnd(pb) ? 1 : 0;
    // Beside the store: what open made, and the second engine once made.
    uint64_t fixed = player->memoryReserved;
    if (pb.aheadMade.load())
        fixed += sizeof(SynthEngine) + sizeof(ModulePlayer) + 8ull * kScratchSamples;
    {
        std::lock_guard<std::mutex> guard(pb.storeLock);
        out.snapshot_memory = pb.storeBytes;
        out.snapshot_used = pb.storeUsed;
        out.snapshot_interval = toOutputSamples(core, pb.interval);
        out.snapshot_count = pb.snapshotCount;
        out.snapshot_last = toOutputSamples(core, pb.entries[pb.snapshotCount - 1].sample);
        out.prepared_until =
            toOutputSamples(core, pb.entries[pb.snapshotCount - 1].sample + pb.interval);
        out.snapshot_committed = pb.store.committed;
        out.memory_reserved = fixed + pb.storeBytes;
        out.memory_committed = fixed + pb.store.committed;
    }
    out.seed_mode = static_cast<uint32_t>(player->seedMode);
    out.seed = player->seed;
    copyOut(out, stats, size);
    return VZ_OK;
}

vz_status prepareSlices(vz_player* player, uint64_t maxSamples, double maxSeconds, int* complete) {
    if (complete) *complete = 0;
    if (!player) return VZ_ERROR_ARGUMENT;
    if (!(maxSeconds >= 0.0)) return VZ_ERROR_ARGUMENT;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t budget = maxSamples == 0 ? ~0ull : maxSamples;
    uint64_t done = 0;
    bool finished = false;
    // Slices of at most kScratchSamples, with the clock looked at between them.
    while (!finished && done < budget) {
        const uint64_t slice = std::min<uint64_t>(budget - done, kScratchSamples);
        bool failed = false;
        finished = prepare(player->core, slice, nullptr, failed);
        if (failed) return VZ_ERROR_NO_MEMORY;
        done += slice;
        if (maxSeconds > 0.0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                maxSeconds)
            break;
    }
    if (complete) *complete = finished ? 1 : 0;
    return VZ_OK;
}

vz_status musicPosition(vz_player* player, vz_music* music, size_t size) {
    if (!player || !music) return VZ_ERROR_ARGUMENT;
    if (size < sizeof(vz_music)) return VZ_ERROR_BUFFER_TOO_SMALL;
    const MusicalPosition m = musicalPosition(player->core);
    vz_music out{};
    out.tick = m.place.tick;
    out.bar = m.place.bar;
    out.beat = m.place.beat;
    out.tick_in_beat = m.place.tickInBeat;
    out.ticks_per_beat = m.place.ticksPerBeat;
    out.numerator = m.place.numerator;
    out.denominator = m.place.denominator;
    out.tempo = m.tempo;
    out.bpm = m.tempo != 0 ? 60000000.0 / m.tempo : 0.0;
    copyOut(out, music, size);
    return VZ_OK;
}

// A channel control on one channel or all of them.
template <typename Set>
vz_status onChannels(vz_player* player, uint32_t channel, Set&& set) {
    if (!player) return VZ_ERROR_ARGUMENT;
    if (channel == VZ_ALL_CHANNELS) {
        for (uint32_t ch = 0; ch < kChannels; ++ch) set(ch);
        return VZ_OK;
    }
    if (channel >= kChannels) return VZ_ERROR_ARGUMENT;
    set(channel);
    return VZ_OK;
}

vz_status playerLevels(vz_player* player, vz_levels* levels, size_t size) {
    if (!player || !levels) return VZ_ERROR_ARGUMENT;
    if (size < sizeof(vz_levels)) return VZ_ERROR_BUFFER_TOO_SMALL;
    const PlayerLevels l = readLevels(player->core);
    vz_levels out{};
    for (int ch = 0; ch < kChannels; ++ch) {
        out.channel_peak[ch] = l.channelPeak[ch];
        out.channel_rms[ch] = l.channelRms[ch];
    }
    for (int c = 0; c < 2; ++c) {
        out.peak[c] = l.peak[c];
        out.rms[c] = l.rms[c];
    }
    out.voices = l.voices;
    out.voices_max = l.voicesMax;
    out.samples = l.frames;
    copyOut(out, levels, size);
    return VZ_OK;
}

// Runs `body`, turning anything thrown into VZ_ERROR_INTERNAL (or
// VZ_ERROR_NO_MEMORY) with its text in `error`.
template <typename Body>
vz_status guarded(vz_error* error, Body&& body) {
    // bad_alloc derives from std::exception, so its handler must come first or running out of
    // memory would be reported as an internal error.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(error, VZ_ERROR_NO_MEMORY, 0, "not enough memory");
    } catch (const std::exception& e) {
        return report(error, VZ_ERROR_INTERNAL, 0, "internal error: %s", e.what());
    } catch (...) {
        return report(error, VZ_ERROR_INTERNAL, 0, "internal error");
    }
}

// The same for a call on a player, whose message keeps the text.
template <typename Body>
vz_status guardedOn(vz_player* player, Body&& body) {
    // The player may be null here, as the body does its own check; then there is no place for a
    // message and the status goes back alone.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return player ? fail(player, VZ_ERROR_NO_MEMORY, "not enough memory") : VZ_ERROR_NO_MEMORY;
    } catch (const std::exception& e) {
        return player ? fail(player, VZ_ERROR_INTERNAL, "internal error: %s", e.what())
                      : VZ_ERROR_INTERNAL;
    } catch (...) {
        return player ? fail(player, VZ_ERROR_INTERNAL, "internal error") : VZ_ERROR_INTERNAL;
    }
}

}  // namespace

extern "C" {

// Takes an int, so a number outside the enumeration still gets a text. The strings are literals
// and must not be freed.
const char* vz_status_text(int status) {
    switch (status) {
        case VZ_OK:
            return "ok";
        case VZ_ERROR_ARGUMENT:
            return "bad argument";
        case VZ_ERROR_BUFFER_TOO_SMALL:
            return "buffer too small";
        case VZ_ERROR_CANNOT_OPEN:
            return "cannot open the file";
        case VZ_ERROR_READ:
            return "cannot read the file";
        case VZ_ERROR_EMPTY:
            return "empty module";
        case VZ_ERROR_INVALID_MODULE:
            return "invalid module";
        case VZ_ERROR_NO_MEMORY:
            return "not enough memory";
        case VZ_ERROR_INTERNAL:
            return "internal error";
    }
    return "unknown status";
}

const char* vz_version(void) {
    return VIRADAZ_VERSION;
}

uint32_t vz_version_number(void) {
    return VIRADAZ_VERSION_NUMBER;
}

vz_status vz_module_load_memory(const void* data, size_t size, vz_module** module,
                                vz_error* error) {
    return guarded(error, [&] { return loadMemory(data, size, module, error); });
}

vz_status vz_module_load_file(const char* path, vz_module** module, vz_error* error) {
    return guarded(error, [&] { return loadFile(path, module, error); });
}

// Gives up the caller's reference only; the module lives on until its last open player is closed.
void vz_module_free(vz_module* module) {
    if (module) release(module);
}

vz_status vz_module_info(const vz_module* module, vz_info* info, size_t info_size) {
    // There is no error record in this call, so the status is all the caller learns.
    return guarded(nullptr, [&] { return moduleInfo(module, info, info_size); });
}

vz_status vz_module_length(const vz_module* module, vz_length* length, size_t length_size) {
    return guarded(nullptr, [&] { return moduleLength(module, length, length_size); });
}

void vz_player_options_init_size(vz_player_options* options, size_t options_size) {
    if (options) defaultsInto(options, options_size);
}

void(vz_player_options_init)(vz_player_options* options) {
    if (options) defaultsInto(options, sizeof(PlayerOptions09));
}

uint64_t vz_snapshot_memory_min(void) {
    return minSnapshotMemory();
}

vz_status vz_player_open(const vz_module* module, const vz_player_options* options,
                         vz_player** player, vz_error* error) {
    return guarded(error, [&] { return openPlayer(module, options, player, error); });
}

void vz_player_close(vz_player* player) {
    closePlayer(player);
}

vz_status vz_render_float(vz_player* player, float* buffer, size_t capacity, size_t samples) {
    return guardedOn(player, [&] {
        return renderAs(player, buffer, capacity, samples, SampleType::float32, nullptr);
    });
}

vz_status vz_render_int16(vz_player* player, int16_t* buffer, size_t capacity, size_t samples) {
    return guardedOn(player, [&] {
        return renderAs(player, buffer, capacity, samples, SampleType::int16, nullptr);
    });
}

vz_status vz_render(vz_player* player, void* buffer, size_t capacity, size_t samples,
                    size_t* rendered) {
    return guardedOn(player,
                     [&] { return renderOptions(player, buffer, capacity, samples, rendered); });
}

vz_status vz_seek(vz_player* player, uint64_t sample) {
    return guardedOn(player, [&] { return seekTo(player, sample); });
}

vz_status vz_seek_seconds(vz_player* player, double seconds) {
    return guardedOn(player, [&] { return seekSeconds(player, seconds); });
}

uint64_t vz_position(const vz_player* player) {
    return player ? player->core.position : 0;
}

vz_status vz_restart(vz_player* player, int seed_mode, uint32_t seed) {
    return guardedOn(player, [&] { return restartPlayer(player, seed_mode, seed); });
}

vz_status vz_player_stats(const vz_player* player, vz_stats* stats, size_t stats_size) {
    return guarded(nullptr, [&] { return playerStats(player, stats, stats_size); });
}

vz_status vz_module_tempo_map(const vz_module* module, vz_tempo_mark* marks, size_t capacity,
                              size_t mark_size, size_t* count) {
    return guarded(nullptr, [&] { return tempoMap(module, marks, capacity, mark_size, count); });
}

vz_status vz_prepare(vz_player* player, uint64_t max_samples, double max_seconds, int* complete) {
    return guarded(nullptr,
                   [&] { return prepareSlices(player, max_samples, max_seconds, complete); });
}

vz_status vz_music_position(vz_player* player, vz_music* music, size_t music_size) {
    return guardedOn(player, [&] { return musicPosition(player, music, music_size); });
}

vz_status vz_set_mute(vz_player* player, uint32_t channel, int muted) {
    return onChannels(player, channel,
                      [&](uint32_t ch) { setMuted(player->core, ch, muted != 0); });
}

vz_status vz_set_solo(vz_player* player, uint32_t channel, int soloed) {
    return onChannels(player, channel,
                      [&](uint32_t ch) { setSoloed(player->core, ch, soloed != 0); });
}

vz_status vz_set_volume(vz_player* player, uint32_t channel, float volume) {
    if (!(volume >= 0.0f && volume <= kMaxChannelVolume)) return VZ_ERROR_ARGUMENT;
    return onChannels(player, channel, [&](uint32_t ch) { setVolume(player->core, ch, volume); });
}

vz_status vz_player_levels(vz_player* player, vz_levels* levels, size_t levels_size) {
    return guardedOn(player, [&] { return playerLevels(player, levels, levels_size); });
}

const char* vz_player_error(const vz_player* player) {
    // The pointer leads into the player: later calls overwrite the text, and closing the player
    // ends its life. Copy it to keep it.
    return player ? player->message : "";
}

}  // extern "C"
