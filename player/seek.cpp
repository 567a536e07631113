#include "player/seek.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace viradaz {

namespace {

// A snapshot is the player's state, then the engine's state from patchMap to
// its end as 64-bit words, written as records: a header word (zero words in
// the low half, literal words in the high half), then the literal words.
// Zero runs shorter than kMinZeroRun words stay literal, which bounds the
// number of records.
constexpr size_t kStateStart = offsetof(SynthEngine, patchMap);
constexpr size_t kStateBytes = sizeof(SynthEngine) - kStateStart;
constexpr size_t kStateWords = kStateBytes / 8;
constexpr size_t kPlayerBytes = (sizeof(PlayerState) + 7) & ~size_t{7};
constexpr size_t kMinZeroRun = 8;
// Every record but the first and the last starts with at least kMinZeroRun
// zero words and holds at least one literal word.
constexpr size_t kMaxRecords = kStateWords / (kMinZeroRun + 1) + 2;
constexpr uint64_t kMaxSnapshotBytes = kPlayerBytes + kStateBytes + 8 * kMaxRecords;

static_assert(std::is_trivially_copyable_v<SynthEngine>);
static_assert(std::is_trivially_copyable_v<PlayerState>);
static_assert(kStateStart % 8 == 0 && kStateBytes % 8 == 0);

uint64_t wordAt(const unsigned char* base, size_t i) {
    uint64_t w;
    std::memcpy(&w, base + 8 * i, 8);
    return w;
}

// The zero words from word i on (up to `end`), eight at a time where they
// can: most of the state is zero, and a snapshot reads all of it.
size_t zeroWords(const unsigned char* base, size_t i, size_t end) {
    size_t j = i;
    for (; j + 8 <= end; j += 8) {
        uint64_t w[8];
        std::memcpy(w, base + 8 * j, sizeof w);
        if (((w[0] | w[1]) | (w[2] | w[3])) | ((w[4] | w[5]) | (w[6] | w[7]))) break;
    }
    while (j < end && wordAt(base, j) == 0) ++j;
    return j - i;
}

// Encodes the renderer's state at `dest`; the bytes written, or 0 when they
// would exceed `room`.
uint64_t encode(const PlaybackRenderer& r, unsigned char* dest, uint64_t room) {
    if (room < kPlayerBytes) return 0;
    PlayerState player{};
    saveState(*r.player, player);
    std::memset(dest, 0, kPlayerBytes);
    std::memcpy(dest, &player, sizeof player);
    uint64_t used = kPlayerBytes;

    const SynthEngine& engine = *r.engine;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&engine) + kStateStart;
    size_t i = 0;
    while (i < kStateWords) {
        const size_t zeros = zeroWords(base, i, kStateWords);
        const size_t literalStart = i + zeros;
        size_t j = literalStart;
        while (j < kStateWords) {
            if (wordAt(base, j) != 0) {
                ++j;
                continue;
            }
            size_t k = 1;
            while (j + k < kStateWords && k < kMinZeroRun && wordAt(base, j + k) == 0) ++k;
            if (k >= kMinZeroRun || j + k == kStateWords) break;
            j += k;
        }
        const size_t literals = j - literalStart;
        const uint64_t bytes = 8 * (1 + uint64_t{literals});
        if (room - used < bytes) return 0;
        const uint64_t header = uint64_t{zeros} | uint64_t{literals} << 32;
        std::memcpy(dest + used, &header, 8);
        std::memcpy(dest + used + 8, base + 8 * literalStart, 8 * literals);
        used += bytes;
        i = j;
    }
    return used;
}

// Puts the renderer into the state of the snapshot at `src`.
void decode(PlaybackRenderer& r, const unsigned char* src, uint64_t sample) {
    PlayerState player{};
    std::memcpy(&player, src, sizeof player);
    restoreState(*r.player, player);
    unsigned char* base = reinterpret_cast<unsigned char*>(r.engine.get()) + kStateStart;
    const unsigned char* p = src + kPlayerBytes;
    size_t i = 0;
    while (i < kStateWords) {
        uint64_t header;
        std::memcpy(&header, p, 8);
        const size_t zeros = static_cast<uint32_t>(header);
        const size_t literals = static_cast<uint32_t>(header >> 32);
        std::memset(base + 8 * i, 0, 8 * zeros);
        std::memcpy(base + 8 * (i + zeros), p + 8, 8 * literals);
        i += zeros + literals;
        p += 8 * (1 + literals);
    }
    // The snapshot may come from the other engine: its lines are its own.
    attachDelayMemory(*r.engine);
    r.position = sample;
}

// Keeps the snapshots at multiples of twice the interval (sample 0 among
// them), packed at the start of the store, and doubles the interval.
void thin(Playback& pb) {
    pb.interval *= 2;
    uint64_t used = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < pb.snapshotCount; ++i) {
        const SnapshotEntry e = pb.entries[i];
        if (e.sample % pb.interval != 0) continue;
        if (e.offset != used)
            std::memmove(pb.store.get() + used, pb.store.get() + e.offset, e.bytes);
        pb.entries[kept++] = {e.sample, used, e.bytes};
        used += e.bytes;
    }
    pb.snapshotCount = kept;
    pb.storeUsed = used;
}

// Takes the snapshot of `r` if one is due at its position, thinning the store
// as often as it takes to make room. The snapshots always lie at 0, interval,
// 2 * interval, ... up to the last one, and nextSnapshot is the last plus the
// interval.
void takeSnapshot(Playback& pb, const PlaybackRenderer& r) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    while (r.position == pb.nextSnapshot.load()) {
        if (pb.snapshotCount < kMaxSnapshots) {
            const uint64_t bytes =
                encode(r, pb.store.get() + pb.storeUsed, pb.storeBytes - pb.storeUsed);
            if (bytes != 0) {
                pb.entries[pb.snapshotCount++] = {r.position, pb.storeUsed, bytes};
                pb.storeUsed += bytes;
                pb.largestSnapshot = std::max(pb.largestSnapshot, bytes);
                pb.nextSnapshot.store(r.position + pb.interval);
                return;
            }
        }
        // Full: thin out. Sample 0 stays, and the store holds two of the
        // largest snapshots, so this ends at the latest with one left. The
        // next due position does not move back: the last one kept plus the
        // doubled interval is at least the old due position.
        thin(pb);
        pb.nextSnapshot.store(pb.entries[pb.snapshotCount - 1].sample + pb.interval);
    }
}

// Renders `count` samples from the renderer's position, into `out` or, when
// it is null, into its scratch buffer; snapshots are taken as they fall due.
// A main engine that has rendered with channels muted takes none.
void advance(Playback& pb, PlaybackRenderer& r, float* out, uint64_t count) {
    const bool snapshots = &r != &pb.main || !pb.diverged;
    while (count > 0) {
        uint64_t n = count;
        if (snapshots) {
            uint64_t due = pb.nextSnapshot.load();
            if (r.position == due) {
                takeSnapshot(pb, r);
                due = pb.nextSnapshot.load();
            }
            n = std::min(n, due - r.position);
        }
        n = std::min<uint64_t>(n, out ? 0xFFFFFFFFu : kScratchSamples);
        const auto chunk = static_cast<uint32_t>(n);
        renderAudio(r.player.get(), out ? out : r.scratch.get(), chunk);
        r.position += n;
        count -= n;
        if (out) out += 2 * n;
    }
}

// Restores the last snapshot at or before `sample` into `r`, unless `r`
// already stands between it and `sample` and `force` is false.
void restoreNear(Playback& pb, PlaybackRenderer& r, uint64_t sample, bool force = false) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    const SnapshotEntry* first = pb.entries.get();
    const SnapshotEntry* e =
        std::upper_bound(first, first + pb.snapshotCount, sample,
                         [](uint64_t s, const SnapshotEntry& entry) { return s < entry.sample; }) -
        1;
    if (!force && r.position <= sample && r.position >= e->sample) return;
    decode(r, pb.store.get() + e->offset, e->sample);
}

// Opens the renderer's player on the image and starts the song with `seeds`.
void startRenderer(PlaybackRenderer& r, const uint8_t* image, size_t size, SeedSource seeds) {
    r.engine->seeds = seeds;
    open(*r.player, image, size, r.engine.get());
    play(*r.player);
    r.position = 0;
}

void makeRenderer(PlaybackRenderer& r, const uint8_t* image, size_t size, SeedSource seeds) {
    r.engine = std::make_unique<SynthEngine>();
    r.player = std::make_unique<ModulePlayer>();
    r.scratch = std::make_unique_for_overwrite<float[]>(2 * size_t{kScratchSamples});
    startRenderer(r, image, size, seeds);
}

// An empty store with the first snapshot, at sample 0, of the main renderer.
void startStore(Playback& pb) {
    pb.interval = pb.firstInterval;
    pb.largestSnapshot = 0;
    pb.pendingSeek.store(kNoSeekRequest);
    pb.diverged = false;
    // The first snapshot, at sample 0, fits the empty store.
    pb.storeUsed = 0;
    pb.snapshotCount = 0;
    pb.nextSnapshot.store(0);
    takeSnapshot(pb, pb.main);
}

}  // namespace

uint64_t minSnapshotMemory() {
    return 2 * kMaxSnapshotBytes;
}

bool open(Playback& pb, const uint8_t* image, size_t size, const PlaybackConfig& config) {
    close(pb);
    const SeedSource seeds{config.seed.has_value(), config.seed.value_or(0)};
    try {
        makeRenderer(pb.main, image, size, seeds);
        if (config.prepareEngine) {
            makeRenderer(pb.ahead, image, size, seeds);
            pb.ahead.position = kNoSeekRequest;  // not on the playback's line until restored
        }
        pb.storeBytes = std::max(config.snapshotMemory, minSnapshotMemory()) & ~uint64_t{7};
        pb.store = std::make_unique_for_overwrite<uint8_t[]>(pb.storeBytes);
        pb.entries = std::make_unique<SnapshotEntry[]>(kMaxSnapshots);
    } catch (const std::bad_alloc&) {
        close(pb);
        return false;
    }
    pb.firstInterval = std::max<uint32_t>(config.snapshotInterval, 1);
    startStore(pb);
    return true;
}

void restart(Playback& pb, std::optional<uint32_t> seed) {
    const SeedSource seeds{seed.has_value(), seed.value_or(0)};
    const Module& module = pb.main.player->module;
    startRenderer(pb.main, module.image, module.size, seeds);
    if (pb.ahead.engine) {
        startRenderer(pb.ahead, module.image, module.size, seeds);
        pb.ahead.position = kNoSeekRequest;
    }
    startStore(pb);
}

void close(Playback& pb) {
    pb.main = PlaybackRenderer{};
    pb.ahead = PlaybackRenderer{};
    pb.store.reset();
    pb.entries.reset();
    pb.storeBytes = 0;
    pb.storeUsed = 0;
    pb.snapshotCount = 0;
}

void render(Playback& pb, float* out, uint32_t count) {
    const uint64_t request = pb.pendingSeek.exchange(kNoSeekRequest);
    if (request != kNoSeekRequest) seek(pb, request);
    const uint32_t muted = pb.mutedChannels.load(std::memory_order_relaxed);
    float volumes[kChannels];
    bool scaled = false;
    for (int ch = 0; ch < kChannels; ++ch) {
        volumes[ch] = pb.channelVolumes[ch].load(std::memory_order_relaxed);
        scaled = scaled || volumes[ch] != 1.0f;
    }
    const bool changed = muted != 0 || scaled;
    if (!changed && pb.diverged) seek(pb, pb.main.position);
    SynthEngine& engine = *pb.main.engine;
    if (changed) pb.diverged = true;
    engine.mutedChannels = muted;
    engine.channelVolumes = scaled ? volumes : nullptr;
    engine.channelPeaks = pb.channelPeaks;
    engine.channelEnergy = pb.channelEnergy;
    advance(pb, pb.main, out, count);
    engine.mutedChannels = 0;
    engine.channelVolumes = nullptr;
    engine.channelPeaks = nullptr;
    engine.channelEnergy = nullptr;
}

void seek(Playback& pb, uint64_t sample) {
    if (sample == pb.main.position && !pb.diverged) return;
    restoreNear(pb, pb.main, sample, pb.diverged);
    pb.diverged = false;
    advance(pb, pb.main, nullptr, sample - pb.main.position);
}

void requestSeek(Playback& pb, uint64_t sample) {
    pb.pendingSeek.store(sample);
}

void renderCallback(void* user, float* buffer, uint32_t count) {
    render(*static_cast<Playback*>(user), buffer, count);
}

uint64_t preparedUntil(Playback& pb) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    return pb.entries[pb.snapshotCount - 1].sample;
}

uint64_t prepare(Playback& pb, uint64_t until, const std::atomic<bool>* stop) {
    PlaybackRenderer& r = pb.ahead;
    if (!r.engine) return 0;
    for (;;) {
        const uint64_t last = preparedUntil(pb);
        if (last >= until || (stop && stop->load())) return last;
        // Go on from the last snapshot, unless this renderer stands between it
        // and the next one (it never does before its first restore: its own
        // seeds are not the playback's).
        const uint64_t due = pb.nextSnapshot.load();
        if (r.position < last || r.position > due) restoreNear(pb, r, last);
        advance(pb, r, nullptr, std::min<uint64_t>(due - r.position, kScratchSamples));
        takeSnapshot(pb, r);
    }
}

}  // namespace viradaz
