// The KTZ module: validation, the in-place index over the file's bytes, and
// the writer that turns absolute events into the column-packed format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
inline constexpr uint32_t kGlobalParamsBytes = 21;

struct StreamIndex {
    uint32_t count;  // number of events
    uint32_t start;  // offset of plane 0 in the image
};

// The index over a module image. All starts are offsets into `image`.
struct Module {
    const uint8_t* image = nullptr;  // the file's bytes, not owned
    size_t size = 0;                 // image length in bytes
    uint32_t timeDivision = 0;       // ticks per quarter note, never 0 after validation
    uint32_t headerValue = 0;        // the unused value at offset 4
    uint32_t globalCount = 0;        // G
    uint32_t globalStart = 12;       // offset of the global track's data
    StreamIndex streams[kChannels][kStreamsPerChannel] = {};  // only [c][0] is meaningful when notes are 0
    uint32_t globalParamsStart = 0;  // first byte of the GlobalParams block
    uint32_t globalParamsSize = 0;   // S
    uint32_t patchMapSize = 0;       // the size field before the patch map (not used for playback)
    uint32_t patchMapStart = 0;      // first byte of the PatchMap block
};

// Outcome of validation: empty message means valid.
struct ModuleCheck {
    bool ok = false;
    std::string reason;   // one line, no path, e.g. "channel 3 note stream runs past the end (offset 812)"
    uint64_t offset = 0;  // byte offset the reason refers to
};

// Checks every count, offset, patch and timing bound; never reads outside [image, image+size).
ModuleCheck validateModule(const uint8_t* image, size_t size);

// Builds the index over an image that passed validateModule (trusting reader).
void buildIndex(Module& module, const uint8_t* image, size_t size);

// ---- absolute-event form, for the writer and for tools -------------------------

struct NoteEvent {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;  // 0 ends the note
};
struct ValueEvent {
    uint32_t tick;
    uint8_t value;  // program number or controller value
};
struct BendEvent {
    uint32_t tick;
    uint8_t low;
    uint8_t high;
};
struct TempoEvent {
    uint32_t tick;
    uint32_t tempo;  // microseconds per quarter note
    uint8_t timeSigNum = 4;
    uint8_t timeSigDen = 4;
    uint8_t timeSigExtra = 8;
};
struct ChannelEvents {
    std::vector<NoteEvent> notes;
    std::vector<ValueEvent> programs;
    std::vector<BendEvent> bends;
    std::array<std::vector<ValueEvent>, 7> controllers;  // controllers 1..7
};
struct ModuleData {
    uint32_t timeDivision = 96;
    uint32_t headerValue = 0;
    std::vector<TempoEvent> tempos;
    std::array<ChannelEvents, kChannels> channels;
    std::vector<uint8_t> globalParams;  // the GlobalParams block (21 bytes or more)
    std::vector<uint8_t> patchMap;      // the whole PatchMap block (offset table and patches)
    std::vector<uint8_t> trailing;      // bytes after the PatchMap block, if any
};

}  // namespace viradaz
