#include "authoring/song/notes.h"

#include <algorithm>
#include <array>

namespace viradaz::authoring {

uint32_t NoteList::addOrigin(std::string list, std::string placement, bool repeated) {
    origins.push_back({std::move(list), std::move(placement), repeated});
    return static_cast<uint32_t>(origins.size() - 1);
}

std::string NoteList::where(const NoteSpan& n) const {
    const Origin& o = origins[n.origin];
    std::string s = o.list + "[" + std::to_string(n.index) + "]";
    if (!o.placement.empty())
        s += " (" + o.placement + (o.repeated ? ", repeat " + std::to_string(n.repeat + 1) : "") +
             ")";
    return s;
}

void checkOverlaps(NoteList& list, const std::string& overlap, Diagnostics& diag) {
    // Repeats of an overlapping pattern can overlap millions of times; past
    // this many, the rest are counted in one line.
    constexpr size_t kReported = 100;
    std::vector<NoteSpan>& spans = list.notes;
    std::vector<size_t> order(spans.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (spans[a].key != spans[b].key) return spans[a].key < spans[b].key;
        return spans[a].start < spans[b].start;
    });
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
            diag.error(list.where(cur),
                       "overlaps " + list.where(prev) + " on the same key " + keyName(cur.key) +
                           " (set \"overlap\": \"truncate\" to cut the earlier note)");
        }
    }
    if (found > kReported && overlap != "truncate")
        diag.error(list.where(*first), "and " + std::to_string(found - kReported) +
                                           " more notes of this channel overlap one of their key");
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
