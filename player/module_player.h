// ModulePlayer: walks a module's event lists, turns them into MIDI batches
// for the engine at exact sample positions, and serves the audio output's
// render requests.
//
// The sequencer half (`rewind`, `serviceEvents`) knows only ticks: each
// `serviceEvents` call moves the song time to the next pending tick and sends
// every event due there as one batch of MIDI bytes ended by 0xFD. The pump
// half (`renderAudio`) renders the engine up to the next event, serves it,
// converts the next gap from ticks to samples and repeats until the request
// is full.
//
// The player knows no audio output: whoever streams its sound calls
// `renderAudio` (a RenderCallback) and tells `playTimeMs` which sample is
// being heard. All its times are in samples at 44100 Hz.
//
// Threads: `open`, `play`, `stop` and `playTimeMs` run on the caller's
// thread; `renderAudio` (and with it the engine) on the output's fill thread.
// The shared flags and counters are 32-bit atomics. `stop` clears `playing`
// before it sets `silent`; `play` stops, waits until no render call is under
// way (one that began before the stop may still be rendering the engine),
// rewinds, and clears `silent` before it sets `playing`. So the fill thread
// never touches the engine or the cursors while `play` re-initialises them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "player/module.h"
#include "player/timing.h"

namespace viradaz {

struct SynthEngine;

inline constexpr uint32_t kMidiBufferBytes = 4096;  // one batch, the closing 0xFD included
// The status bytes the sequencer sends, before the channel is added.
inline constexpr uint8_t kStatusNote = 0x90;
inline constexpr uint8_t kStatusController = 0xB0;
inline constexpr uint8_t kStatusProgram = 0xC0;
inline constexpr uint8_t kStatusBend = 0xE0;

// Receives one batch of MIDI bytes ended by 0xFD; the bytes are only valid
// during the call.
using MidiSink = void (*)(void* user, const uint8_t* batch);

// The cursor on one event stream.
struct StreamCursor {
    uint32_t readPos = 0;        // image offset of the next unsent event's plane-0 byte
    uint32_t index = 0;          // events already sent, 0..count
    uint32_t nextTime = 0;       // tick of the next unsent event (valid while index < count)
    uint8_t lastValues[2] = {};  // last decoded values: key/velocity, low/high, or one value
};

struct ModulePlayer {
    // What the player drives (not owned).
    Module module;                  // the index over the image
    SynthEngine* engine = nullptr;  // rendered and fed; null: the sequencer runs without sound
    MidiSink sink = nullptr;        // when set, batches go here instead of the engine
    void* sinkUser = nullptr;       // passed to sink

    // Sequencer state.
    uint32_t curTime = 0;                 // song time in ticks reached by the last serviceEvents
    uint32_t nextTime = kNoPendingEvent;  // earliest pending tick; 0xFFFFFFFF when none is left
    uint32_t globalIndex = 0;             // next global-track event, 0..G
    uint32_t globalTime = 0;              // tick of that event (valid while globalIndex < G)
    uint32_t tempoSamples = kStartTempoSamples;  // tempo * 441: samples per quarter note * 10000
    uint8_t timeSigNum = 4;                      // carried along, no effect on playback
    uint8_t timeSigDen = 4;                      // plain note value (4 = quarter)
    uint8_t timeSigExtra = 8;                    // third time-signature byte
    StreamCursor cursors[kChannels][kStreamsPerChannel];  // stream order of the module index
    uint32_t batchPos = 0;       // write position in midiBuffer of the batch being built
    uint32_t runningStatus = 0;  // status of the batch being built; 0 means none yet
    uint8_t midiBuffer[kMidiBufferBytes] = {};

    // Pump state.
    std::atomic<uint32_t> playing{0};  // 1: events are being served
    std::atomic<uint32_t> silent{
        1};                       // 1: requests get zeros; 0 and not playing: the engine renders on
    uint32_t tickScale = 0;       // timeDivision * 10000 (32-bit)
    uint32_t samplesToEvent = 0;  // samples before the next serviceEvents; 0xFFFFFFFF: ended
    uint32_t fractionAcc = 0;     // accumulated division remainders, modulo 2^32
    std::atomic<uint32_t> samplesRendered{0};  // samples handed out by renderAudio since open
    std::atomic<uint32_t> playStartSample{0};  // samplesRendered when play ran
    std::atomic<uint32_t> busy{0};  // 1 while a renderAudio call runs; play waits for 0 to rewind
    // The gap being rendered, for positions between events (bar and beat):
    // samplesRendered when it began, and its length (0xFFFFFFFF after the end).
    uint32_t gapStart = 0;
    uint32_t gapLength = 0;
};

// Everything of a player that rendering changes, for snapshots (seek.h): the
// sequencer's song time, tempo and cursors, and the pump's counters and
// flags. A batch is built and sent within one serviceEvents call, so the
// batch buffer is not part of it.
struct PlayerState {
    uint32_t curTime;
    uint32_t nextTime;
    uint32_t globalIndex;
    uint32_t globalTime;
    uint32_t tempoSamples;
    uint8_t timeSigNum, timeSigDen, timeSigExtra;
    StreamCursor cursors[kChannels][kStreamsPerChannel];
    uint32_t playing;
    uint32_t silent;
    uint32_t samplesToEvent;
    uint32_t fractionAcc;
    uint32_t samplesRendered;
    uint32_t playStartSample;
    uint32_t gapStart;
    uint32_t gapLength;
};

// Copies the state out of `player`, or back into it. Neither may run while
// renderAudio runs on another thread.
void saveState(const ModulePlayer& player, PlayerState& state);
void restoreState(ModulePlayer& player, const PlayerState& state);

// ---- sequencer ---------------------------------------------------------------

// Puts the song back to tick 0 and re-initialises the engine (when there is one)
// with the module's patches and master settings. Leaves the pump flags and
// counters alone.
void rewind(ModulePlayer& player);

// Sends everything due at the next pending tick as one batch (or, when the
// batch would not fit midiBuffer, several batches at the same song time) and
// leaves curTime, nextTime and tempoSamples current; clears `playing` when
// nothing is left. Does nothing while not playing.
void serviceEvents(ModulePlayer& player);

// Samples of the gap from curTime to nextTime at the current tempo, carrying
// the remainders in fractionAcc. A gap whose sample count does not fit 32
// bits (which validation refuses) gives 0xFFFFFFFF.
uint32_t nextGapSamples(ModulePlayer& player);

// ---- pump and playback control -------------------------------------------------

// Indexes the image, rewinds and enters the loaded state (silent). `engine`
// may be null for a player that only sequences (its batches then go to
// `sink`). The caller then connects renderAudio to its output, if any.
void open(ModulePlayer& player, const uint8_t* image, size_t size, SynthEngine* engine);

// Starts the song from its first event, also after the end or after stop.
void play(ModulePlayer& player);

// From the next renderAudio call on, the output receives zeros and the engine
// is left alone.
void stop(ModulePlayer& player);

// Serves the events due at once (those of the song's first sample, before
// the first render) as renderAudio does before it renders a sample.
void serveDueEvents(ModulePlayer& player);

// The render callback of an output: fills `count` stereo samples at
// `buffer`; `user` is the ModulePlayer. A player without an engine also takes a null `buffer`: the
// request is then served and counted without writing any samples.
void renderAudio(void* user, float* buffer, uint32_t count);

// The song time in milliseconds at `heardSample`, the index (modulo 2^32)
// of the sample being heard among all samples renderAudio has handed out;
// negative while audio rendered before play is still heard.
int32_t playTimeMs(const ModulePlayer& player, uint32_t heardSample);
// The same, taking everything rendered so far as heard (no output).
int32_t playTimeMs(const ModulePlayer& player);

// (heardSample - playStartSample) * 1000 / 44100 in 64 bits, truncated toward
// zero; the difference is taken modulo 2^32 so it stays right when both wrap.
inline int32_t playTimeFromPosition(uint32_t heardSample, uint32_t playStartSample) {
    const auto diff = static_cast<int32_t>(heardSample - playStartSample);
    return static_cast<int32_t>(static_cast<int64_t>(diff) * 1000 / kSampleRate);
}

}  // namespace viradaz
