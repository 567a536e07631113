// MIDI batches: running status, note on/off with voice allocation, control
// change and program change.
#include "engine/synth_engine.h"
#include "units/numeric_mode.h"

namespace viradaz {

namespace {

constexpr int32_t kNoVoice = -1;
constexpr uint8_t kHighCutController = 6;  // also sets the master high-cut

// Among the voices `accept` admits, the one allocated longest ago. Ages are
// taken as allocCounter - stamp in unsigned arithmetic, so the order stays
// right when the counter wraps. The first of equal ages wins (stamps are
// unique, so there are none).
template <typename Accept>
int32_t oldestVoice(const SynthEngine& engine, Accept accept) {
    int32_t best = kNoVoice;
    uint32_t bestAge = 0;
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (!accept(v)) continue;
        const uint32_t age = engine.allocCounter - engine.voiceStamp[v];
        if (best == kNoVoice || age > bestAge) {
            best = static_cast<int32_t>(v);
            bestAge = age;
        }
    }
    return best;
}

int32_t chooseVoice(const SynthEngine& engine, int32_t channel) {
    uint32_t held = 0;
    for (uint32_t v = 0; v < kVoices; ++v) held += engine.voiceChannel[v] == channel ? 1u : 0u;
    if (held >= patchMaxPolyphony(engine, static_cast<uint32_t>(channel))) {
        // At its limit the channel takes one of its own voices, releasing
        // ones first. With a limit of 0 and no voice there is none to take.
        const int32_t releasing = oldestVoice(engine, [&](uint32_t v) {
            return engine.voiceChannel[v] == channel && engine.voices[v].gate == 0;
        });
        if (releasing != kNoVoice) return releasing;
        return oldestVoice(engine, [&](uint32_t v) { return engine.voiceChannel[v] == channel; });
    }
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (engine.voiceChannel[v] < 0) return static_cast<int32_t>(v);
    }
    const int32_t releasing =
        oldestVoice(engine, [&](uint32_t v) { return engine.voices[v].gate == 0; });
    if (releasing != kNoVoice) return releasing;
    return oldestVoice(engine, [](uint32_t) { return true; });
}

void noteOff(SynthEngine& engine, int32_t channel, int32_t note) {
    for (uint32_t v = 0; v < kVoices; ++v) {
        Voice& voice = engine.voices[v];
        if (engine.voiceChannel[v] == channel && voice.note == note && voice.gate != 0) {
            noteOff(voice);
            return;
        }
    }
}

void noteOn(SynthEngine& engine, int32_t channel, int32_t note, int32_t velocity) {
    const int32_t chosen = chooseVoice(engine, channel);
    if (chosen == kNoVoice) return;
    const uint32_t v = static_cast<uint32_t>(chosen);
    engine.voiceChannel[v] = channel;
    engine.voiceStamp[v] = engine.allocCounter;
    engine.allocCounter += 1;
    evaluateVoice(engine, v);
    noteOn(engine.voices[v], note, velocity);
}

void controlChange(SynthEngine& engine, int32_t channel, uint8_t controller, uint8_t value) {
    if (controller < 1 || controller > 7) return;
    engine.channelControls[channel][controller] = value;
    if (controller == kHighCutController)
        engine.highCut.coef = masterFilterCoef(static_cast<float>(value));
}

void programChange(SynthEngine& engine, int32_t channel, uint8_t program) {
    for (uint32_t v = 0; v < kVoices; ++v) {
        if (engine.voiceChannel[v] == channel) engine.voiceChannel[v] = -1;
    }
    uint8_t* controls = engine.channelControls[channel];
    controls[0] = program & kProgramMask;
    for (uint32_t c = 1; c <= 6; ++c) controls[c] = 0;
    controls[7] = 127;
}

}  // namespace

void processMidi(SynthEngine& engine, const uint8_t* bytes) {
    NumericModeGuard mode;
    const uint8_t* p = bytes;
    for (;;) {
        if (*p >= 0x80) {
            if (*p == kEndOfBatch) return;
            engine.runningStatus = *p;
            ++p;
        }
        if (engine.runningStatus < 0x80) return;
        const int32_t channel = static_cast<int32_t>(engine.runningStatus & 0x0Fu);
        switch ((engine.runningStatus >> 4) & 7u) {
            case 0:  // note off
                noteOff(engine, channel, p[0]);
                p += 2;
                break;
            case 1:  // note on; velocity 0 is a note off
                if (p[1] == 0) {
                    noteOff(engine, channel, p[0]);
                } else {
                    noteOn(engine, channel, p[0], p[1]);
                }
                p += 2;
                break;
            case 3:
                controlChange(engine, channel, p[0], p[1]);
                p += 2;
                break;
            case 4:
                programChange(engine, channel, p[0]);
                p += 1;
                break;
            case 5:  // channel pressure
                p += 1;
                break;
            case 7:
                // System messages take no data; stray data bytes after one
                // are skipped up to the next status byte.
                while (*p < 0x80) ++p;
                break;
            default:  // polyphonic key pressure, pitch bend
                p += 2;
                break;
        }
    }
}

}  // namespace viradaz
