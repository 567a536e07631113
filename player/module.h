// The KTZ module: validation, the in-place index over the file's bytes, and
// the writer that turns absolute events into the column-packed format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/patch_layout.h"

namespace viradaz {

inline constexpr int kChannels = 16;
inline constexpr int kStreamsPerChannel = 10;
// Stream order within a channel track.
enum StreamKind : int {
    kStreamNotes = 0,
    kStreamPrograms = 1,
    kStreamBends = 2,
    kStreamController1 = 3,  // controllers 1..7 are streams 3..9
};
inline constexpr uint32_t kNoPendingEvent = 0xFFFFFFFFu;
inline constexpr uint32_t kHeaderBytes = 12;         // timeDivision, header value, G
inline constexpr uint32_t kHeaderValueOffset = 4;    // the value playback does not use
inline constexpr uint32_t kGlobalCountOffset = 8;    // G
inline constexpr uint32_t kCountBytes = 4;           // every count and size field
inline constexpr uint32_t kGlobalEventBytes = 10;    // delta time 3, tempo 4, time signature 3
inline constexpr uint32_t kMaxDeltaTime = 16777215;  // 24-bit delta times
inline constexpr uint32_t kStartTempo = 500000;      // microseconds per quarter note at tick 0
inline constexpr uint32_t kTempoScale = 441;         // tempo * 441 = samples per quarter * 10000
inline constexpr uint32_t kTickScaleFactor = 10000;  // tickScale = timeDivision * 10000
inline constexpr uint32_t kMaxTimeDivision = 0xFFFFFFFFu / kTickScaleFactor;  // 429496
inline constexpr uint32_t kMaxTempo = 0xFFFFFFFFu / kTempoScale;              // 9739154
inline constexpr uint32_t kLastUsableTick = 0xFFFFFFFEu;  // 0xFFFFFFFF means "no event"

// Bytes per event of each stream kind (notes and bends 5, the others 4).
inline constexpr uint32_t streamEventBytes(int stream) {
    return (stream == kStreamNotes || stream == kStreamBends) ? 5u : 4u;
}
// "note", "program-change", "pitch-bend", "controller 1" .. "controller 7".
std::string streamName(int stream);

struct StreamIndex {
    uint32_t count;  // number of events
    uint32_t start;  // offset of plane 0 in the image
};

// The index over a module image. All starts are offsets into `image`.
struct Module {
    const uint8_t* image = nullptr;       // the file's bytes, not owned
    size_t size = 0;                      // image length in bytes
    uint32_t timeDivision = 0;            // ticks per quarter note, never 0 after validation
    uint32_t headerValue = 0;             // the unused value at offset 4
    uint32_t globalCount = 0;             // G
    uint32_t globalStart = kHeaderBytes;  // offset of the tempo track's data
    StreamIndex streams[kChannels][kStreamsPerChannel] =
        {};                          // only [c][0] is meaningful when notes are 0
    uint32_t globalParamsStart = 0;  // first byte of the GlobalParams block
    uint32_t globalParamsSize = 0;   // S
    uint32_t patchMapSize = 0;       // the size field before the patch map (not used for playback)
    uint32_t patchMapStart = 0;      // first byte of the PatchMap block
};

// Outcome of validation.
struct ModuleCheck {
    bool ok = false;
    std::string reason;   // one line, no path, names the offset; empty when ok
    uint64_t offset = 0;  // byte offset the reason refers to
};

// Checks, before anything plays, that the trusting reader, the sequencer, the
// render pump and the engine stay inside the image and inside their 32-bit
// arithmetic: the header, every count and stream, the GlobalParams block, a
// complete patch for program 0 and for every program the program changes
// select, every tempo, every absolute tick and every gap's sample count.
// Never reads outside [image, image + size), whatever the bytes.
ModuleCheck validateModule(const uint8_t* image, size_t size);

// Builds the index over an image that passed validateModule (trusting reader:
// it reads counts and advances, nothing else).
void buildIndex(Module& module, const uint8_t* image, size_t size);

// The 24-bit delta time of an event of a column-packed list of `count`
// events, given the address of the event's byte in plane 0.
inline uint32_t readDeltaTime(const uint8_t* plane0, uint64_t count) {
    return static_cast<uint32_t>(plane0[0]) | static_cast<uint32_t>(plane0[count]) << 8 |
           static_cast<uint32_t>(plane0[2 * count]) << 16;
}

// The programs a valid module needs patches for: 0 (every channel's program
// after init) and each program a program-change stream of a channel with notes
// selects, taken & 0x7F as the engine does.
std::array<bool, kPrograms> programsSelected(const Module& module);

// Number of PatchMap entries, inferred (the format does not store it): entries
// are counted from program 0 while the entry's 4 bytes lie inside the file and
// end at or before the smallest patch offset among the entries counted so far,
// this one included. A map made by buildPatchMap gives its number of patches.
uint32_t patchMapEntryCount(const Module& module);

// ---- absolute-event form, for the writer and for tools -------------------------

struct NoteEvent {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;  // 0 ends the note
    bool operator==(const NoteEvent&) const = default;
};
struct ValueEvent {
    uint32_t tick;
    uint8_t value;  // program number or controller value
    bool operator==(const ValueEvent&) const = default;
};
struct BendEvent {
    uint32_t tick;
    uint8_t low;
    uint8_t high;
    bool operator==(const BendEvent&) const = default;
};
struct TempoEvent {
    uint32_t tick;
    uint32_t tempo;  // microseconds per quarter note
    uint8_t timeSigNum = 4;
    uint8_t timeSigDen = 4;
    uint8_t timeSigExtra = 8;
    bool operator==(const TempoEvent&) const = default;
};
struct ChannelEvents {
    std::vector<NoteEvent> notes;
    std::vector<ValueEvent> programs;
    std::vector<BendEvent> bends;
    std::array<std::vector<ValueEvent>, 7> controllers;  // controllers 1..7
    bool operator==(const ChannelEvents&) const = default;
};
struct ModuleData {
    uint32_t timeDivision = 96;
    uint32_t headerValue = 0;
    std::vector<TempoEvent> tempos;
    std::array<ChannelEvents, kChannels> channels;
    std::vector<uint8_t> globalParams;  // the GlobalParams block (21 bytes or more)
    std::vector<uint8_t> patchMap;      // the whole PatchMap block (offset table and patches)
    std::vector<uint8_t> trailing;      // bytes after the PatchMap block, if any
    // The PatchMap size field is written as patchMap.size() unless this is set
    // (readModule sets it only for a file whose field claims more bytes than
    // the file holds, so that such a file round-trips byte for byte).
    std::optional<uint32_t> patchMapSizeField;
    bool operator==(const ModuleData&) const = default;
};

// The module as data (module_data.cpp; the replay core leaves it out).
// Decodes everything of a validated module back into absolute form: ticks are
// absolute, values decoded from their deltas. A channel without notes comes
// back with all ten streams empty. The PatchMap block is the size field's
// number of bytes (at most what the file holds); the rest is `trailing`.
ModuleData readModule(const Module& module);

// Writes the column-packed module; the exact inverse of readModule.
// Rules: events of each stream are sorted stably by tick (events at one tick
// keep their given order); tempo events likewise. Refused (empty result, the
// reason in *error when given): a channel without notes that has events in
// any other stream (the format cannot store them), and a gap between
// consecutive events of one stream, or a first event's tick, above 16777215
// ticks. Everything else is written as given, also values that would not
// validate (timeDivision 0, a short GlobalParams block): validateModule judges
// the result.
std::vector<uint8_t> writeModule(const ModuleData& data, std::string* error = nullptr);

// A PatchMap block: an offset table for programs 0..n-1 (entry p = offset of
// patch p from the block's first byte), then the patches in order.
std::vector<uint8_t> buildPatchMap(const std::vector<std::vector<uint8_t>>& patches);

}  // namespace viradaz
