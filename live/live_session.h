// The live path: the synthesizer played as an instrument. A LiveSession owns
// an engine and a module image built in memory from a bank: sixteen
// channels, each with a patch of its own, and the master settings of the
// bank or song. MIDI goes through the one mapping of authoring/midi/mapping.h
// (the import's), so a performance and the import of the same MIDI file
// give the same events.
//
// The audio thread calls sendMidi for the messages of the next block, each
// with its sample offset in it, then renderLive: the render is split at
// every offset, as the render pump splits it between events, and the events
// due at one sample reach the engine in the order a module's sequencer sends
// them (program changes, controllers, notes, channel by channel). Every event
// is recorded with its sample, so a recording written as a module
// (live/recording.h) renders to exactly what the session produced: the module
// counts one tick per sample, at 120 quarter notes a minute.
//
// Patch edits (setChannelPatch, or postPatch from another thread) take effect
// at the next control frame, for the notes that sound too, without a restart
// and without a click of their own. An edit on a channel with no voice is
// made as a program change to the new patch (with the controllers given
// back), which a recording holds exactly; an edit under sounding notes is
// recorded as such a program change once the channel has fallen silent, and
// marks the recording as not exact.
//
// Threads: renderLive, sendMidi, setChannelPatch and selectPatch run on the
// audio thread (or the one thread of a page) and allocate, lock and call the
// system for nothing. Other threads hand messages, edits, patch selections
// and new banks over with the post* functions (producers share a lock among
// themselves; the audio thread takes none) and read the meters and the
// recording as they come.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authoring/midi/mapping.h"
#include "authoring/song/song_format.h"
#include "engine/synth_engine.h"

namespace viradaz::live {

inline constexpr uint32_t kMaxPatchBytes = kPatchHeaderBytes + 255 * kRouteBytes;  // 844
// One tick is one sample: 22050 ticks per quarter note at 120 a minute.
inline constexpr uint32_t kLiveTicksPerQuarter = kSampleRate / 2;
inline constexpr uint32_t kMaxBlockMessages = 4096;      // sendMidi messages held for one block
inline constexpr uint32_t kMaxBlockEvents = 8192;        // mapped events one block can serve
inline constexpr uint32_t kInboxBytes = 1u << 18;        // posted messages and edits in flight
inline constexpr uint32_t kRecordRingEvents = 1u << 16;  // recorded events between two drains
inline constexpr uint32_t kNoVersion = 0xFFFFFFFFu;      // an edit the recording does not hold

// A bank made ready for the live path: its patches as the engine reads them,
// the channel plan and the mapping, and the recording's version number of
// each patch. Built off the audio thread and handed over whole.
struct LiveBank {
    authoring::Bank bank;
    authoring::ChannelPlan plan;
    authoring::MidiMapping mapping;
    std::vector<std::vector<uint8_t>> patchBytes;  // per bank patch
    std::vector<uint32_t> versions;                // per bank patch: its recorded version
    std::array<int, kChannels> startPatch{};       // each channel's patch when it starts
    std::array<bool, kChannels> drumChannel{};     // a drum instrument plays there
};

// One recorded event: a module event at its sample. Program changes carry
// the patch version (LiveRecording::patches) as their value.
struct RecordedEvent {
    uint32_t sample;
    uint8_t channel;
    uint8_t stream;  // as authoring::MappedEvent
    uint16_t value;
    uint8_t velocity;
};

// What a session received, as the recording keeps it (built by drainRecording
// on a thread of its own).
struct LiveRecording {
    std::vector<RecordedEvent> events;
    std::vector<std::vector<uint8_t>> patches;  // patch bytes of each version
    std::vector<uint8_t> master;                // the master settings (21 bytes)
    uint64_t samples = 0;                       // rendered so far
    bool exact = true;     // false once an edit under sounding notes was recorded late
    bool complete = true;  // false when events were lost (the ring was not drained in time)
};

// Hands out patch versions and keeps their bytes: one per session, on the
// threads that make banks and edits.
struct PatchVersions {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> patches;
    uint32_t add(std::vector<uint8_t> bytes);
};

// A bank for the live path; `melodicChannels` as authoring::livePlan,
// `patches` each channel's starting patch by name (empty: the plan's).
// Nothing (with `error`) for a bank without patches or an unknown name.
std::unique_ptr<LiveBank> makeLiveBank(const authoring::Bank& bank, uint16_t melodicChannels,
                                       const std::array<std::string, kChannels>& patches,
                                       PatchVersions& versions, std::string& error);

struct LiveSetup {
    std::optional<uint32_t> seed = 0;  // as ktz render: 0 unless told; none: free-running
    std::vector<uint8_t> master;       // 21 master bytes; empty: the default settings
    bool record = true;
};

// Meters and state for a screen or an editor, written by the audio thread
// after each block.
struct LiveMeters {
    std::array<std::atomic<float>, kChannels> channelPeaks{};  // largest since last taken
    std::atomic<float> masterPeak{0.0f};
    std::atomic<uint32_t> voices{0};                          // voices in use
    std::array<std::atomic<uint32_t>, kVoices> voiceNotes{};  // channel << 8 | note, | 1 << 16 held
    std::atomic<uint32_t> lastMessage{0};  // the last MIDI message's bytes, first in the low byte
    std::atomic<uint64_t> samples{0};      // rendered since the start
    std::atomic<uint32_t> droppedMessages{0};  // more than a block holds, or a full inbox
};

struct LiveSession;
struct LiveSessionDeleter {
    void operator()(LiveSession* session) const;
};
using LiveSessionPtr = std::unique_ptr<LiveSession, LiveSessionDeleter>;

// Builds the session around `bank` (which it keeps); the channels start with
// their patches at sample 0. Allocates the engine.
LiveSessionPtr openLiveSession(std::unique_ptr<LiveBank> bank, const LiveSetup& setup,
                               std::shared_ptr<PatchVersions> versions);

// ---- the audio thread ----

// A MIDI channel message (or several, with running status) for the next
// block, at `offset` samples into it. Messages at one offset keep their order.
void sendMidi(LiveSession& session, uint32_t offset, const uint8_t* bytes, size_t size);
// Renders `frames` interleaved stereo samples into `out`, serving the posted
// and sent messages and edits.
void renderLive(LiveSession& session, float* out, uint32_t frames);
// Replaces the patch of `channel` (a whole patch: 79 + 3 x routes bytes) from
// the next block on; `version` numbers it for the recording (kNoVersion: a
// recording cannot hold it).
void setChannelPatch(LiveSession& session, uint32_t channel, const uint8_t* bytes, size_t size,
                     uint32_t version);
// Selects bank patch `patch` for `channel` as a program change would.
void selectPatch(LiveSession& session, uint32_t channel, int patch);
// The patch `channel` plays (or takes at the next block, after an edit or a
// program change): `size` bytes.
const uint8_t* channelPatchBytes(const LiveSession& session, uint32_t channel, size_t& size);

// ---- any other thread ----

// false when the inbox is full (the message is dropped and counted).
bool postMidi(LiveSession& session, const uint8_t* bytes, size_t size);
bool postPatch(LiveSession& session, uint32_t channel, const std::vector<uint8_t>& bytes);
bool postSelect(LiveSession& session, uint32_t channel, int patch);
// Hands a new bank over (for instance the bank file saved again): from the
// next block on program changes select its patches; channels whose patch
// changed take the new bytes as an edit.
bool postBank(LiveSession& session, std::unique_ptr<LiveBank> bank);
// Frees the banks the audio thread has let go of.
void collectBanks(LiveSession& session);

// Moves what the audio thread recorded into `recording`.
void drainRecording(LiveSession& session, LiveRecording& recording);

const LiveMeters& meters(const LiveSession& session);
// The channel and master peaks since they were last taken; taking them starts
// them again from 0 (one taker at a time, any thread).
struct LivePeaks {
    std::array<float, kChannels> channels{};
    float master = 0.0f;
};
LivePeaks takePeaks(LiveSession& session);
// The bank the session plays (the control side's copy: the last one posted).
const LiveBank& currentBank(const LiveSession& session);
// The patch each channel plays now, by bank index (-1: an edit of its own).
int channelPatch(const LiveSession& session, uint32_t channel);
// The engine, for tests and tools (only while no block renders).
SynthEngine& engineOf(LiveSession& session);

}  // namespace viradaz::live
