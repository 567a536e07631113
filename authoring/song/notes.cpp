#include "authoring/song/notes.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <queue>
#include <tuple>

namespace viradaz::authoring {

uint32_t NoteList::addOrigin(std::string list, std::string placement, bool repeated) {
    origins.push_back({std::move(list), std::move(placement), repeated});
    return static_cast<uint32_t>(origins.size() - 1);
}

void NoteList::append(NoteList&& other) {
    const uint32_t base = static_cast<uint32_t>(origins.size());
    origins.insert(origins.end(), std::make_move_iterator(other.origins.begin()),
                   std::make_move_iterator(other.origins.end()));
    notes.reserve(notes.size() + other.notes.size());
    for (NoteSpan n : other.notes) {
        n.origin += base;
        notes.push_back(n);
    }
}

std::string NoteList::where(const NoteSpan& n) const {
    const Origin& o = origins[n.origin];
    std::string s = o.list + "[" + std::to_string(n.index) + "]";
    if (!o.placement.empty())
        s += " (" + o.placement + (o.repeated ? ", repeat " + std::to_string(n.repeat + 1) : "") +
             ")";
    return s;
}

namespace {

// Overlaps reported one by one; past this many, the rest are counted in one
// line (repeats of an overlapping pattern can overlap millions of times).
constexpr size_t kOverlapsReported = 100;

// The indices of `notes` by key, then by start, ties in list order.
std::vector<size_t> byKeyAndStart(const std::vector<NoteSpan>& notes) {
    std::vector<size_t> order(notes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (notes[a].key != notes[b].key) return notes[a].key < notes[b].key;
        return notes[a].start < notes[b].start;
    });
    return order;
}

// One placement's notes (or a list's own notes) laid out one at a time, in
// the order the overlap check sorts a channel's notes: by key, then by
// time, then as they are laid out (repeat by repeat, note by note). At most
// the repeats whose notes interleave are held at once.
class PlacedWalk {
public:
    PlacedWalk(const std::vector<NoteSpan>& notes, uint32_t at, uint32_t step, uint32_t repeat,
               uint32_t source)
        : notes_(notes),
          at_(at),
          step_(step),
          repeat_(repeat),
          source_(source),
          order_(byKeyAndStart(notes)) {
        startKey(0);
    }

    bool done() const { return heap_.empty(); }

    // The position of the current note in the channel's sorted order.
    std::tuple<uint8_t, uint64_t, uint32_t, uint32_t, uint32_t> rank() const {
        const Cursor& c = heap_.front();
        return {notes_[order_[keyBegin_]].key, c.start, source_, c.repeat, c.index};
    }

    NoteSpan current() const {
        const Cursor& c = heap_.front();
        NoteSpan n = notes_[order_[keyBegin_ + c.index]];
        const uint32_t offset = static_cast<uint32_t>(c.start - n.start);
        n.start += offset;
        n.end += offset;
        n.repeat = c.repeat;
        return n;
    }

    void next() {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Cursor c = heap_.back();
        heap_.pop_back();
        if (keyBegin_ + c.index + 1 < keyEnd_) push(c.repeat, c.index + 1);
        if (c.index == 0 && c.repeat + 1 < repeat_) push(c.repeat + 1, 0);
        if (heap_.empty() && keyEnd_ < order_.size()) startKey(keyEnd_);
    }

private:
    struct Cursor {
        uint64_t start;
        uint32_t repeat, index;  // index: within the current key's notes
    };
    static bool later(const Cursor& a, const Cursor& b) {
        return std::tie(a.start, a.repeat, a.index) > std::tie(b.start, b.repeat, b.index);
    }
    void push(uint32_t repeat, uint32_t index) {
        const uint64_t start =
            uint64_t{at_} + uint64_t{repeat} * step_ + notes_[order_[keyBegin_ + index]].start;
        heap_.push_back({start, repeat, index});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    void startKey(size_t begin) {
        keyBegin_ = keyEnd_ = begin;
        if (begin >= order_.size()) return;
        const uint8_t key = notes_[order_[begin]].key;
        while (keyEnd_ < order_.size() && notes_[order_[keyEnd_]].key == key) ++keyEnd_;
        push(0, 0);
    }

    const std::vector<NoteSpan>& notes_;
    uint32_t at_, step_, repeat_, source_;
    std::vector<size_t> order_;
    size_t keyBegin_ = 0, keyEnd_ = 0;
    std::vector<Cursor> heap_;
};

std::string overlapMessage(const NoteList& list, const NoteSpan& prev, const NoteSpan& cur) {
    return "overlaps " + list.where(prev) + " on the same key " + keyName(cur.key) +
           " (set \"overlap\": \"truncate\" to cut the earlier note)";
}

}  // namespace

void checkOverlaps(NoteList& list, const std::string& overlap, Diagnostics& diag) {
    constexpr size_t kReported = kOverlapsReported;
    std::vector<NoteSpan>& spans = list.notes;
    const std::vector<size_t> order = byKeyAndStart(spans);
    size_t found = 0;
    const NoteSpan* first = nullptr;
    for (size_t j = 1; j < order.size(); ++j) {
        NoteSpan& prev = spans[order[j - 1]];
        NoteSpan& cur = spans[order[j]];
        if (prev.key != cur.key || cur.start >= prev.end) continue;
        const bool report = found++ < kReported;
        if (!first) first = &cur;
        if (overlap == "truncate") {
            if (cur.start == prev.start) {
                prev.dropped = true;
                if (report)
                    diag.warn(list.where(prev),
                              "dropped: another note of the same key starts with it");
            } else {
                prev.end = cur.start;
            }
        } else if (report) {
            diag.error(list.where(cur), overlapMessage(list, prev, cur));
        }
    }
    if (found > kReported && overlap != "truncate")
        diag.error(list.where(*first), "and " + std::to_string(found - kReported) +
                                           " more notes of this channel overlap one of their key");
}

namespace {

// A channel's own notes and the notes of its placements, laid out one at a
// time in the order the overlap check sorts them.
class SortedNotes {
public:
    SortedNotes(const NoteList& list, const std::vector<PlacedNotes>& placed)
        : queue_(Later{&walks_}) {
        walks_.reserve(placed.size() + 1);
        walks_.emplace_back(list.notes, 0, 0, 1, 0);
        for (size_t i = 0; i < placed.size(); ++i)
            walks_.emplace_back(placed[i].notes, placed[i].at, placed[i].step, placed[i].repeat,
                                static_cast<uint32_t>(i + 1));
        for (size_t i = 0; i < walks_.size(); ++i)
            if (!walks_[i].done()) queue_.push(i);
    }

    std::optional<NoteSpan> next() {
        if (queue_.empty()) return std::nullopt;
        const size_t w = queue_.top();
        queue_.pop();
        const NoteSpan cur = walks_[w].current();
        walks_[w].next();
        if (!walks_[w].done()) queue_.push(w);
        return cur;
    }

private:
    struct Later {
        const std::vector<PlacedWalk>* walks;
        bool operator()(size_t a, size_t b) const {
            return (*walks)[a].rank() > (*walks)[b].rank();
        }
    };
    std::vector<PlacedWalk> walks_;
    std::priority_queue<size_t, std::vector<size_t>, Later> queue_;
};

}  // namespace

void checkOverlapsAcross(const NoteList& list, Diagnostics& diag) {
    const std::vector<NoteSpan>& spans = list.notes;
    const std::vector<size_t> order = byKeyAndStart(spans);
    size_t found = 0;
    const NoteSpan* first = nullptr;
    for (size_t j = 1; j < order.size(); ++j) {
        const NoteSpan& prev = spans[order[j - 1]];
        const NoteSpan& cur = spans[order[j]];
        if (prev.key != cur.key || cur.start >= prev.end) continue;
        if (!first) first = &cur;
        if (found++ < kOverlapsReported)
            diag.error(list.where(cur), "overlaps " + list.where(prev) + " on the same key " +
                                            keyName(cur.key) +
                                            " (a channel's notes must not overlap, in whichever "
                                            "of its objects they are)");
    }
    if (found > kOverlapsReported)
        diag.error(list.where(*first), "and " + std::to_string(found - kOverlapsReported) +
                                           " more notes of this channel overlap one of their key");
}

bool findOverlaps(const NoteList& list, const std::vector<PlacedNotes>& placed, uint64_t& budget,
                  Diagnostics& diag) {
    SortedNotes notes(list, placed);
    std::optional<NoteSpan> prev, first;
    size_t found = 0;
    bool counted = true;  // every overlap counted, not only the first ones
    while (auto cur = notes.next()) {
        if (found > kOverlapsReported) {
            if (budget == 0) {
                counted = false;
                break;
            }
            --budget;
        }
        if (prev && prev->key == cur->key && cur->start < prev->end) {
            if (found < kOverlapsReported)
                diag.error(list.where(*cur), overlapMessage(list, *prev, *cur));
            if (!first) first = cur;
            ++found;
        }
        prev = cur;
    }
    if (found > kOverlapsReported)
        diag.error(list.where(*first), "and " + std::string(counted ? "" : "at least ") +
                                           std::to_string(found - kOverlapsReported) +
                                           " more notes of this channel overlap one of their key" +
                                           (counted ? "" : " (counted no further)"));
    return found > 0;
}

std::vector<NoteSpan> truncateOverlaps(const NoteList& list, const std::vector<PlacedNotes>& placed,
                                       Diagnostics& diag) {
    SortedNotes notes(list, placed);
    std::vector<NoteSpan> kept;
    std::optional<NoteSpan> prev;
    size_t found = 0;
    while (auto cur = notes.next()) {
        if (prev && prev->key == cur->key && cur->start < prev->end) {
            const bool report = found++ < kOverlapsReported;
            if (cur->start == prev->start) {
                prev->dropped = true;
                if (report)
                    diag.warn(list.where(*prev),
                              "dropped: another note of the same key starts with it");
            } else {
                prev->end = cur->start;
            }
        }
        if (prev && !prev->dropped) kept.push_back(*prev);
        prev = cur;
    }
    if (prev) kept.push_back(*prev);
    // Back in the order the notes are laid out, which orders those that
    // start together.
    std::sort(kept.begin(), kept.end(), [](const NoteSpan& a, const NoteSpan& b) {
        return std::tie(a.start, a.origin, a.repeat, a.index) <
               std::tie(b.start, b.origin, b.repeat, b.index);
    });
    return kept;
}

void layOut(const std::vector<PlacedNotes>& placed, NoteList& list) {
    size_t total = list.notes.size();
    for (const PlacedNotes& p : placed) total += p.notes.size() * size_t{p.repeat};
    list.notes.reserve(total);
    for (const PlacedNotes& p : placed)
        for (uint32_t r = 0; r < p.repeat; ++r) {
            const uint32_t offset = p.at + r * p.step;
            for (NoteSpan n : p.notes) {
                n.start += offset;
                n.end += offset;
                n.repeat = r;
                list.notes.push_back(n);
            }
        }
}

void mergeNotes(const std::vector<NoteSpan>& spans, const std::vector<NoteEvent>& raw,
                std::vector<NoteEvent>& out) {
    enum Group : uint8_t { kOff = 0, kRaw = 1, kOn = 2 };
    struct Item {
        uint32_t tick;
        uint32_t seq;
        Group group;
        NoteEvent ev;
    };
    std::vector<size_t> order;
    order.reserve(spans.size());
    for (size_t i = 0; i < spans.size(); ++i)
        if (!spans[i].dropped) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return spans[a].start < spans[b].start; });
    std::vector<Item> items;
    items.reserve(2 * order.size() + raw.size());
    uint32_t seq = 0;
    for (size_t i : order) {
        const NoteSpan& s = spans[i];
        items.push_back({s.start, seq, kOn, {s.start, s.key, s.velocity}});
        items.push_back({s.end, seq, kOff, {s.end, s.key, 0}});
        ++seq;
    }
    for (size_t i = 0; i < raw.size(); ++i)
        items.push_back({raw[i].tick, static_cast<uint32_t>(i), kRaw, raw[i]});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.group != b.group) return a.group < b.group;
        return a.seq < b.seq;
    });
    out.reserve(out.size() + items.size());
    for (auto& it : items) out.push_back(it.ev);
}

std::optional<std::vector<NoteSpan>> pairNotes(const std::vector<NoteEvent>& events) {
    std::vector<NoteSpan> spans;
    std::array<int64_t, 256> open;
    open.fill(-1);
    for (const NoteEvent& e : events) {
        if (e.velocity > 0) {
            if (e.key > 127 || e.velocity > 127 || open[e.key] >= 0) return std::nullopt;
            open[e.key] = static_cast<int64_t>(spans.size());
            spans.push_back({e.tick, 0, e.key, e.velocity});
        } else {
            if (open[e.key] < 0 || spans[open[e.key]].start == e.tick) return std::nullopt;
            spans[open[e.key]].end = e.tick;
            open[e.key] = -1;
        }
    }
    for (int64_t o : open)
        if (o >= 0) return std::nullopt;
    std::vector<NoteEvent> rebuilt;
    mergeNotes(spans, {}, rebuilt);
    if (rebuilt != events) return std::nullopt;
    return spans;
}

}  // namespace viradaz::authoring
