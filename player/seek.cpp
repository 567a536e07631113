#include "player/seek.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/pcm.h"
#include "player/offline_render.h"
#include "player/timeline.h"

namespace viradaz {

namespace {

// A snapshot is the player's state, the renderer's watch for the end, then
// the engine's state from patchMap to its end as 64-bit words, written as
// records: a header word (zero words in the low half, literal words in the
// high half), then the literal words. Zero runs shorter than kMinZeroRun
// words stay literal, which bounds the number of records. The engine's
// scratch (scratchStretches), which carries nothing from one render to the
// next, is written as zeros. The bytes run on from slot to slot of the
// snapshot's chain.
constexpr size_t kStateStart = offsetof(SynthEngine, patchMap);
constexpr size_t kStateBytes = sizeof(SynthEngine) - kStateStart;
constexpr size_t kStateWords = kStateBytes / 8;
constexpr size_t kPlayerBytes = (sizeof(PlayerState) + 7) & ~size_t{7};
constexpr size_t kHeaderBytes = kPlayerBytes + 8;  // and silentRun
constexpr size_t kMinZeroRun = 8;
// Every record but the first and the last starts with at least kMinZeroRun
// zero words, or a stretch of scratch, and holds at least one literal word.
constexpr size_t kMaxRecords = kStateWords / (kMinZeroRun + 1) + 2 + kScratchStretches;
constexpr uint64_t kMaxSnapshotBytes = kHeaderBytes + kStateBytes + 8 * kMaxRecords;
constexpr uint64_t kMaxSnapshotSlots = (kMaxSnapshotBytes + kSlotBytes - 1) / kSlotBytes;

static_assert(std::is_trivially_copyable_v<SynthEngine>);
static_assert(std::is_trivially_copyable_v<PlayerState>);
static_assert(kStateStart % 8 == 0 && kStateBytes % 8 == 0);

uint64_t wordAt(const unsigned char* base, size_t i) {
    uint64_t w;
    std::memcpy(&w, base + 8 * i, 8);
    return w;
}

// The words of the state from word i on (up to `end`) that are zero, eight
// at a time where they can: most of the state is zero, and a snapshot reads
// all of it.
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

// True when none of the eight words from word i on is zero.
bool noZeroIn8(const unsigned char* base, size_t i) {
    uint64_t w[8];
    std::memcpy(w, base + 8 * i, sizeof w);
    bool any = false;
    for (uint64_t x : w) any |= x == 0;
    return !any;
}

// The scratch stretches as words of the state, rounded inwards: [begin, end).
struct WordStretch {
    size_t begin, end;
};

struct ScratchWords {
    WordStretch stretch[kScratchStretches];
    ScratchWords() {
        StateStretch bytes[kScratchStretches];
        scratchStretches(bytes);
        for (uint32_t k = 0; k < kScratchStretches; ++k) {
            const size_t from = bytes[k].offset - kStateStart;
            stretch[k] = {(from + 7) / 8, (from + bytes[k].bytes) / 8};
        }
    }
};

uint8_t* slotData(Playback& pb, uint32_t slot) {
    return pb.store.base + uint64_t{slot} * kSlotBytes;
}

// ---- slots (under storeLock) ----------------------------------------------------

// A free slot, committing the store's memory for a fresh one; kNoSlot when
// there is none.
uint32_t takeSlot(Playback& pb) {
    uint32_t s = pb.freeSlot;
    if (s != kNoSlot) {
        pb.freeSlot = pb.nextSlot[s];
    } else {
        if (pb.freshSlot == pb.slotCount) return kNoSlot;
        if (!commitMemory(pb.store, (uint64_t{pb.freshSlot} + 1) * kSlotBytes)) return kNoSlot;
        s = pb.freshSlot++;
    }
    pb.nextSlot[s] = kNoSlot;
    return s;
}

void freeChain(Playback& pb, uint32_t slot) {
    while (slot != kNoSlot) {
        const uint32_t next = pb.nextSlot[slot];
        pb.nextSlot[slot] = pb.freeSlot;
        pb.freeSlot = slot;
        slot = next;
    }
}

// Keeps the snapshots at multiples of twice the interval (sample 0 among
// them), frees the others' slots and doubles the interval. The next due
// position does not move back: the last one kept plus the doubled interval
// is at least the old due position.
void thin(Playback& pb) {
    pb.interval *= 2;
    uint64_t used = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < pb.snapshotCount; ++i) {
        const SnapshotEntry e = pb.entries[i];
        if (e.sample % pb.interval != 0) {
            freeChain(pb, e.slot);
            continue;
        }
        pb.entries[kept++] = e;
        used += e.bytes;
    }
    pb.snapshotCount = kept;
    pb.storeUsed = used;
    pb.nextSnapshot.store(pb.entries[kept - 1].sample + pb.interval);
}

// ---- writing and reading chains -------------------------------------------------

// Writes a snapshot into slots taken as it goes, outside the lock. `due` is
// the position the snapshot is for on the grid (kNoPin for the pin): when
// the store has to be thinned for room and that position is no longer due,
// the writing stops.
struct SlotWriter {
    Playback& pb;
    uint64_t due;
    uint32_t first = kNoSlot;
    uint32_t current = kNoSlot;
    uint32_t offset = kSlotBytes;
    uint64_t bytes = 0;
    bool failed = false;
};

bool newSlot(SlotWriter& w) {
    Playback& pb = w.pb;
    std::lock_guard<std::mutex> guard(pb.storeLock);
    uint32_t s = takeSlot(pb);
    while (s == kNoSlot && pb.snapshotCount > 1) {
        thin(pb);
        if (w.due != kNoPin && pb.nextSnapshot.load() != w.due) break;
        s = takeSlot(pb);
    }
    if (s == kNoSlot) {
        w.failed = true;
        return false;
    }
    if (w.current == kNoSlot) {
        w.first = s;
    } else {
        pb.nextSlot[w.current] = s;
    }
    w.current = s;
    w.offset = 0;
    return true;
}

void put(SlotWriter& w, const void* src, size_t n) {
    const auto* p = static_cast<const unsigned char*>(src);
    while (n > 0 && !w.failed) {
        if (w.offset == kSlotBytes && !newSlot(w)) return;
        const size_t k = std::min<size_t>(n, kSlotBytes - w.offset);
        std::memcpy(slotData(w.pb, w.current) + w.offset, p, k);
        w.offset += static_cast<uint32_t>(k);
        w.bytes += k;
        p += k;
        n -= k;
    }
}

struct SlotReader {
    Playback& pb;
    uint32_t current;
    uint32_t offset = 0;
};

void get(SlotReader& r, void* dest, size_t n) {
    auto* p = static_cast<unsigned char*>(dest);
    while (n > 0) {
        if (r.offset == kSlotBytes) {
            r.current = r.pb.nextSlot[r.current];
            r.offset = 0;
        }
        const size_t k = std::min<size_t>(n, kSlotBytes - r.offset);
        std::memcpy(p, slotData(r.pb, r.current) + r.offset, k);
        r.offset += static_cast<uint32_t>(k);
        p += k;
        n -= k;
    }
}

// Encodes the renderer's state.
void encode(const PlaybackRenderer& r, SlotWriter& w) {
    unsigned char header[kHeaderBytes] = {};
    PlayerState player{};
    saveState(*r.player, player);
    std::memcpy(header, &player, sizeof player);
    std::memcpy(header + kPlayerBytes, &r.silentRun, 8);
    put(w, header, sizeof header);

    static const ScratchWords scratch;
    const SynthEngine& engine = *r.engine;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&engine) + kStateStart;
    uint32_t next = 0;  // the first stretch of scratch that ends after word i
    size_t i = 0;
    while (i < kStateWords && !w.failed) {
        // Zero words and scratch, up to a word that must be written.
        size_t j = i;
        for (;;) {
            while (next < kScratchStretches && scratch.stretch[next].end <= j) ++next;
            if (next < kScratchStretches && scratch.stretch[next].begin <= j) {
                j = scratch.stretch[next].end;
                continue;
            }
            const size_t limit =
                next < kScratchStretches ? scratch.stretch[next].begin : kStateWords;
            j += zeroWords(base, j, limit);
            if (j < limit || j == kStateWords) break;
        }
        const size_t zeros = j - i;
        // Literal words, up to kMinZeroRun zero words, scratch or the end.
        const size_t limit = next < kScratchStretches ? scratch.stretch[next].begin : kStateWords;
        const size_t literalStart = j;
        while (j < limit) {
            if (j + 8 <= limit && noZeroIn8(base, j)) {
                j += 8;
                continue;
            }
            if (wordAt(base, j) != 0) {
                ++j;
                continue;
            }
            size_t k = 1;
            while (j + k < limit && k < kMinZeroRun && wordAt(base, j + k) == 0) ++k;
            if (k >= kMinZeroRun || j + k == limit) break;
            j += k;
        }
        const size_t literals = j - literalStart;
        const uint64_t record = uint64_t{zeros} | uint64_t{literals} << 32;
        put(w, &record, 8);
        put(w, base + 8 * literalStart, 8 * literals);
        i = j;
    }
}

// Puts the renderer into the state of the snapshot (under storeLock).
void decode(Playback& pb, PlaybackRenderer& r, const SnapshotEntry& e) {
    SlotReader reader{pb, e.slot};
    unsigned char header[kHeaderBytes];
    get(reader, header, sizeof header);
    PlayerState player{};
    std::memcpy(&player, header, sizeof player);
    restoreState(*r.player, player);
    std::memcpy(&r.silentRun, header + kPlayerBytes, 8);
    unsigned char* base = reinterpret_cast<unsigned char*>(r.engine.get()) + kStateStart;
    size_t i = 0;
    while (i < kStateWords) {
        uint64_t record;
        get(reader, &record, 8);
        const size_t zeros = static_cast<uint32_t>(record);
        const size_t literals = static_cast<uint32_t>(record >> 32);
        std::memset(base + 8 * i, 0, 8 * zeros);
        get(reader, base + 8 * (i + zeros), 8 * literals);
        i += zeros + literals;
    }
    // The snapshot may come from the other engine: its lines are its own.
    attachDelayMemory(*r.engine);
    r.position = e.sample;
}

// ---- snapshots ------------------------------------------------------------------

// Takes the snapshot of `r` if one is due at its position. The snapshots lie
// at 0, interval, 2 * interval, ... up to the last one, and nextSnapshot is
// the last plus the interval. A snapshot for which there is no room even in
// a store thinned down to sample 0 (another renderer's writing holds the
// rest) is left out: the next one falls due an interval later.
void takeSnapshot(Playback& pb, const PlaybackRenderer& r) {
    const uint64_t due = pb.nextSnapshot.load();
    if (r.position != due) return;
    SlotWriter w{pb, due};
    encode(r, w);
    std::lock_guard<std::mutex> guard(pb.storeLock);
    while (!w.failed && pb.snapshotCount >= kMaxSnapshots && pb.nextSnapshot.load() == due)
        thin(pb);
    if (w.failed || pb.nextSnapshot.load() != due) {
        freeChain(pb, w.first);
        if (pb.nextSnapshot.load() == due) pb.nextSnapshot.store(due + pb.interval);
        return;
    }
    pb.entries[pb.snapshotCount++] = {due, w.bytes, w.first};
    pb.storeUsed += w.bytes;
    pb.largestSnapshot = std::max(pb.largestSnapshot, w.bytes);
    pb.nextSnapshot.store(due + pb.interval);
}

void takePin(Playback& pb, const PlaybackRenderer& r) {
    const uint64_t at = pb.pinSample;
    SlotWriter w{pb, kNoPin};
    encode(r, w);
    std::lock_guard<std::mutex> guard(pb.storeLock);
    if (w.failed || pb.pinTaken.load() || pb.pinSample != at) {
        freeChain(pb, w.first);
        return;
    }
    pb.pin = {at, w.bytes, w.first};
    pb.pinTaken.store(true);
}

// Watches the `n` samples at `buffer`, the renderer's next, for the end.
void watchEnd(Playback& pb, PlaybackRenderer& r, const float* buffer, uint64_t n) {
    const uint64_t limit = pb.lastEvent + pb.tailSamples;
    for (uint64_t i = std::max(r.position, pb.lastEvent); i < r.position + n; ++i) {
        if (i >= limit) {
            pb.end.store(limit, std::memory_order_release);
            return;
        }
        const float* lr = buffer + 2 * (i - r.position);
        const bool silent =
            convertSample(lr[0], kPcmFullScale) == 0 && convertSample(lr[1], kPcmFullScale) == 0;
        r.silentRun = silent ? r.silentRun + 1 : 0;
        if (r.silentRun == kSilenceEndSamples) {
            pb.end.store(i + 1, std::memory_order_release);
            return;
        }
    }
}

// Renders `count` samples from the renderer's position, into `out` or, when
// it is null, into its scratch buffer; snapshots are taken as they fall due
// and the end is watched for. A main engine that has rendered with channels
// changed does neither.
void advance(Playback& pb, PlaybackRenderer& r, float* out, uint64_t count) {
    const bool onLine = &r != &pb.main || !pb.diverged;
    while (count > 0) {
        uint64_t n = count;
        if (onLine) {
            uint64_t due = pb.nextSnapshot.load();
            if (r.position == due) {
                takeSnapshot(pb, r);
                due = pb.nextSnapshot.load();
            }
            if (due > r.position) n = std::min(n, due - r.position);
            if (pb.pinSample != kNoPin && !pb.pinTaken.load()) {
                if (r.position == pb.pinSample) {
                    takePin(pb, r);
                } else if (r.position < pb.pinSample) {
                    n = std::min(n, pb.pinSample - r.position);
                }
            }
        }
        n = std::min<uint64_t>(n, out ? 0xFFFFFFFFu : kScratchSamples);
        const auto chunk = static_cast<uint32_t>(n);
        float* buffer = out ? out : r.scratch.get();
        renderAudio(r.player.get(), buffer, chunk);
        if (onLine && pb.end.load(std::memory_order_relaxed) == kEndUnknown)
            watchEnd(pb, r, buffer, n);
        r.position += n;
        count -= n;
        if (out) out += 2 * n;
    }
}

// The last snapshot (or the pin) at or before `sample`. The store's lock is
// held, and the store has its first snapshot.
const SnapshotEntry* snapshotAtOrBefore(const Playback& pb, uint64_t sample) {
    const SnapshotEntry* first = pb.entries.get();
    const SnapshotEntry* e =
        std::upper_bound(first, first + pb.snapshotCount, sample,
                         [](uint64_t s, const SnapshotEntry& entry) { return s < entry.sample; }) -
        1;
    if (pb.pinTaken.load() && pb.pin.sample <= sample && pb.pin.sample > e->sample) e = &pb.pin;
    return e;
}

// Restores the last snapshot (or the pin) at or before `sample` into `r`,
// unless `r` already stands between it and `sample` and `force` is false.
void restoreNear(Playback& pb, PlaybackRenderer& r, uint64_t sample, bool force = false) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    const SnapshotEntry* e = snapshotAtOrBefore(pb, sample);
    if (!force && r.position <= sample && r.position >= e->sample) return;
    decode(pb, r, *e);
}

// Opens the renderer's player on the image and starts the song with `seeds`.
void startRenderer(PlaybackRenderer& r, const uint8_t* image, size_t size, SeedSource seeds) {
    r.engine->seeds = seeds;
    open(*r.player, image, size, r.engine.get());
    play(*r.player);
    r.position = 0;
    r.silentRun = 0;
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
    // Every slot free again; the memory committed so far stays committed and
    // is used first.
    pb.freeSlot = kNoSlot;
    pb.freshSlot = 0;
    pb.storeUsed = 0;
    pb.snapshotCount = 0;
    pb.pin = SnapshotEntry{};
    pb.pinTaken.store(false);
    pb.end.store(kEndUnknown);
    pb.nextSnapshot.store(0);
    // The first snapshot, at sample 0, fits the empty store.
    takeSnapshot(pb, pb.main);
}

uint64_t slotsFor(uint64_t bytes) {
    return (bytes + kSlotBytes - 1) / kSlotBytes;
}

}  // namespace

uint64_t minSnapshotMemory() {
    return 3 * kMaxSnapshotSlots * kSlotBytes;
}

bool open(Playback& pb, const uint8_t* image, size_t size, const PlaybackConfig& config) {
    close(pb);
    const SeedSource seeds{config.seed.has_value(), config.seed.value_or(0)};
    try {
        makeRenderer(pb.main, image, size, seeds);
        if (config.prepareEngine) {
            makeRenderer(pb.ahead, image, size, seeds);
            pb.ahead.position = kNoSeekRequest;  // not on the playback's line until restored
            pb.aheadMade.store(true);
        }
        pb.entries = std::make_unique<SnapshotEntry[]>(kMaxSnapshots);
    } catch (const std::bad_alloc&) {
        close(pb);
        return false;
    }
    // The store: what was asked for in whole slots, or less when the system
    // refuses that much address space.
    const uint64_t least = minSnapshotMemory();
    uint64_t want = slotsFor(std::max(config.snapshotMemory, least)) * kSlotBytes;
    while (!reserveMemory(pb.store, want)) {
        if (!config.smallerStoreWhenShort || want <= least) {
            close(pb);
            return false;
        }
        want = std::max(least, slotsFor(want / 2) * kSlotBytes);
    }
    pb.storeBytes = want;
    pb.slotCount = static_cast<uint32_t>(want / kSlotBytes);
    pb.nextSlot.reset(new (std::nothrow) uint32_t[pb.slotCount]);
    if (!pb.nextSlot) {
        close(pb);
        return false;
    }
    pb.lastEvent = walkTimeline(pb.main.player->module).lastSample;
    pb.tailSamples = config.tailSamples;
    pb.pinSample = kNoPin;
    pb.firstInterval = std::max<uint32_t>(config.snapshotInterval, 1);
    startStore(pb);
    pb.end.store(config.end);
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
    pb.aheadMade.store(false);
    releaseMemory(pb.store);
    pb.nextSlot.reset();
    pb.entries.reset();
    pb.slotCount = 0;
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

void pinSnapshot(Playback& pb, uint64_t sample) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    if (pb.pinTaken.load() && pb.pin.sample != sample) {
        freeChain(pb, pb.pin.slot);
        pb.pin = SnapshotEntry{};
        pb.pinTaken.store(false);
    }
    pb.pinSample = sample == 0 ? kNoPin : sample;  // sample 0 always has its snapshot
}

bool makeAhead(Playback& pb) {
    if (pb.ahead.engine) return true;
    const Module& module = pb.main.player->module;
    try {
        makeRenderer(pb.ahead, module.image, module.size, pb.main.engine->seeds);
    } catch (const std::bad_alloc&) {
        pb.ahead = PlaybackRenderer{};
        return false;
    }
    pb.ahead.position = kNoSeekRequest;
    pb.aheadMade.store(true);
    return true;
}

uint64_t preparedUntil(Playback& pb) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    return pb.entries[pb.snapshotCount - 1].sample;
}

uint64_t fastSeeksUntil(Playback& pb) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    return pb.entries[pb.snapshotCount - 1].sample + pb.interval;
}

bool playerStateAt(Playback& pb, uint64_t sample, PlayerState& state, uint64_t& at) {
    std::lock_guard<std::mutex> guard(pb.storeLock);
    if (pb.snapshotCount == 0) return false;
    const SnapshotEntry* e = snapshotAtOrBefore(pb, sample);
    SlotReader reader{pb, e->slot};
    unsigned char header[kPlayerBytes];
    get(reader, header, sizeof header);
    std::memcpy(&state, header, sizeof state);
    at = e->sample;
    return true;
}

bool preparedToEnd(Playback& pb) {
    const uint64_t end = songEnd(pb);
    return end != kEndUnknown && pb.nextSnapshot.load() > end;
}

uint64_t prepare(Playback& pb, uint64_t until, const std::atomic<bool>* stop, uint64_t budget) {
    PlaybackRenderer& r = pb.ahead;
    if (!r.engine) return 0;
    uint64_t rendered = 0;
    for (;;) {
        const uint64_t last = preparedUntil(pb);
        if (last >= until || (until == kEndUnknown && preparedToEnd(pb)) || rendered >= budget ||
            (stop && stop->load()))
            return last;
        // Go on from the last snapshot, unless this renderer stands between it
        // and the next one (it never does before its first restore: its own
        // seeds are not the playback's).
        const uint64_t due = pb.nextSnapshot.load();
        if (r.position < last || r.position > due) restoreNear(pb, r, last);
        const uint64_t step =
            std::min<uint64_t>({due - r.position, kScratchSamples, budget - rendered});
        advance(pb, r, nullptr, step);
        rendered += step;
        takeSnapshot(pb, r);
    }
}

}  // namespace viradaz
