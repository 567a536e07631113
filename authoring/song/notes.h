// Notes as spans (start, end, key, velocity) and the note-event stream a
// module stores for them: note-offs first at each tick, so that a note may
// start where the last one of its key ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authoring/song/song_format.h"
#include "player/module.h"

namespace viradaz::authoring {

// One note of a song. Its location is kept as indexes, so that songs whose
// patterns repeat thousands of times stay small in memory; NoteList::where
// spells it out when a message needs it.
struct NoteSpan {
    uint32_t start, end;
    uint8_t key, velocity;
    bool dropped = false;
    uint32_t origin = 0;  // NoteList::origins
    uint32_t index = 0;   // position in its list of notes
    uint32_t repeat = 0;  // repeat of its pattern placement, from 0
};

struct NoteList {
    struct Origin {
        std::string list;       // "channels[0].notes", "patterns.riff.notes"
        std::string placement;  // "channels[1].play[0]", empty for a channel's own notes
        bool repeated = false;  // the placement repeats: name the repeat
    };
    std::vector<Origin> origins;
    std::vector<NoteSpan> notes;

    uint32_t addOrigin(std::string list, std::string placement, bool repeated);
    // Takes the notes of `other`, with their origins.
    void append(NoteList&& other);
    // "patterns.riff.notes[2] (channels[1].play[0], repeat 3)"
    std::string where(const NoteSpan& n) const;
};

// Overlapping notes of one key are errors, or with "truncate" the earlier
// note ends where the later starts (and one starting with it is dropped).
// The song reader does the same placement by placement (findOverlaps,
// truncateOverlaps); this is the form on notes laid out, which they agree
// with.
void checkOverlaps(NoteList& spans, const std::string& overlap, Diagnostics& diag);

// Overlaps between the notes of a channel given in several objects (laid
// out, each object's own overlaps resolved already) are errors: "truncate"
// cuts notes within one object only.
void checkOverlapsAcross(const NoteList& list, Diagnostics& diag);

// The notes of one pattern placement: `notes` (times from the pattern's
// start, keys transposed) played `repeat` times from `at`, `step` ticks
// apart. Laid out, they follow the list's own notes placement by placement,
// repeat by repeat.
struct PlacedNotes {
    std::vector<NoteSpan> notes;
    uint32_t at = 0, step = 0, repeat = 1;
};

// The overlaps that checkOverlaps would report as errors for the list's
// own notes followed by `placed` laid out, found in the same order without
// laying out every repeat: the first 100 reported one by one, the rest
// counted while `budget` (notes looked at, shared by the calls of one
// song) lasts. Returns whether any note overlaps.
bool findOverlaps(const NoteList& list, const std::vector<PlacedNotes>& placed, uint64_t& budget,
                  Diagnostics& diag);

// What checkOverlaps does with "truncate" to the list's own notes followed
// by `placed` laid out, without laying out every repeat first: the notes
// that are kept, cut where the next of their key starts, in the order they
// are laid out (its warnings the same).
std::vector<NoteSpan> truncateOverlaps(const NoteList& list, const std::vector<PlacedNotes>& placed,
                                       Diagnostics& diag);

// Appends the notes of `placed` to the list, each repeat laid out.
void layOut(const std::vector<PlacedNotes>& placed, NoteList& list);

// The note stream for `spans` (dropped ones left out) plus raw events: at
// each tick the note-offs first, then the raw events, then the note-ons,
// each group in its given order.
void mergeNotes(const std::vector<NoteSpan>& spans, const std::vector<NoteEvent>& raw,
                std::vector<NoteEvent>& out);

// The spans a note stream is made of, when it is exactly what mergeNotes
// writes for them (keys and velocities below 128, every note ended, no two
// notes of one key at once); nothing otherwise.
std::optional<std::vector<NoteSpan>> pairNotes(const std::vector<NoteEvent>& events);

}  // namespace viradaz::authoring
