#include "authoring/song/phrases.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace viradaz::authoring {

namespace {

// The phrase lengths tried, in bars.
constexpr std::array<uint32_t, 10> kPhraseBars = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16};
constexpr size_t kLengths = kPhraseBars.size();
// Occurrences looked at when a phrase's worth is weighed; enough to tell.
constexpr size_t kWeighed = 128;

// A bar in which notes start: spans[first, first + count).
struct NoteBar {
    uint32_t start;
    size_t first, count;
};

// The stretch of `bars` whole bars from a bar with notes: where it ends, the
// bars with notes it holds (up to `barEnd`) and a hash of what it holds.
struct Window {
    uint64_t end = 0;  // 0: the bars run into a stretch without bar times
    size_t barEnd = 0;
    uint64_t hash = 0;
};

uint64_t mixHash(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

class PhraseFinder {
public:
    PhraseFinder(const std::vector<NoteSpan>& spans, const TimeMap& map)
        : spans_(spans), map_(map) {}

    ChannelPhrases run() {
        if (!collectBars()) return plain();
        measureWindows();
        indexWindows();
        size_t i = 0;
        while (i < bars_.size()) {
            int phrase = phraseAt(i);
            if (phrase < 0) {
                const NoteBar& b = bars_[i++];
                out_.notes.insert(out_.notes.end(), spans_.begin() + b.first,
                                  spans_.begin() + b.first + b.count);
                continue;
            }
            i = place(static_cast<size_t>(phrase), i);
        }
        return std::move(out_);
    }

private:
    ChannelPhrases plain() {
        out_.notes = spans_;
        return std::move(out_);
    }

    // The bars in which notes start; false when some note starts where the
    // time signature has no bar times (the channel is then written plainly).
    bool collectBars() {
        for (size_t n = 0; n < spans_.size(); ++n) {
            auto bar = map_.barAt(spans_[n].start);
            if (!bar) return false;
            if (bars_.empty() || bars_.back().start != bar->start)
                bars_.push_back({bar->start, n, 0});
            ++bars_.back().count;
        }
        return true;
    }

    Window& window(size_t bar, size_t length) { return windows_[bar * kLengths + length]; }

    uint64_t noteHash(uint64_t h, const NoteSpan& n, uint32_t origin) const {
        h = mixHash(h, n.start - origin);
        h = mixHash(h, n.end - n.start);
        return mixHash(h, uint64_t{n.key} << 8 | n.velocity);
    }

    void measureWindows() {
        windows_.assign(bars_.size() * kLengths, Window{});
        for (size_t i = 0; i < bars_.size(); ++i) {
            const uint32_t origin = bars_[i].start;
            const auto sig = map_.signatureAt(origin);
            uint64_t at = origin, h = mixHash(static_cast<uint64_t>(sig.first), sig.second);
            size_t next = i, walked = 0;
            for (size_t l = 0; l < kLengths; ++l) {
                for (; walked < kPhraseBars[l]; ++walked) {
                    auto bar = at <= kLastUsableTick ? map_.barAt(static_cast<uint32_t>(at))
                                                     : std::nullopt;
                    if (!bar) return;
                    at = bar->end;
                }
                for (; next < bars_.size() && bars_[next].start < at; ++next)
                    for (size_t n = 0; n < bars_[next].count; ++n)
                        h = noteHash(h, spans_[bars_[next].first + n], origin);
                window(i, l) = {at, next, mixHash(h, at - origin)};
            }
        }
    }

    void indexWindows() {
        index_.reserve(windows_.size());
        for (size_t i = 0; i < bars_.size(); ++i)
            for (size_t l = 0; l < kLengths; ++l)
                if (window(i, l).end) index_.push_back({window(i, l).hash, i});
        std::sort(index_.begin(), index_.end());
    }

    // Whether the window of `length` at bar `i` holds the notes of `phrase`.
    bool holds(size_t i, size_t length, const Phrase& phrase) {
        const Window& w = window(i, length);
        const uint32_t origin = bars_[i].start;
        if (!w.end || w.end - origin != phrase.length ||
            map_.signatureAt(origin) != phrase.signature)
            return false;
        const size_t first = bars_[i].first;
        const size_t count =
            w.barEnd < bars_.size() ? bars_[w.barEnd].first - first : spans_.size() - first;
        if (count != phrase.notes.size()) return false;
        for (size_t n = 0; n < count; ++n) {
            const NoteSpan &a = spans_[first + n], &b = phrase.notes[n];
            if (a.start - origin != b.start || a.end - a.start != b.end - b.start ||
                a.key != b.key || a.velocity != b.velocity)
                return false;
        }
        return true;
    }

    // The phrase to place at bar `i`: the longest one written before that
    // holds there, else a new one when it pays, else -1.
    int phraseAt(size_t i) {
        for (size_t l = kLengths; l-- > 0;) {
            const Window& w = window(i, l);
            if (!w.end) continue;
            auto [first, last] = written_.equal_range(w.hash);
            for (auto it = first; it != last; ++it)
                if (lengthOf_[it->second] == l && holds(i, l, out_.phrases[it->second]))
                    return static_cast<int>(it->second);
        }
        int64_t bestWorth = 0;
        size_t best = kLengths;
        for (size_t l = 0; l < kLengths; ++l)
            if (window(i, l).end) {
                int64_t worth = worthOf(i, l);
                if (worth > bestWorth) bestWorth = worth, best = l;
            }
        if (best == kLengths) return -1;
        return static_cast<int>(write(i, best));
    }

    // What writing the window as a pattern saves: the notes of its later
    // occurrences, less a line for each placement.
    int64_t worthOf(size_t i, size_t l) {
        const Window& w = window(i, l);
        const uint64_t length = w.end - bars_[i].start;
        auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(w.hash, i));
        size_t occurrences = 0, runs = 0;
        uint64_t lastStart = 0;
        for (size_t seen = 0; it != index_.end() && it->first == w.hash && seen < kWeighed;
             ++it, ++seen) {
            const uint64_t start = bars_[it->second].start;
            if (occurrences && start < lastStart + length) continue;  // overlaps the last
            if (!occurrences || start != lastStart + length) ++runs;
            ++occurrences;
            lastStart = start;
        }
        const size_t notes = bars_.size() > w.barEnd ? bars_[w.barEnd].first - bars_[i].first
                                                     : spans_.size() - bars_[i].first;
        return static_cast<int64_t>((occurrences - 1) * notes) - static_cast<int64_t>(runs);
    }

    size_t write(size_t i, size_t l) {
        const Window& w = window(i, l);
        const uint32_t origin = bars_[i].start;
        Phrase p;
        p.length = static_cast<uint32_t>(w.end - origin);
        p.signature = map_.signatureAt(origin);
        const size_t end = w.barEnd < bars_.size() ? bars_[w.barEnd].first : spans_.size();
        for (size_t n = bars_[i].first; n < end; ++n) {
            NoteSpan s = spans_[n];
            s.start -= origin;
            s.end -= origin;
            p.notes.push_back(s);
        }
        written_.emplace(w.hash, out_.phrases.size());
        lengthOf_.push_back(l);
        out_.phrases.push_back(std::move(p));
        return out_.phrases.size() - 1;
    }

    // Places `phrase` at bar `i`, repeated while the bars that follow hold
    // it; returns the first bar after the placement.
    size_t place(size_t phrase, size_t i) {
        const Phrase& p = out_.phrases[phrase];
        const size_t l = lengthOf_[phrase];
        const uint32_t at = bars_[i].start;
        uint32_t repeat = 1;
        size_t j = window(i, l).barEnd;
        while (repeat < kMaxRepeat && j < bars_.size() &&
               bars_[j].start == uint64_t{at} + uint64_t{repeat} * p.length && holds(j, l, p)) {
            ++repeat;
            j = window(j, l).barEnd;
        }
        out_.placements.push_back({phrase, at, repeat});
        return j;
    }

    const std::vector<NoteSpan>& spans_;
    const TimeMap& map_;
    std::vector<NoteBar> bars_;
    std::vector<Window> windows_;
    std::vector<std::pair<uint64_t, size_t>> index_;     // window hash, bar
    std::unordered_multimap<uint64_t, size_t> written_;  // window hash -> phrase
    std::vector<size_t> lengthOf_;                       // per phrase: index into kPhraseBars
    ChannelPhrases out_;
};

}  // namespace

ChannelPhrases findPhrases(const std::vector<NoteSpan>& spans, const TimeMap& map) {
    return PhraseFinder(spans, map).run();
}

}  // namespace viradaz::authoring
