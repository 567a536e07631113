// The module as data: reading a validated image into ModuleData and writing
// ModuleData back into an image (the authoring tools' side of the format;
// module.cpp holds the validation and the index that playback needs).
#include <algorithm>
#include <limits>
#include <type_traits>

#include "player/module.h"

namespace viradaz {

namespace {

using std::to_string;

// Channels are named 1..16 in messages, as songs number them.
std::string channelStream(int ch, int stream) {
    return "channel " + to_string(ch + 1) + " " + streamName(stream);
}

// Delta time of event i of a list of n events whose data starts at p.
uint32_t deltaTime(const uint8_t* p, uint32_t n, uint32_t i) {
    return readDeltaTime(p + i, n);
}

}  // namespace

// ---- reader --------------------------------------------------------------------

ModuleData readModule(const Module& m) {
    ModuleData d;
    const uint8_t* img = m.image;
    d.timeDivision = m.timeDivision;
    d.headerValue = m.headerValue;
    {
        const uint32_t g = m.globalCount;
        const uint8_t* p = img + m.globalStart;
        uint32_t tick = 0;
        d.tempos.reserve(g);
        for (uint32_t i = 0; i < g; ++i) {
            tick += deltaTime(p, g, i);
            TempoEvent e;
            e.tick = tick;
            e.tempo = readLe32(p + 3 * uint64_t{g} + 4 * uint64_t{i});
            e.timeSigNum = p[7 * uint64_t{g} + i];
            e.timeSigDen = p[8 * uint64_t{g} + i];
            e.timeSigExtra = p[9 * uint64_t{g} + i];
            d.tempos.push_back(e);
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        if (m.streams[ch][kStreamNotes].count == 0) continue;
        ChannelEvents& out = d.channels[ch];
        for (int s = 0; s < kStreamsPerChannel; ++s) {
            const uint32_t n = m.streams[ch][s].count;
            const uint8_t* p = img + m.streams[ch][s].start;
            const uint64_t plane = n;
            uint32_t tick = 0;
            uint8_t a = 0, b = 0;
            for (uint32_t i = 0; i < n; ++i) {
                tick += deltaTime(p, n, i);
                a = static_cast<uint8_t>(a + p[3 * plane + i]);
                if (s == kStreamNotes || s == kStreamBends)
                    b = static_cast<uint8_t>(b + p[4 * plane + i]);
                if (s == kStreamNotes) {
                    out.notes.push_back({tick, a, b});
                } else if (s == kStreamBends) {
                    out.bends.push_back({tick, a, b});
                } else if (s == kStreamPrograms) {
                    out.programs.push_back({tick, a});
                } else {
                    out.controllers[s - kStreamController1].push_back({tick, a});
                }
            }
        }
    }
    d.globalParams.assign(img + m.globalParamsStart,
                          img + m.globalParamsStart + m.globalParamsSize);
    const uint64_t rest = m.size - m.patchMapStart;
    const uint64_t mapBytes = std::min<uint64_t>(m.patchMapSize, rest);
    d.patchMap.assign(img + m.patchMapStart, img + m.patchMapStart + mapBytes);
    d.trailing.assign(img + m.patchMapStart + mapBytes, img + m.size);
    if (m.patchMapSize != mapBytes) d.patchMapSizeField = m.patchMapSize;
    return d;
}

// ---- writer --------------------------------------------------------------------

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <class Event>
std::vector<Event> sortedByTick(const std::vector<Event>& events) {
    std::vector<Event> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
    return sorted;
}

// Appends the three delta-time planes of a sorted list.
template <class Event>
bool putDeltas(std::vector<uint8_t>& out, const std::vector<Event>& sorted, const std::string& what,
               std::string& error) {
    const size_t base = out.size();
    const size_t n = sorted.size();
    out.resize(base + 3 * n);
    uint32_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t d = sorted[i].tick - prev;
        if (d > kMaxDeltaTime) {
            error = what + ": the event at tick " + to_string(sorted[i].tick) + " lies " +
                    to_string(d) + " ticks after " +
                    (i == 0 ? std::string("tick 0") : "the previous one") +
                    " (a delta time holds at most " + to_string(kMaxDeltaTime) + ")";
            return false;
        }
        out[base + i] = static_cast<uint8_t>(d);
        out[base + n + i] = static_cast<uint8_t>(d >> 8);
        out[base + 2 * n + i] = static_cast<uint8_t>(d >> 16);
        prev = sorted[i].tick;
    }
    return true;
}

// Appends one value plane: differences modulo 256 from the previous value.
template <class Event, class Get>
void putValues(std::vector<uint8_t>& out, const std::vector<Event>& sorted, Get get) {
    uint8_t last = 0;
    for (const Event& e : sorted) {
        const uint8_t v = get(e);
        out.push_back(static_cast<uint8_t>(v - last));
        last = v;
    }
}

template <class Event>
bool putStream(std::vector<uint8_t>& out, const std::vector<Event>& events, const std::string& what,
               std::string& error) {
    const std::vector<Event> sorted = sortedByTick(events);
    put32(out, static_cast<uint32_t>(sorted.size()));
    if (!putDeltas(out, sorted, what, error)) return false;
    if constexpr (std::is_same_v<Event, NoteEvent>) {
        putValues(out, sorted, [](const NoteEvent& e) { return e.key; });
        putValues(out, sorted, [](const NoteEvent& e) { return e.velocity; });
    } else if constexpr (std::is_same_v<Event, BendEvent>) {
        putValues(out, sorted, [](const BendEvent& e) { return e.low; });
        putValues(out, sorted, [](const BendEvent& e) { return e.high; });
    } else {
        putValues(out, sorted, [](const ValueEvent& e) { return e.value; });
    }
    return true;
}

size_t unstoredEvents(const ChannelEvents& c, int& stream) {
    if (!c.programs.empty()) return stream = kStreamPrograms, c.programs.size();
    if (!c.bends.empty()) return stream = kStreamBends, c.bends.size();
    for (int k = 0; k < 7; ++k)
        if (!c.controllers[k].empty())
            return stream = kStreamController1 + k, c.controllers[k].size();
    return 0;
}

}  // namespace

std::vector<uint8_t> writeModule(const ModuleData& data, std::string* error) {
    std::string err;
    std::vector<uint8_t> out;
    auto refuse = [&]() {
        if (error) *error = err;
        return std::vector<uint8_t>{};
    };
    put32(out, data.timeDivision);
    put32(out, data.headerValue);
    {
        const std::vector<TempoEvent> tempos = sortedByTick(data.tempos);
        put32(out, static_cast<uint32_t>(tempos.size()));
        if (!putDeltas(out, tempos, "tempo track", err)) return refuse();
        for (const TempoEvent& e : tempos) put32(out, e.tempo);
        for (const TempoEvent& e : tempos) out.push_back(e.timeSigNum);
        for (const TempoEvent& e : tempos) out.push_back(e.timeSigDen);
        for (const TempoEvent& e : tempos) out.push_back(e.timeSigExtra);
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        const ChannelEvents& c = data.channels[ch];
        const std::string name = "channel " + to_string(ch + 1);
        if (c.notes.empty()) {
            int stream = 0;
            if (const size_t n = unstoredEvents(c, stream)) {
                err = name + " has no notes but " + to_string(n) + " " + streamName(stream) +
                      " events: a channel without notes stores no other streams";
                return refuse();
            }
            put32(out, 0);
            continue;
        }
        if (!putStream(out, c.notes, channelStream(ch, kStreamNotes), err) ||
            !putStream(out, c.programs, channelStream(ch, kStreamPrograms), err) ||
            !putStream(out, c.bends, channelStream(ch, kStreamBends), err))
            return refuse();
        for (int k = 0; k < 7; ++k)
            if (!putStream(out, c.controllers[k], channelStream(ch, kStreamController1 + k), err))
                return refuse();
    }
    put32(out, static_cast<uint32_t>(data.globalParams.size()));
    out.insert(out.end(), data.globalParams.begin(), data.globalParams.end());
    put32(out, data.patchMapSizeField.value_or(static_cast<uint32_t>(data.patchMap.size())));
    out.insert(out.end(), data.patchMap.begin(), data.patchMap.end());
    out.insert(out.end(), data.trailing.begin(), data.trailing.end());
    if (error) error->clear();
    return out;
}

std::vector<uint8_t> buildPatchMap(const std::vector<std::vector<uint8_t>>& patches) {
    std::vector<uint8_t> out;
    uint32_t offset = static_cast<uint32_t>(kPatchMapEntryBytes * patches.size());
    for (const auto& p : patches) {
        put32(out, offset);
        offset += static_cast<uint32_t>(p.size());
    }
    for (const auto& p : patches) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace viradaz
