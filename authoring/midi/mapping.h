// What MIDI means to the engine: the one translation of MIDI channel
// messages into module events, shared by `ktz import-midi` and the live path
// (live/), so that a performance and the import of the same MIDI file give
// the same events.
//
// - Melodic parts: program changes select bank patches through the bank's
//   General MIDI map (the controllers the engine resets at a program change
//   given back), the sustain pedal holds notes, volume and expression fold
//   into controller 7, the mod wheel passes as controller 1, and pitch bends
//   become the bank's bend controllers (2 up, 3 down in the bundled bank).
// - The General MIDI drums (channel 10) split by instrument onto channels of
//   their own, each hit at the key the bank plays it at and as long as the
//   bank says (or the file), no longer than the next hit of its key; two hits
//   of one key at once sound as the louder one.
//
// The plan (which channel plays what) is made once, from a bank, before any
// message; after that the mappers only count, look up and emit: no
// allocation, no lock and no system call, so the live path runs them on the
// audio thread. Times are ticks (the live path's ticks are samples).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/midi/midi_file.h"
#include "authoring/song/song_format.h"
#include "player/module.h"

namespace viradaz::authoring {

// One module event: `stream` is the module's stream kind (kStreamNotes,
// kStreamPrograms, kStreamController1 + k - 1 for controller k); `value` is
// the key, the program or the controller value, `velocity` the note's (0
// ends it). A program is what the plan's program callback gave for a patch.
struct MappedEvent {
    uint32_t tick;
    uint8_t channel;  // 0..15
    uint8_t stream;
    uint16_t value;
    uint8_t velocity;
};

// Where the mappers put their events, in the order they make them.
struct MappedSink {
    void* user = nullptr;
    void (*put)(void* user, const MappedEvent& event) = nullptr;
    void operator()(const MappedEvent& e) const { put(user, e); }
};

// Everything the summary of an import reports, counted while mapping.
struct MappingTally {
    std::array<uint32_t, 128> droppedControllers{};   // per MIDI controller
    std::array<uint32_t, 128> reservedControllers{};  // dropped: the bank bends pitch with them
    std::array<bool, 128> unmappedPrograms{};         // General MIDI programs without a patch
    std::array<bool, 128> unmappedDrumKeys{};
    uint32_t pressure = 0, drumPrograms = 0, drumBends = 0, hanging = 0;
    uint32_t bendsMapped = 0, bendsLimited = 0, pedalHeld = 0, expression = 0;
    uint32_t drumHitsUnmapped = 0, drumHitsMerged = 0;
    double widestBendRange = 0;
};

// One drum instrument's channel; `kit` plays the bank's kit patch at the
// file's keys and lengths (no free channel was left, or the bank maps none).
struct DrumGroup {
    int patch = 0;  // bank patch index
    int channel = 0;
    bool kit = false;
};

// Which module channel plays each MIDI part, and the drums.
struct ChannelPlan {
    std::array<int, kMidiParts> target;  // module channel of each melodic part, or -1
    std::vector<DrumGroup> drums;        // empty without drums
    std::vector<std::string> notes;      // what the plan did, for a summary
};

// Melodic parts with notes on port 0 keep their channels, parts on other
// ports take the channels port 0 leaves free, the drums take channel 10 and,
// one instrument per channel, the channels left after that (in the bank's
// order of its drum patches, those in `drumsPlayed`); instruments that find
// no channel share the last one with the kit. False (with `error`) when the
// parts with notes need more than 16 channels.
bool planChannels(const std::array<bool, kMidiParts>& melodic, bool anyDrums,
                  const std::vector<bool>& drumsPlayed, const Bank& bank, ChannelPlan& plan,
                  std::string& error);

// The plan a live performance uses: every MIDI channel but 10 plays on its
// own channel, and the drums split as for a file whose melodic parts lie on
// `melodicChannels` (bit c: channel c + 1) and that plays every drum
// instrument of the bank.
ChannelPlan livePlan(const Bank& bank, uint16_t melodicChannels);
// The channels livePlan leaves to melodic parts when none are named: all but
// the drums' (channels 1 to 9 and 16 with the bundled bank).
uint16_t defaultMelodicChannels(const Bank& bank);

// Patch index (in the bank) -> module program, as the caller numbers them.
using ProgramOf = uint16_t (*)(void* user, int patch);

// Everything the mappers look up, made once from a bank and a plan.
struct MidiMapping {
    std::array<int, 128> gmPatch{};  // bank patch of each General MIDI program
    int fallback = 0;                // what channels play before a program change
    std::vector<uint8_t> bends;      // per bank patch: it bends pitch with the bend controllers
    bool hasBend = false;
    PitchBendControllers pitchBend;
    bool keepController6 = false;  // data entry as the master high-cut
    ProgramOf programOf = nullptr;
    void* programUser = nullptr;
    // Drums, per General MIDI key: the channel (-1: dropped), the key played
    // and how long a hit lasts (0: as the file holds it).
    std::array<int8_t, 128> drumChannel{};
    std::array<uint8_t, 128> drumKey{};
    std::array<double, 128> drumSeconds{};
    std::vector<DrumGroup> drumGroups;
    // Seconds to ticks: the tempo map (empty: the starting tempo throughout)
    // and the ticks per quarter note.
    const std::vector<TempoEvent>* tempos = nullptr;
    uint32_t ticksPerQuarter = 96;
};

// The mapping for `bank` under `plan`; General MIDI programs without a patch
// in the bank play the fallback (General MIDI program 0's, or the bank's
// first patch). The bank must have patches.
MidiMapping makeMapping(const Bank& bank, const ChannelPlan& plan, ProgramOf programOf,
                        void* programUser, bool keepController6);

// One melodic part played on one channel.
class MelodicMapper {
public:
    void begin(const MidiMapping& map, int channel, MappingTally& tally);
    // A channel message (kind = status >> 4: 0x8 note off .. 0xE pitch bend).
    void message(uint32_t t, uint8_t kind, uint8_t d1, uint8_t d2, const MappedSink& out);
    // Selects bank patch `patch` as a program change through the General MIDI
    // map would, with the controllers the engine resets given back.
    void selectPatch(uint32_t t, int patch, const MappedSink& out);
    // Looks things up in `map` from now on (a bank made anew), keeping its state.
    void useMapping(const MidiMapping& map) { map_ = &map; }
    // Notes still sounding end at `end` (the pedal's too).
    void finish(uint32_t end, const MappedSink& out);
    // The values of controllers 1..7 the events have left (index 1..7).
    const std::array<uint8_t, 8>& controllers() const { return current_; }
    int patch() const { return patch_; }
    int channel() const { return channel_; }
    uint32_t droppedBends() const { return droppedBends_; }
    int bendlessPatch() const { return bendlessPatch_; }

private:
    void off(uint32_t t, int key, const MappedSink& out);
    void set(uint32_t t, int k, uint8_t value, const MappedSink& out);
    void control(uint32_t t, uint8_t cc, uint8_t value, const MappedSink& out);
    void setBendRange(int semitones, int cents);
    void bend(uint32_t t, int value, const MappedSink& out);

    const MidiMapping* map_ = nullptr;
    MappingTally* tally_ = nullptr;
    int channel_ = 0;
    int patch_ = 0;
    std::array<uint8_t, 8> current_{};
    std::array<int, 128> held_{}, sustained_{};
    bool pedal_ = false;
    int volume_ = 127, expression_ = 127;
    int rpnCoarse_ = 127, rpnFine_ = 127;
    int bendSemitones_ = 2;
    double bendRange_ = 2;
    uint32_t droppedBends_ = 0;
    int bendlessPatch_ = -1;
};

// The drum parts (channel 10 of each port) onto their groups' channels. A
// hit is emitted once its tick is over (`flushUntil` past it), so that hits
// struck together can merge: at each tick the notes that end come first, in
// the order they began, then the hits, by key.
class DrumMapper {
public:
    static constexpr int kParts = kMidiPorts;

    // Emits each group's program at tick `t`.
    void begin(const MidiMapping& map, MappingTally& tally, uint32_t t, const MappedSink& out);
    // A channel message of drum part `part` (0..3) at tick t, no earlier than
    // the last one's.
    void message(uint32_t t, int part, uint8_t kind, uint8_t d1, uint8_t d2, const MappedSink& out);
    // Looks things up in `map` from now on, keeping the hits that sound.
    void useMapping(const MidiMapping& map);
    // Emits everything due before tick `t`.
    void flushUntil(uint32_t t, const MappedSink& out);
    // The earliest tick at which something is due; kNoPendingEvent for none.
    uint32_t nextDue() const;
    // Hits still held by the file end at `end` (at least a tick after they began).
    void finish(uint32_t end);

private:
    // A hit on its channel and key: from `start`, until `end` once no part
    // of the file holds it any more (`holds` 0); a hit that lasts as the
    // file says ends at least a tick after it began.
    struct Hit {
        bool active = false;
        uint8_t channel = 0, key = 0, velocity = 0;
        uint8_t holds = 0;
        uint32_t start = 0, end = 0;
    };
    // The hit a part's General MIDI key still holds.
    struct Held {
        int8_t channel = -1;
        uint8_t key = 0;
        uint32_t start = 0;
    };
    void hit(uint32_t t, int part, uint8_t gmKey, uint8_t velocity);
    void release(uint32_t t, int part, uint8_t gmKey);
    void emitAt(uint32_t t, const MappedSink& out);
    uint32_t lengthTicks(double seconds, uint32_t t) const;

    const MidiMapping* map_ = nullptr;
    MappingTally* tally_ = nullptr;
    std::array<std::array<Hit, 128>, kChannels> sounding_{};
    std::array<std::array<Held, 128>, kParts> held_{};
    std::array<Hit, 128> staged_{};  // hits at stagedTick_, one per channel and key
    uint32_t stagedCount_ = 0;
    uint32_t stagedTick_ = 0;
    uint16_t groupChannels_ = 0;  // bit c: a group plays on channel c
    std::array<int, kParts> volume_{}, expression_{};
};

// Volume and expression folded into one controller 7 value.
inline uint8_t foldedVolume(int volume, int expression) {
    return static_cast<uint8_t>((volume * expression + 63) / 127);
}

}  // namespace viradaz::authoring
