#include "live/live_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "authoring/patches/names.h"
#include "player/module_player.h"

namespace viradaz::live {

namespace {

using authoring::kGmDrumChannel;
using authoring::MappedEvent;
using authoring::MappedSink;

// A channel's program changes no further apart than this, so that a
// recording can hold them (a module's delta times are 24 bits): the channel
// is given its patch again once it is silent, a little before.
constexpr uint32_t kProgramRefresh = kMaxDeltaTime - 10 * kSampleRate;
constexpr uint32_t kRetiredBanks = 64;

enum InboxKind : uint8_t { kInboxMidi = 1, kInboxPatch, kInboxSelect, kInboxBank };

// What a program change of the live engine selects: the slot of its channel.
constexpr uint32_t kSlotStride = kMaxPatchBytes;
constexpr uint32_t kPatchMapHeader = kPrograms * kPatchMapEntryBytes;

// One event of the block being rendered.
struct Staged {
    uint32_t sample;  // absolute
    uint8_t channel, stream;
    uint16_t value;  // key, controller value, or for program changes the version
    uint8_t velocity;
    uint8_t rank;          // its place among the events of its stream at its sample
    uint16_t order;        // staging order
    const uint8_t* patch;  // program changes: the patch bytes the slot takes
    uint16_t patchSize;
};

// A single-producer, single-consumer ring of bytes; records never wrap
// inside (a record that does not fit before the end starts again at 0
// after a marker).
struct ByteRing {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    std::atomic<uint32_t> head{0};  // written up to (producer)
    std::atomic<uint32_t> tail{0};  // read up to (consumer)
};

}  // namespace

struct LiveSession {
    std::unique_ptr<SynthEngine> engine;
    std::unique_ptr<uint8_t[]> image;       // the PatchMap: 128 entries, then one slot per channel
    std::unique_ptr<LiveBank> bank;         // the audio thread's
    const LiveBank* controlBank = nullptr;  // the last posted, for the control side
    std::shared_ptr<PatchVersions> versions;
    std::vector<uint8_t> master;
    bool record = true;

    // Mapping state (audio thread).
    authoring::MappingTally tally;
    std::array<authoring::MelodicMapper, kChannels> melodic;
    std::unique_ptr<authoring::DrumMapper> drums;
    std::array<int, kChannels> patchOf{};           // bank patch in each slot, -1: an edit
    std::array<uint32_t, kChannels> versionOf{};    // the slot's recorded version
    std::array<uint32_t, kChannels> lastProgram{};  // sample of the channel's last program change
    std::array<bool, kChannels> lateEdit{};         // an edit under notes waits to be recorded
    std::array<std::array<uint8_t, kMaxPatchBytes>, kChannels> pending{};  // edits' bytes
    std::array<uint16_t, kChannels> pendingSize{};
    std::array<std::array<uint8_t, kMaxPatchBytes>, kChannels> current{};  // what each plays
    std::array<uint16_t, kChannels> currentSize{};
    uint64_t now = 0;  // the block's first sample

    // The block's messages and events.
    struct Message {
        uint32_t offset;
        uint32_t seq;  // arrival
        uint8_t bytes[3];
        uint8_t size;
    };
    std::unique_ptr<Message[]> messages;
    uint32_t messageCount = 0;
    std::unique_ptr<Staged[]> staged;
    uint32_t stagedCount = 0;
    std::unique_ptr<uint32_t[]> batchOrder;
    uint8_t batch[kMidiBufferBytes] = {};

    // Threads.
    std::mutex postLock;
    ByteRing inbox;
    std::array<std::atomic<LiveBank*>, kRetiredBanks> retired{};
    std::unique_ptr<RecordedEvent[]> recordRing;
    std::atomic<uint32_t> recordHead{0}, recordTail{0};
    std::atomic<bool> recordLost{false}, recordInexact{false};
    std::array<std::atomic<int>, kChannels> shownPatch{};
    LiveMeters meters;
    float peaks[kChannels] = {};
};

namespace {

// ---- the inbox ------------------------------------------------------------------------

bool ringPut(ByteRing& ring, uint8_t kind, uint8_t channel, const void* payload, uint32_t size) {
    const uint32_t need = 4 + size;
    uint32_t head = ring.head.load(std::memory_order_relaxed);
    const uint32_t tail = ring.tail.load(std::memory_order_acquire);
    const uint32_t used = head >= tail ? head - tail : ring.size - (tail - head);
    if (used + need + 4 >= ring.size) return false;
    if (head + need > ring.size) {
        // The record would cross the end: a marker, and it starts at 0.
        if (tail <= need || tail > head) return false;
        ring.data[head] = 0;
        head = 0;
    }
    uint8_t* p = ring.data.get() + head;
    p[0] = kind;
    p[1] = channel;
    p[2] = static_cast<uint8_t>(size);
    p[3] = static_cast<uint8_t>(size >> 8);
    std::memcpy(p + 4, payload, size);
    head += need;
    if (head == ring.size) head = 0;
    ring.head.store(head, std::memory_order_release);
    return true;
}

// The next record, or false when the ring is empty; ringRelease lets go of it.
bool ringTake(ByteRing& ring, uint8_t& kind, uint8_t& channel, const uint8_t*& payload,
              uint32_t& size) {
    uint32_t tail = ring.tail.load(std::memory_order_relaxed);
    const uint32_t head = ring.head.load(std::memory_order_acquire);
    if (tail == head) return false;
    if (ring.data[tail] == 0) {
        tail = 0;
        ring.tail.store(0, std::memory_order_release);
        if (tail == head) return false;
    }
    const uint8_t* p = ring.data.get() + tail;
    kind = p[0];
    channel = p[1];
    size = static_cast<uint32_t>(p[2]) | static_cast<uint32_t>(p[3]) << 8;
    payload = p + 4;
    return true;
}

void ringRelease(ByteRing& ring, uint32_t size) {
    uint32_t next = ring.tail.load(std::memory_order_relaxed) + 4 + size;
    if (next == ring.size) next = 0;
    ring.tail.store(next, std::memory_order_release);
}

// ---- staging -----------------------------------------------------------------------------

void stage(LiveSession& s, uint32_t sample, int channel, int stream, uint32_t value, int velocity,
           const uint8_t* patch = nullptr, uint16_t patchSize = 0) {
    if (s.stagedCount == kMaxBlockEvents) {
        s.meters.droppedMessages.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Staged& e = s.staged[s.stagedCount];
    e.sample = sample;
    e.channel = static_cast<uint8_t>(channel);
    e.stream = static_cast<uint8_t>(stream);
    e.value = static_cast<uint16_t>(value);
    e.velocity = static_cast<uint8_t>(velocity);
    e.rank = 0;
    e.order = static_cast<uint16_t>(s.stagedCount);
    e.patch = patch;
    e.patchSize = patchSize;
    ++s.stagedCount;
    if (stream == kStreamPrograms && patch && patch != s.current[e.channel].data()) {
        std::memcpy(s.current[e.channel].data(), patch, patchSize);
        s.currentSize[e.channel] = patchSize;
    }
}

// The mappers' events: a program is a bank patch.
void putMapped(void* user, const MappedEvent& e) {
    auto& s = *static_cast<LiveSession*>(user);
    if (e.stream != kStreamPrograms) {
        stage(s, e.tick, e.channel, e.stream, e.value, e.velocity);
        return;
    }
    const LiveBank& bank = *s.bank;
    const std::vector<uint8_t>& bytes = bank.patchBytes[e.value];
    stage(s, e.tick, e.channel, kStreamPrograms, bank.versions[e.value], 0, bytes.data(),
          static_cast<uint16_t>(bytes.size()));
    s.patchOf[e.channel] = e.value;
}

MappedSink sinkOf(LiveSession& s) {
    return MappedSink{&s, putMapped};
}

uint16_t bankIndexProgram(void*, int patch) {
    return static_cast<uint16_t>(patch);
}

bool channelHasVoices(const SynthEngine& engine, uint32_t channel) {
    for (uint32_t v = 0; v < kVoices; ++v)
        if (engine.voiceChannel[v] == static_cast<int32_t>(channel)) return true;
    return false;
}

// A program change of the channel's own to `bytes`, with the controllers the
// engine resets given back as they stand.
void stageProgram(LiveSession& s, uint32_t channel, uint32_t version, const uint8_t* bytes,
                  uint16_t size) {
    const uint32_t at = static_cast<uint32_t>(s.now);
    stage(s, at, static_cast<int>(channel), kStreamPrograms, version, 0, bytes, size);
    const uint8_t* controls = s.engine->channelControls[channel];
    for (int k = 1; k <= 7; ++k) {
        const uint8_t reset = k == 7 ? 127 : 0;
        if (controls[k] != reset)
            stage(s, at, static_cast<int>(channel), kStreamController1 + k - 1, controls[k], 0);
    }
}

void applyEdit(LiveSession& s, uint32_t channel, const uint8_t* bytes, uint32_t size,
               uint32_t version) {
    if (channel >= kChannels || size < kPatchHeaderBytes || size > kMaxPatchBytes) return;
    if (size != kPatchHeaderBytes + kRouteBytes * bytes[kRouteCountOffset]) return;
    std::memcpy(s.pending[channel].data(), bytes, size);
    s.pendingSize[channel] = static_cast<uint16_t>(size);
    std::memcpy(s.current[channel].data(), bytes, size);
    s.currentSize[channel] = static_cast<uint16_t>(size);
    s.patchOf[channel] = -1;
    s.versionOf[channel] = version;
    if (!channelHasVoices(*s.engine, channel)) {
        // Several edits before one block make one program change.
        for (uint32_t i = 0; i < s.stagedCount; ++i) {
            Staged& e = s.staged[i];
            if (e.stream == kStreamPrograms && e.channel == channel && e.sample == s.now &&
                e.patch == s.pending[channel].data()) {
                e.value = static_cast<uint16_t>(version);
                e.patchSize = s.pendingSize[channel];
                s.lateEdit[channel] = false;
                return;
            }
        }
        stageProgram(s, channel, version, s.pending[channel].data(), s.pendingSize[channel]);
        s.lateEdit[channel] = false;
        return;
    }
    // Under sounding notes: the slot takes the bytes now, and the voices
    // their parameters at the next frame.
    std::memcpy(s.image.get() + kPatchMapHeader + channel * kSlotStride, bytes, size);
    s.lateEdit[channel] = version != kNoVersion;
    if (version != kNoVersion) s.recordInexact.store(true, std::memory_order_relaxed);
}

void applySelect(LiveSession& s, uint32_t channel, int patch) {
    const LiveBank& bank = *s.bank;
    if (channel >= kChannels || patch < 0 || static_cast<size_t>(patch) >= bank.patchBytes.size())
        return;
    s.lateEdit[channel] = false;
    if (!bank.drumChannel[channel] && channel != kGmDrumChannel) {
        s.melodic[channel].selectPatch(static_cast<uint32_t>(s.now), patch, sinkOf(s));
        return;
    }
    const std::vector<uint8_t>& bytes = bank.patchBytes[static_cast<size_t>(patch)];
    s.patchOf[channel] = patch;
    stageProgram(s, channel, bank.versions[static_cast<size_t>(patch)], bytes.data(),
                 static_cast<uint16_t>(bytes.size()));
}

void retire(LiveSession& s, LiveBank* old) {
    for (auto& slot : s.retired) {
        LiveBank* expected = nullptr;
        if (slot.compare_exchange_strong(expected, old)) return;
    }
    // No room (banks posted far faster than collected): it stays allocated.
}

void applyBank(LiveSession& s, LiveBank* incoming) {
    LiveBank* old = s.bank.release();
    s.bank.reset(incoming);
    // The mappers look at the new mapping; the channels keep their state.
    for (authoring::MelodicMapper& m : s.melodic) m.useMapping(incoming->mapping);
    s.drums->useMapping(incoming->mapping);
    // Channels whose bank patch (by name) changed take it as an edit.
    for (uint32_t c = 0; c < kChannels; ++c) {
        const int p = s.patchOf[c];
        if (!old || p < 0 || static_cast<size_t>(p) >= old->bank.patches.size()) continue;
        const std::string& name = old->bank.patches[static_cast<size_t>(p)].name;
        int q = -1;
        for (size_t i = 0; i < incoming->bank.patches.size(); ++i)
            if (incoming->bank.patches[i].name == name) q = static_cast<int>(i);
        if (q < 0) {
            s.patchOf[c] = -1;  // gone from the bank: the channel keeps what it plays
            continue;
        }
        const std::vector<uint8_t>& now = incoming->patchBytes[static_cast<size_t>(q)];
        if (old->patchBytes[static_cast<size_t>(p)] != now)
            applyEdit(s, c, now.data(), static_cast<uint32_t>(now.size()),
                      incoming->versions[static_cast<size_t>(q)]);
        s.patchOf[c] = q;
    }
    if (old) retire(s, old);
}

void drainInbox(LiveSession& s) {
    uint8_t kind = 0, channel = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
    while (ringTake(s.inbox, kind, channel, payload, size)) {
        switch (kind) {
            case kInboxMidi:
                sendMidi(s, 0, payload, size);
                break;
            case kInboxPatch: {
                uint32_t version = 0;
                std::memcpy(&version, payload, 4);
                applyEdit(s, channel, payload + 4, size - 4, version);
                break;
            }
            case kInboxSelect: {
                int32_t patch = 0;
                std::memcpy(&patch, payload, 4);
                applySelect(s, channel, patch);
                break;
            }
            case kInboxBank: {
                LiveBank* bank = nullptr;
                std::memcpy(&bank, payload, sizeof bank);
                applyBank(s, bank);
                break;
            }
            default:
                break;
        }
        ringRelease(s.inbox, size);
    }
}

// ---- serving one sample's events -----------------------------------------------------------

// Position of a stream in a batch: the program change, controllers 1..7, then notes.
int streamPlace(int stream) {
    return stream == kStreamPrograms ? 0
           : stream == kStreamNotes  ? 9
                                     : stream - kStreamController1 + 1;
}

void record(LiveSession& s, const Staged& e) {
    if (!s.record) return;
    const uint32_t head = s.recordHead.load(std::memory_order_relaxed);
    const uint32_t next = (head + 1) & (kRecordRingEvents - 1);
    if (next == s.recordTail.load(std::memory_order_acquire)) {
        s.recordLost.store(true, std::memory_order_relaxed);
        return;
    }
    s.recordRing[head] = {e.sample, e.channel, e.stream, e.value, e.velocity};
    s.recordHead.store(next, std::memory_order_release);
}

// Sends the events [first, last) of one sample as a module's sequencer
// would: batch k holds the k-th program change and k-th value of each
// controller of every channel, and batch 0 all the notes; within a batch
// channel by channel, program change, controllers, notes.
void serve(LiveSession& s, uint32_t first, uint32_t last) {
    // Ranks: the k-th event of its channel and stream at this sample.
    uint8_t counts[kChannels][kStreamsPerChannel] = {};
    uint32_t batches = 1;
    for (uint32_t i = first; i < last; ++i) {
        Staged& e = s.staged[i];
        if (e.stream == kStreamNotes) continue;
        uint8_t& n = counts[e.channel][e.stream];
        e.rank = n < 255 ? n++ : n;
        batches = std::max<uint32_t>(batches, e.rank + 1u);
    }
    for (uint32_t k = 0; k < batches; ++k) {
        uint32_t n = 0;
        for (uint32_t i = first; i < last; ++i) {
            const Staged& e = s.staged[i];
            if (e.stream == kStreamNotes ? k == 0 : e.rank == k) s.batchOrder[n++] = i;
        }
        std::sort(s.batchOrder.get(), s.batchOrder.get() + n, [&](uint32_t a, uint32_t b) {
            const Staged& x = s.staged[a];
            const Staged& y = s.staged[b];
            if (x.channel != y.channel) return x.channel < y.channel;
            const int px = streamPlace(x.stream), py = streamPlace(y.stream);
            if (px != py) return px < py;
            return x.order < y.order;
        });
        uint32_t pos = 0;
        auto flush = [&] {
            if (pos == 0) return;
            s.batch[pos] = kEndOfBatch;
            processMidi(*s.engine, s.batch);
            pos = 0;
        };
        for (uint32_t j = 0; j < n; ++j) {
            const Staged& e = s.staged[s.batchOrder[j]];
            if (pos + 4 > kMidiBufferBytes) flush();
            if (e.stream == kStreamPrograms) {
                // The slot takes the patch where the program change stands:
                // nothing reads it between the last render and this batch.
                flush();
                std::memmove(s.image.get() + kPatchMapHeader + e.channel * kSlotStride, e.patch,
                             e.patchSize);
                s.versionOf[e.channel] = e.value;
                s.lastProgram[e.channel] = e.sample;
                s.batch[pos++] = static_cast<uint8_t>(kStatusProgram | e.channel);
                s.batch[pos++] = e.channel;
            } else if (e.stream == kStreamNotes) {
                s.batch[pos++] = static_cast<uint8_t>(kStatusNote | e.channel);
                s.batch[pos++] = static_cast<uint8_t>(e.value);
                s.batch[pos++] = e.velocity;
            } else {
                s.batch[pos++] = static_cast<uint8_t>(kStatusController | e.channel);
                s.batch[pos++] = static_cast<uint8_t>(e.stream - kStreamController1 + 1);
                s.batch[pos++] = static_cast<uint8_t>(e.value);
            }
            record(s, e);
        }
        flush();
    }
}

// Maps the block's messages, in the order of their offsets.
void mapMessages(LiveSession& s, uint32_t frames) {
    // (std::sort with the arrival as a tie-break: a stable sort would allocate.)
    std::sort(s.messages.get(), s.messages.get() + s.messageCount,
              [](const LiveSession::Message& a, const LiveSession::Message& b) {
                  return a.offset != b.offset ? a.offset < b.offset : a.seq < b.seq;
              });
    const MappedSink out = sinkOf(s);
    for (uint32_t i = 0; i < s.messageCount; ++i) {
        const LiveSession::Message& m = s.messages[i];
        const uint32_t t = static_cast<uint32_t>(s.now) + std::min(m.offset, frames - 1);
        const uint8_t kind = m.bytes[0] >> 4;
        const uint32_t channel = m.bytes[0] & 0x0Fu;
        const uint8_t d1 = m.size > 1 ? m.bytes[1] : 0;
        const uint8_t d2 = m.size > 2 ? m.bytes[2] : 0;
        if (channel == kGmDrumChannel)
            s.drums->message(t, 0, kind, d1, d2, out);
        else
            s.melodic[channel].message(t, kind, d1, d2, out);
        uint32_t packed = 0;
        for (uint8_t b = 0; b < m.size; ++b) packed |= static_cast<uint32_t>(m.bytes[b]) << (8 * b);
        s.meters.lastMessage.store(packed, std::memory_order_relaxed);
    }
    s.messageCount = 0;
    s.drums->flushUntil(static_cast<uint32_t>(s.now) + frames, out);
}

void publishMeters(LiveSession& s, const float* out, uint32_t frames) {
    for (uint32_t c = 0; c < kChannels; ++c) {
        const float p = s.peaks[c];
        s.peaks[c] = 0.0f;
        float seen = s.meters.channelPeaks[c].load(std::memory_order_relaxed);
        while (p > seen && !s.meters.channelPeaks[c].compare_exchange_weak(
                               seen, p, std::memory_order_relaxed)) {
        }
    }
    float master = 0.0f;
    for (uint32_t i = 0; i < 2 * frames; ++i) master = std::max(master, std::fabs(out[i]));
    float seen = s.meters.masterPeak.load(std::memory_order_relaxed);
    while (master > seen &&
           !s.meters.masterPeak.compare_exchange_weak(seen, master, std::memory_order_relaxed)) {
    }
    uint32_t voices = 0;
    const SynthEngine& e = *s.engine;
    for (uint32_t v = 0; v < kVoices; ++v) {
        uint32_t note = 0;
        if (e.voiceChannel[v] >= 0) {
            ++voices;
            note = 1u << 17 | static_cast<uint32_t>(e.voiceChannel[v]) << 8 |
                   (static_cast<uint32_t>(e.voices[v].note) & 0xFFu) |
                   (e.voices[v].gate != 0 ? 1u << 16 : 0u);
        }
        s.meters.voiceNotes[v].store(note, std::memory_order_relaxed);
    }
    s.meters.voices.store(voices, std::memory_order_relaxed);
    for (uint32_t c = 0; c < kChannels; ++c)
        s.shownPatch[c].store(s.patchOf[c], std::memory_order_relaxed);
    s.meters.samples.store(s.now, std::memory_order_relaxed);
}

void startChannels(LiveSession& s) {
    const LiveBank& bank = *s.bank;
    const MappedSink out = sinkOf(s);
    s.drums->begin(bank.mapping, s.tally, 0, out);
    for (uint32_t c = 0; c < kChannels; ++c) {
        s.melodic[c].begin(bank.mapping, static_cast<int>(c), s.tally);
        if (bank.drumChannel[c] && bank.startPatch[c] < 0) continue;
        const int patch = bank.startPatch[c] >= 0 ? bank.startPatch[c] : bank.mapping.fallback;
        if (bank.drumChannel[c] || c == kGmDrumChannel) {
            const std::vector<uint8_t>& bytes = bank.patchBytes[static_cast<size_t>(patch)];
            s.patchOf[c] = patch;
            stage(s, 0, static_cast<int>(c), kStreamPrograms,
                  bank.versions[static_cast<size_t>(patch)], 0, bytes.data(),
                  static_cast<uint16_t>(bytes.size()));
        } else {
            s.melodic[c].selectPatch(0, patch, out);
        }
    }
}

}  // namespace

uint32_t PatchVersions::add(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < patches.size(); ++i)
        if (patches[i] == bytes) return static_cast<uint32_t>(i);
    patches.push_back(std::move(bytes));
    return static_cast<uint32_t>(patches.size() - 1);
}

std::unique_ptr<LiveBank> makeLiveBank(const authoring::Bank& bank, uint16_t melodicChannels,
                                       const std::array<std::string, kChannels>& patches,
                                       PatchVersions& versions, std::string& error) {
    if (bank.patches.empty()) {
        error = "the bank has no patches";
        return nullptr;
    }
    auto live = std::make_unique<LiveBank>();
    live->bank = bank;
    live->startPatch.fill(-1);
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (patches[c].empty()) continue;
        int found = -1;
        for (size_t i = 0; i < bank.patches.size(); ++i)
            if (bank.patches[i].name == patches[c]) found = static_cast<int>(i);
        if (found < 0) {
            error = "the bank has no patch \"" + patches[c] + "\"";
            return nullptr;
        }
        live->startPatch[c] = found;
    }
    live->plan = authoring::livePlan(live->bank, melodicChannels);
    live->mapping =
        authoring::makeMapping(live->bank, live->plan, bankIndexProgram, nullptr, false);
    live->mapping.tempos = nullptr;
    live->mapping.ticksPerQuarter = kLiveTicksPerQuarter;
    for (const authoring::DrumGroup& g : live->plan.drums) live->drumChannel[g.channel] = true;
    for (const authoring::PatchDef& p : live->bank.patches) {
        live->patchBytes.push_back(authoring::patchBytes(p));
        live->versions.push_back(versions.add(live->patchBytes.back()));
    }
    return live;
}

void LiveSessionDeleter::operator()(LiveSession* session) const {
    if (!session) return;
    collectBanks(*session);
    if (session->controlBank != session->bank.get()) delete session->controlBank;
    delete session;
}

LiveSessionPtr openLiveSession(std::unique_ptr<LiveBank> bank, const LiveSetup& setup,
                               std::shared_ptr<PatchVersions> versions) {
    LiveSessionPtr s(new LiveSession);
    s->engine = std::make_unique<SynthEngine>();
    s->engine->seeds = SeedSource{setup.seed.has_value(), setup.seed.value_or(0)};
    s->engine->channelPeaks = s->peaks;
    s->image = std::make_unique<uint8_t[]>(kPatchMapHeader + kChannels * kSlotStride);
    for (uint32_t p = 0; p < kPrograms; ++p) {
        const uint32_t offset = kPatchMapHeader + (p < kChannels ? p : 0) * kSlotStride;
        for (uint32_t b = 0; b < 4; ++b)
            s->image[p * kPatchMapEntryBytes + b] = static_cast<uint8_t>(offset >> (8 * b));
    }
    s->messages = std::make_unique<LiveSession::Message[]>(kMaxBlockMessages);
    s->staged = std::make_unique<Staged[]>(kMaxBlockEvents);
    s->batchOrder = std::make_unique<uint32_t[]>(kMaxBlockEvents);
    s->inbox.data = std::make_unique<uint8_t[]>(kInboxBytes);
    s->inbox.size = kInboxBytes;
    s->recordRing = std::make_unique<RecordedEvent[]>(kRecordRingEvents);
    s->record = setup.record;
    s->versions = std::move(versions);
    if (setup.master.size() >= kGlobalParamsBytes) {
        s->master = setup.master;
    } else {
        auto m = authoring::defaultMasterBytes();
        s->master.assign(m.begin(), m.end());
    }
    s->drums = std::make_unique<authoring::DrumMapper>();
    s->controlBank = bank.get();
    s->bank = std::move(bank);
    // Every slot starts as the fallback patch, until the first block's
    // program changes put each channel's in place.
    const std::vector<uint8_t>& first =
        s->bank->patchBytes[static_cast<size_t>(s->bank->mapping.fallback)];
    for (uint32_t c = 0; c < kChannels; ++c)
        std::memcpy(s->image.get() + kPatchMapHeader + c * kSlotStride, first.data(), first.size());
    init(*s->engine, s->image.get());
    setGlobals(*s->engine, s->master.data());
    s->patchOf.fill(-1);
    s->versionOf.fill(kNoVersion);
    startChannels(*s);
    return s;
}

void sendMidi(LiveSession& s, uint32_t offset, const uint8_t* bytes, size_t size) {
    uint8_t status = 0;
    size_t i = 0;
    while (i < size) {
        if (bytes[i] >= 0x80) status = bytes[i++];
        if (status < 0x80 || status >= 0xF0) {
            // System messages (and stray data) mean nothing here.
            while (i < size && bytes[i] < 0x80) ++i;
            status = 0;
            continue;
        }
        const uint8_t kind = status >> 4;
        const size_t need = (kind == 0xC || kind == 0xD) ? 1 : 2;
        if (i + need > size) break;
        if (s.messageCount == kMaxBlockMessages) {
            s.meters.droppedMessages.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        LiveSession::Message& m = s.messages[s.messageCount++];
        m.offset = offset;
        m.seq = s.messageCount - 1;
        m.bytes[0] = status;
        m.bytes[1] = bytes[i] & 0x7F;
        m.bytes[2] = need == 2 ? bytes[i + 1] & 0x7F : 0;
        m.size = static_cast<uint8_t>(1 + need);
        i += need;
    }
}

void renderLive(LiveSession& s, float* out, uint32_t frames) {
    if (frames == 0) return;
    drainInbox(s);
    // Edits made under notes, and channels due a refresh of their program,
    // once the channel is silent.
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (channelHasVoices(*s.engine, c) || s.versionOf[c] == kNoVersion) continue;
        const bool late = s.lateEdit[c];
        const bool due = s.record && s.now - s.lastProgram[c] >= kProgramRefresh;
        if (!late && !due) continue;
        s.lateEdit[c] = false;
        const uint8_t* slot = s.image.get() + kPatchMapHeader + c * kSlotStride;
        stageProgram(
            s, c, s.versionOf[c], slot,
            static_cast<uint16_t>(kPatchHeaderBytes + kRouteBytes * slot[kRouteCountOffset]));
    }
    mapMessages(s, frames);
    std::sort(s.staged.get(), s.staged.get() + s.stagedCount, [](const Staged& a, const Staged& b) {
        return a.sample != b.sample ? a.sample < b.sample : a.order < b.order;
    });
    for (uint32_t i = 0; i < s.stagedCount; ++i) s.staged[i].order = static_cast<uint16_t>(i);

    uint64_t pos = s.now;
    uint32_t i = 0;
    while (i < s.stagedCount) {
        const uint32_t at = s.staged[i].sample;
        uint32_t j = i;
        while (j < s.stagedCount && s.staged[j].sample == at) ++j;
        if (at > pos) {
            render(*s.engine, out + 2 * (pos - s.now), static_cast<uint32_t>(at - pos));
            pos = at;
        }
        serve(s, i, j);
        i = j;
    }
    const uint64_t end = s.now + frames;
    if (end > pos) render(*s.engine, out + 2 * (pos - s.now), static_cast<uint32_t>(end - pos));
    s.now = end;
    s.stagedCount = 0;
    publishMeters(s, out, frames);
}

void setChannelPatch(LiveSession& s, uint32_t channel, const uint8_t* bytes, size_t size,
                     uint32_t version) {
    applyEdit(s, channel, bytes, static_cast<uint32_t>(size), version);
}

void selectPatch(LiveSession& s, uint32_t channel, int patch) {
    applySelect(s, channel, patch);
}

bool postMidi(LiveSession& s, const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> guard(s.postLock);
    if (size > 1024 || ringPut(s.inbox, kInboxMidi, 0, bytes, static_cast<uint32_t>(size)))
        return size <= 1024;
    s.meters.droppedMessages.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool postPatch(LiveSession& s, uint32_t channel, const std::vector<uint8_t>& bytes) {
    if (bytes.size() > kMaxPatchBytes) return false;
    const uint32_t version = s.versions ? s.versions->add(bytes) : kNoVersion;
    uint8_t payload[4 + kMaxPatchBytes];
    std::memcpy(payload, &version, 4);
    std::memcpy(payload + 4, bytes.data(), bytes.size());
    std::lock_guard<std::mutex> guard(s.postLock);
    return ringPut(s.inbox, kInboxPatch, static_cast<uint8_t>(channel), payload,
                   static_cast<uint32_t>(4 + bytes.size()));
}

bool postSelect(LiveSession& s, uint32_t channel, int patch) {
    int32_t p = patch;
    std::lock_guard<std::mutex> guard(s.postLock);
    return ringPut(s.inbox, kInboxSelect, static_cast<uint8_t>(channel), &p, 4);
}

bool postBank(LiveSession& s, std::unique_ptr<LiveBank> bank) {
    LiveBank* raw = bank.get();
    std::lock_guard<std::mutex> guard(s.postLock);
    if (!ringPut(s.inbox, kInboxBank, 0, &raw, sizeof raw)) return false;
    s.controlBank = bank.release();
    return true;
}

void collectBanks(LiveSession& s) {
    for (auto& slot : s.retired) delete slot.exchange(nullptr);
}

void drainRecording(LiveSession& s, LiveRecording& recording) {
    uint32_t tail = s.recordTail.load(std::memory_order_relaxed);
    const uint32_t head = s.recordHead.load(std::memory_order_acquire);
    while (tail != head) {
        recording.events.push_back(s.recordRing[tail]);
        tail = (tail + 1) & (kRecordRingEvents - 1);
    }
    s.recordTail.store(tail, std::memory_order_release);
    if (s.versions) {
        std::lock_guard<std::mutex> guard(s.versions->lock);
        recording.patches = s.versions->patches;
    }
    recording.master = s.master;
    recording.samples = s.meters.samples.load(std::memory_order_relaxed);
    if (s.recordLost.load()) recording.complete = false;
    if (s.recordInexact.load()) recording.exact = false;
}

const LiveMeters& meters(const LiveSession& s) {
    return s.meters;
}

LivePeaks takePeaks(LiveSession& s) {
    LivePeaks p;
    for (uint32_t c = 0; c < kChannels; ++c)
        p.channels[c] = s.meters.channelPeaks[c].exchange(0.0f, std::memory_order_relaxed);
    p.master = s.meters.masterPeak.exchange(0.0f, std::memory_order_relaxed);
    return p;
}

const LiveBank& currentBank(const LiveSession& s) {
    return *s.controlBank;
}

int channelPatch(const LiveSession& s, uint32_t channel) {
    return s.shownPatch[channel % kChannels].load(std::memory_order_relaxed);
}

const uint8_t* channelPatchBytes(const LiveSession& s, uint32_t channel, size_t& size) {
    size = s.currentSize[channel % kChannels];
    return s.current[channel % kChannels].data();
}

SynthEngine& engineOf(LiveSession& s) {
    return *s.engine;
}

}  // namespace viradaz::live
