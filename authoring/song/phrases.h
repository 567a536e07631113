// A channel's notes as a person writes them: the phrases of whole bars that
// repeat, written once as patterns and placed where they play, and the notes
// that remain.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "authoring/song/notes.h"
#include "authoring/song/time_map.h"

namespace viradaz::authoring {

// A phrase of one or more whole bars, written once as a pattern.
struct Phrase {
    uint32_t length = 0;            // ticks from one repeat to the next: its bars
    std::pair<int, int> signature;  // the time signature where it starts
    std::vector<NoteSpan> notes;    // times from the phrase's start, in the channel's order
};

// A phrase played `repeat` times from tick `at`, one repeat after another.
struct PhrasePlacement {
    size_t phrase;  // index into ChannelPhrases::phrases
    uint32_t at;
    uint32_t repeat;
};

struct ChannelPhrases {
    std::vector<Phrase> phrases;
    std::vector<PhrasePlacement> placements;  // in time order
    std::vector<NoteSpan> notes;              // the notes no placement plays, in order
};

// Finds the phrases of `spans` (a channel's notes in the order of their
// note-ons) that repeat, over the bars of `map`. A bar's notes are played
// all by one placement or all by none, so that notes starting together keep
// their order. A song that writes the result builds the same notes again.
ChannelPhrases findPhrases(const std::vector<NoteSpan>& spans, const TimeMap& map);

}  // namespace viradaz::authoring
