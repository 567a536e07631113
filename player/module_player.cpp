#include "player/module_player.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/synth_engine.h"
#include "player/timing.h"

namespace viradaz {

namespace {

// The 24-bit delta time of the event whose plane-0 byte is at `pos` in a list of `n` events.
uint32_t deltaTime(const uint8_t* image, size_t pos, uint32_t n) {
    // The three bytes of one delta lie n apart, at pos, pos + n and pos + 2n, so stepping to the
    // next event moves pos by just one.
    return readDeltaTime(image + pos, n);
}

// Ends the batch being built with 0xFD and hands it over.
void sendBatch(ModulePlayer& p) {
    p.midiBuffer[p.batchPos++] = kEndOfBatch;
    // A sink takes precedence over the engine; with neither, the batch is dropped and sequencing
    // still goes on.
    if (p.sink) {
        p.sink(p.sinkUser, p.midiBuffer);
    } else if (p.engine) {
        processMidi(*p.engine, p.midiBuffer);
    }
    p.batchPos = 0;
    // No status byte equals 0, so the first message of the next batch has to write its own.
    p.runningStatus = 0;
}

// Appends one message of `n` data bytes (1 or 2). The status byte is written
// when it differs from the running status, and also before a first data byte
// of 0x80 or more, which the engine would otherwise take for a status byte.
// A message that would not fit before the closing 0xFD first sends the batch
// so far; the next piece starts with its status byte again.
void putMessage(ModulePlayer& p, uint8_t status, uint8_t d0, uint8_t d1, uint32_t n) {
    bool needStatus = status != p.runningStatus || d0 >= 0x80;
    uint32_t bytes = (needStatus ? 1u : 0u) + n;
    // The extra 1 reserves room for the closing 0xFD. At batchPos 4093, two data bytes under
    // running status still fit (4093 + 2 + 1 = 4096); with a status byte the sum is 4097 and the
    // batch goes out first.
    if (p.batchPos + bytes + 1 > kMidiBufferBytes) {
        sendBatch(p);
        needStatus = true;
    }
    if (needStatus) {
        p.midiBuffer[p.batchPos++] = status;
        p.runningStatus = status;
    }
    p.midiBuffer[p.batchPos++] = d0;
    if (n == 2) p.midiBuffer[p.batchPos++] = d1;
}

// Decodes the cursor's current event (one or two value planes after the three
// delta planes), sends it, and moves the cursor to the next event.
void sendEvent(ModulePlayer& p, StreamCursor& c, uint32_t count, uint8_t status, int values,
               uint8_t controller) {
    const uint8_t* image = p.module.image;
    const size_t n = count;
    const size_t pos = c.readPos;
    // Values are stored as differences from the previous event and add up modulo 256: after 60, a
    // stored 0xFE gives 58. Skipping an event would therefore shift every later value of the
    // stream.
    c.lastValues[0] = static_cast<uint8_t>(c.lastValues[0] + image[pos + 3 * n]);
    if (values == 2) c.lastValues[1] = static_cast<uint8_t>(c.lastValues[1] + image[pos + 4 * n]);
    if (controller != 0) {
        putMessage(p, status, controller, c.lastValues[0], 2);
    } else {
        putMessage(p, status, c.lastValues[0], c.lastValues[1], static_cast<uint32_t>(values));
    }
    c.index += 1;
    c.readPos += 1;
    // The next delta counts from this event's tick, which equals curTime because callers check due
    // first. A delta of 0 makes the next event due at once. After the last event nextTime goes
    // stale, so readers test index against count first.
    if (c.index < count) c.nextTime = p.curTime + deltaTime(image, c.readPos, count);
}

bool due(const ModulePlayer& p, const StreamCursor& c, uint32_t count) {
    // Equality is enough because curTime is always set to the minimum of the pending times, so no
    // event can be passed over.
    return c.index < count && c.nextTime == p.curTime;
}

void notePending(ModulePlayer& p, const StreamCursor& c, uint32_t count) {
    // Call this after sending, so that the cursor's new time is counted. An event still due at
    // this tick keeps nextTime equal to curTime, and the following serviceEvents call sends it.
    if (c.index < count) p.nextTime = std::min(p.nextTime, c.nextTime);
}

void clear(float* buffer, uint32_t count) {
    // Each of the count samples is a stereo pair, hence two floats.
    if (buffer) std::memset(buffer, 0, sizeof(float) * 2 * count);
}

void renderOrClear(ModulePlayer& p, float* buffer, uint32_t count) {
    if (p.engine) {
        render(*p.engine, buffer, count);
    } else {
        clear(buffer, count);
    }
}

}  // namespace

void rewind(ModulePlayer& p) {
    const Module& m = p.module;
    p.curTime = 0;
    p.nextTime = kNoPendingEvent;
    p.globalIndex = 0;
    if (m.globalCount > 0) {
        p.globalTime = deltaTime(m.image, m.globalStart, m.globalCount);
        p.nextTime = p.globalTime;
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        // A channel without notes is skipped here and in serviceEvents, so its programs,
        // controllers and bends are never sent.
        if (m.streams[ch][kStreamNotes].count == 0) continue;
        for (int s = 0; s < kStreamsPerChannel; ++s) {
            const StreamIndex& stream = m.streams[ch][s];
            StreamCursor& c = p.cursors[ch][s];
            c.readPos = stream.start;
            c.index = 0;
            c.lastValues[0] = 0;
            c.lastValues[1] = 0;
            if (stream.count > 0) {
                c.nextTime = p.curTime + deltaTime(m.image, stream.start, stream.count);
                p.nextTime = std::min(p.nextTime, c.nextTime);
            }
        }
    }
    p.tempoSamples = kStartTempoSamples;
    p.timeSigNum = 4;
    p.timeSigDen = 4;
    p.timeSigExtra = 8;
    p.fractionAcc = 0;
    if (p.engine) {
        init(*p.engine, m.image + m.patchMapStart);
        setGlobals(*p.engine, m.image + m.globalParamsStart);
    }
}

void serviceEvents(ModulePlayer& p) {
    if (p.playing.load() == 0) return;
    const Module& m = p.module;
    // With nothing pending this is 0xFFFFFFFF; the call then sends a batch holding just 0xFD and
    // ends playback.
    p.curTime = p.nextTime;
    p.nextTime = kNoPendingEvent;
    p.runningStatus = 0;
    p.batchPos = 0;

    // At most one global event per call; it produces no MIDI bytes.
    if (p.globalIndex < m.globalCount) {
        if (p.globalTime == p.curTime) {
            const size_t g = m.globalCount;
            const uint8_t* data = m.image + m.globalStart;
            const size_t i = p.globalIndex;
            // Three delta planes come first, then whole 4-byte tempos, then three single-byte
            // planes. With g = 2 and i = 1 the tempo is at offset 10 and the time signature bytes
            // at 15, 17 and 19. The new tempo already applies to the gap that follows this tick.
            p.tempoSamples = readLe32(data + 3 * g + 4 * i) * kTempoScale;
            p.timeSigNum = data[7 * g + i];
            p.timeSigDen = data[8 * g + i];
            p.timeSigExtra = data[9 * g + i];
            p.globalIndex += 1;
            if (p.globalIndex < m.globalCount) {
                p.globalTime = p.curTime + deltaTime(data, p.globalIndex, m.globalCount);
                p.nextTime = p.globalTime;
            }
        } else {
            // A plain assignment will do, since no stream has contributed to nextTime yet.
            p.nextTime = p.globalTime;
        }
    }

    for (int ch = 0; ch < kChannels; ++ch) {
        const uint32_t noteCount = m.streams[ch][kStreamNotes].count;
        if (noteCount == 0) continue;
        const uint8_t channel = static_cast<uint8_t>(ch);
        StreamCursor* cursors = p.cursors[ch];

        const uint32_t programCount = m.streams[ch][kStreamPrograms].count;
        // Programs, controllers and bends precede the notes in the batch, so a note at the same
        // tick follows its channel's changes. These streams send at most one event per call.
        if (due(p, cursors[kStreamPrograms], programCount))
            sendEvent(p, cursors[kStreamPrograms], programCount, kStatusProgram | channel, 1, 0);
        notePending(p, cursors[kStreamPrograms], programCount);

        for (int k = 1; k <= 7; ++k) {
            const int s = kStreamController1 + k - 1;
            const uint32_t count = m.streams[ch][s].count;
            if (due(p, cursors[s], count))
                sendEvent(p, cursors[s], count, kStatusController | channel, 1,
                          static_cast<uint8_t>(k));
            notePending(p, cursors[s], count);
        }

        const uint32_t bendCount = m.streams[ch][kStreamBends].count;
        if (due(p, cursors[kStreamBends], bendCount))
            sendEvent(p, cursors[kStreamBends], bendCount, kStatusBend | channel, 2, 0);
        notePending(p, cursors[kStreamBends], bendCount);

        // Every note due now goes out in this call.
        while (due(p, cursors[kStreamNotes], noteCount))
            sendEvent(p, cursors[kStreamNotes], noteCount, kStatusNote | channel, 2, 0);
        notePending(p, cursors[kStreamNotes], noteCount);
    }

    sendBatch(p);
    // Only playing is cleared; silent stays 0, so renderAudio keeps rendering the engine and the
    // last notes can ring out.
    if (p.nextTime == kNoPendingEvent) p.playing.store(0);
}

uint32_t nextGapSamples(ModulePlayer& p) {
    // A zero time division would make the divisor zero. As an example of the units, 48 ticks at
    // division 96 and 22050 samples per quarter note make 11025 samples.
    if (p.tickScale == 0) return kNoPendingEvent;
    uint32_t samples = 0;
    if (!gapSamples(p.nextTime - p.curTime, p.tempoSamples, p.tickScale, p.fractionAcc, samples))
        return kNoPendingEvent;
    return samples;
}

void open(ModulePlayer& p, const uint8_t* image, size_t size, SynthEngine* engine) {
    // The index refers to the image rather than owning it, so the image must outlive its use by
    // the player.
    buildIndex(p.module, image, size);
    p.tickScale = p.module.timeDivision * kTickScaleFactor;
    p.engine = engine;
    // rewind leaves the cursors of channels without notes untouched, so values from a previously
    // opened module are wiped here.
    for (auto& channel : p.cursors)
        for (StreamCursor& c : channel) c = StreamCursor{};
    rewind(p);
    p.samplesToEvent = 0;
    p.samplesRendered.store(0);
    p.playing.store(0);
    p.silent.store(1);
}

void stop(ModulePlayer& p) {
    p.playing.store(0);
    p.silent.store(1);
}

void play(ModulePlayer& p) {
    stop(p);
    // A render call that began before the stop may still be rendering the
    // engine; calls that begin from now on see the silent state and only write
    // zeros. Wait for the one in progress before re-initialising.
    while (p.busy.load() != 0) std::this_thread::yield();
    rewind(p);
    p.samplesToEvent = 0;
    p.gapStart = p.samplesRendered.load();
    p.gapLength = 0;
    p.playStartSample.store(p.samplesRendered.load());
    p.silent.store(0);
    p.playing.store(1);
}

void serveDueEvents(ModulePlayer& p) {
    if (p.silent.load() != 0) return;
    while (p.playing.load() != 0 && p.samplesToEvent == 0) {
        serviceEvents(p);
        p.samplesToEvent = p.playing.load() != 0 ? nextGapSamples(p) : kNoPendingEvent;
        p.gapStart = p.samplesRendered.load();
        p.gapLength = p.samplesToEvent;
    }
}

void renderAudio(void* user, float* buffer, uint32_t count) {
    ModulePlayer& p = *static_cast<ModulePlayer*>(user);
    p.busy.store(1);
    const uint32_t playing = p.playing.load();
    const uint32_t silent = p.silent.load();
    if (silent != 0) {
        clear(buffer, count);
        p.samplesRendered.fetch_add(count);
        p.busy.store(0);
        return;
    }
    if (playing == 0) {
        renderOrClear(p, buffer, count);
        p.samplesRendered.fetch_add(count);
        p.busy.store(0);
        return;
    }
    float* out = buffer;
    while (count > 0) {
        const uint32_t chunk = std::min(count, p.samplesToEvent);
        if (chunk > 0) renderOrClear(p, out, chunk);
        count -= chunk;
        p.samplesToEvent -= chunk;
        p.samplesRendered.fetch_add(chunk);
        if (out) out += 2 * static_cast<size_t>(chunk);
        if (p.samplesToEvent == 0) {
            serviceEvents(p);
            p.samplesToEvent = p.playing.load() != 0 ? nextGapSamples(p) : kNoPendingEvent;
            p.gapStart = p.samplesRendered.load();
            p.gapLength = p.samplesToEvent;
        }
    }
    p.busy.store(0);
}

void saveState(const ModulePlayer& p, PlayerState& s) {
    s.curTime = p.curTime;
    s.nextTime = p.nextTime;
    s.globalIndex = p.globalIndex;
    s.globalTime = p.globalTime;
    s.tempoSamples = p.tempoSamples;
    s.timeSigNum = p.timeSigNum;
    s.timeSigDen = p.timeSigDen;
    s.timeSigExtra = p.timeSigExtra;
    std::memcpy(s.cursors, p.cursors, sizeof s.cursors);
    s.playing = p.playing.load();
    s.silent = p.silent.load();
    s.samplesToEvent = p.samplesToEvent;
    s.fractionAcc = p.fractionAcc;
    s.samplesRendered = p.samplesRendered.load();
    s.playStartSample = p.playStartSample.load();
    s.gapStart = p.gapStart;
    s.gapLength = p.gapLength;
}

void restoreState(ModulePlayer& p, const PlayerState& s) {
    p.curTime = s.curTime;
    p.nextTime = s.nextTime;
    p.globalIndex = s.globalIndex;
    p.globalTime = s.globalTime;
    p.tempoSamples = s.tempoSamples;
    p.timeSigNum = s.timeSigNum;
    p.timeSigDen = s.timeSigDen;
    p.timeSigExtra = s.timeSigExtra;
    std::memcpy(p.cursors, s.cursors, sizeof p.cursors);
    p.playing.store(s.playing);
    p.silent.store(s.silent);
    p.samplesToEvent = s.samplesToEvent;
    p.fractionAcc = s.fractionAcc;
    p.samplesRendered.store(s.samplesRendered);
    p.playStartSample.store(s.playStartSample);
    p.gapStart = s.gapStart;
    p.gapLength = s.gapLength;
}

int32_t playTimeMs(const ModulePlayer& p, uint32_t heardSample) {
    // If play ran at sample 88200, hearing sample 132300 gives 1000 ms and hearing 66150 gives
    // -500 ms.
    return playTimeFromPosition(heardSample, p.playStartSample.load());
}

int32_t playTimeMs(const ModulePlayer& p) {
    return playTimeMs(p, p.samplesRendered.load());
}

}  // namespace viradaz
