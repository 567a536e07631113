#include "player/timeline.h"

#include <algorithm>
#include <vector>

#include "player/timing.h"

namespace viradaz {

namespace {

struct Cursor {
    uint64_t tick;  // absolute tick of the next unread event
    int channel;    // -1 the tempo track
    int stream;
    uint32_t index;  // index of that event
    uint32_t count;
    uint32_t start;
};

// Heap order: earliest tick first, then tempo track, then channel and stream
// order, so the event reported at a tick is the first one the sequencer looks at.
bool later(const Cursor& a, const Cursor& b) {
    if (a.tick != b.tick) return a.tick > b.tick;
    if (a.channel != b.channel) return a.channel > b.channel;
    return a.stream > b.stream;
}

uint32_t deltaAt(const uint8_t* image, const Cursor& c) {
    return readDeltaTime(image + c.start + c.index, c.count);
}

}  // namespace

Timeline walkTimeline(const Module& module) {
    Timeline out;
    const uint8_t* image = module.image;
    std::vector<Cursor> heap;
    heap.reserve(1 + kChannels * kStreamsPerChannel);
    auto push = [&](Cursor c, uint64_t base) {
        c.tick = base + deltaAt(image, c);
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), later);
    };
    if (module.globalCount > 0) push({0, -1, 0, 0, module.globalCount, module.globalStart}, 0);
    for (int ch = 0; ch < kChannels; ++ch) {
        if (module.streams[ch][kStreamNotes].count == 0) continue;
        for (int s = 0; s < kStreamsPerChannel; ++s) {
            const StreamIndex& st = module.streams[ch][s];
            if (st.count > 0) push({0, ch, s, 0, st.count, st.start}, 0);
        }
    }
    if (heap.empty()) return out;

    const uint32_t tickScale = module.timeDivision * kTickScaleFactor;
    uint32_t tempoSamples = kStartTempoSamples;
    uint32_t fractionAcc = 0;
    uint64_t sample = 0;
    uint64_t prevTick = 0;
    while (!heap.empty()) {
        const Cursor& top = heap.front();
        const uint64_t tick = top.tick;
        if (out.hasEvents && tick != prevTick) {
            // The gap from the previous distinct tick, at the tempo in force there.
            uint32_t samples = 0;
            const auto ticks = static_cast<uint32_t>(tick - prevTick);
            if (!gapSamples(ticks, tempoSamples, tickScale, fractionAcc, samples)) {
                out.gapOverflow = true;
                out.gapFromTick = static_cast<uint32_t>(prevTick);
                out.gapToTick = static_cast<uint32_t>(tick);
                out.gapTempo = tempoSamples / kTempoScale;
                out.gapEvent = {top.channel, top.stream, top.index,
                                static_cast<uint64_t>(top.start) + top.index};
                return out;
            }
            sample += samples;
            ++out.distinctTicks;
        } else if (!out.hasEvents) {
            out.hasEvents = true;
            out.firstTick = static_cast<uint32_t>(tick);
            out.distinctTicks = 1;
        }
        prevTick = tick;
        out.lastTick = static_cast<uint32_t>(tick);
        out.lastSample = sample;
        // Serve every event at this tick; a global event sets the tempo for
        // the gaps that follow (several at one tick: the last one holds).
        while (!heap.empty() && heap.front().tick == tick) {
            std::pop_heap(heap.begin(), heap.end(), later);
            Cursor c = heap.back();
            heap.pop_back();
            if (c.channel < 0) {
                const uint8_t* tempo = image + c.start + 3 * static_cast<uint64_t>(c.count) +
                                       4 * static_cast<uint64_t>(c.index);
                tempoSamples = readLe32(tempo) * kTempoScale;
            }
            if (++c.index < c.count) push(c, tick);
        }
    }
    return out;
}

}  // namespace viradaz
