#include "player/song_map.h"

#include <algorithm>
#include <memory>

#include "player/module_player.h"

namespace viradaz {

namespace {

uint32_t beatTicks(uint32_t timeDivision, uint8_t denominator) {
    const uint32_t den = denominator == 0 ? 4 : denominator;
    return std::max<uint32_t>(1, timeDivision * 4 / den);
}

uint32_t barTicks(const MeterChange& m) {
    return m.ticksPerBeat * std::max<uint32_t>(m.numerator, 1);
}

// Adds a time signature from `tick` on; one at the tick of the last replaces it.
void addMeter(SongMap& map, uint32_t tick, uint8_t num, uint8_t den) {
    MeterChange next;
    next.tick = tick;
    next.numerator = num;
    next.denominator = den;
    next.ticksPerBeat = beatTicks(map.timeDivision, den);
    if (!map.meters.empty()) {
        const MeterChange& last = map.meters.back();
        if (last.tick == tick) {
            next.bar = last.bar;
            map.meters.back() = next;
            return;
        }
        if (last.numerator == num && last.denominator == den) return;
        const uint64_t per = barTicks(last);
        const uint64_t bars = (uint64_t{tick} - last.tick + per - 1) / per;
        next.bar = static_cast<uint32_t>(std::min<uint64_t>(last.bar + bars, 0xFFFFFFFFu));
    }
    map.meters.push_back(next);
}

}  // namespace

SongMap buildSongMap(const Module& m) {
    SongMap map;
    map.timeDivision = m.timeDivision;
    addMeter(map, 0, 4, 4);
    const uint8_t* data = m.image + m.globalStart;
    const uint64_t g = m.globalCount;
    uint64_t tick = 0;
    for (uint64_t i = 0; i < g; ++i) {
        tick += readDeltaTime(data + i, g);
        if (tick > 0xFFFFFFFFu) break;
        addMeter(map, static_cast<uint32_t>(tick), data[7 * g + i], data[8 * g + i]);
    }

    // The sequencer alone, stepped from event to event as the pump steps it.
    auto player = std::make_unique<ModulePlayer>();
    open(*player, m.image, m.size, nullptr);
    play(*player);
    if (player->nextTime == kNoPendingEvent) {
        map.marks.push_back({0, 0, kStartTempo, 4, 4});
        return map;
    }
    uint64_t sample = 0;
    auto mark = [&] {
        TempoMark t;
        t.sample = sample;
        t.tick = player->curTime;
        t.tempo = player->tempoSamples / kTempoScale;
        t.numerator = player->timeSigNum;
        t.denominator = player->timeSigDen;
        return t;
    };
    bool first = true;
    while (player->playing.load() != 0) {
        serviceEvents(*player);
        const TempoMark t = mark();
        if (first) {
            map.marks.push_back(t);
            first = false;
        } else {
            TempoMark& last = map.marks.back();
            if (t.tempo != last.tempo || t.numerator != last.numerator ||
                t.denominator != last.denominator) {
                if (last.sample == t.sample) {
                    last = t;
                } else {
                    map.marks.push_back(t);
                }
            }
        }
        if (player->playing.load() == 0) break;
        const uint32_t gap = nextGapSamples(*player);
        if (gap == kNoPendingEvent) break;
        sample += gap;
    }
    return map;
}

MusicalPlace placeAtTick(const SongMap& map, uint64_t tick) {
    auto it = std::upper_bound(map.meters.begin(), map.meters.end(), tick,
                               [](uint64_t t, const MeterChange& c) { return t < c.tick; });
    const MeterChange& m = *(it - 1);
    MusicalPlace p;
    p.tick = tick;
    p.numerator = m.numerator;
    p.denominator = m.denominator;
    p.ticksPerBeat = m.ticksPerBeat;
    const uint64_t into = tick - m.tick;
    const uint64_t per = barTicks(m);
    p.bar = static_cast<uint32_t>(std::min<uint64_t>(m.bar + into / per, 0xFFFFFFFFu));
    const uint64_t inBar = into % per;
    p.beat = static_cast<uint32_t>(1 + inBar / m.ticksPerBeat);
    p.tickInBeat = static_cast<uint32_t>(inBar % m.ticksPerBeat);
    return p;
}

}  // namespace viradaz
