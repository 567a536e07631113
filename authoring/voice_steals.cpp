#include "authoring/voice_steals.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "authoring/inspect.h"
#include "authoring/song/song_format.h"

namespace viradaz::authoring {

namespace {

constexpr int kVoices = 16;

// The engine's voices as far as stealing goes: which hold a note, of which
// channel and key, and since when.
class HeldVoices {
public:
    HeldVoices(const ModuleData& m, VoiceSteals& out) : out_(out) {
        std::vector<uint8_t> region = m.patchMap;
        region.insert(region.end(), m.trailing.begin(), m.trailing.end());
        for (int p = 0; p < 128; ++p) {
            auto patch = readPatch(region, p);
            polyphony_[p] = patch ? patch->maxPolyphony : kVoices;
        }
    }

    void program(int ch, uint8_t value) {
        program_[ch] = value & 0x7F;
        for (Voice& v : voices_)
            if (v.held && v.channel == ch) v.held = false;
        for (uint32_t& n : wanted_[ch]) {
            total_ -= n;
            n = 0;
        }
    }

    void noteOn(int ch, uint8_t key, uint32_t tick) {
        ++out_.noteOns;
        ++wanted_[ch][key];
        if (++total_ > out_.mostHeld) {
            out_.mostHeld = total_;
            out_.mostHeldTick = tick;
        }
        int own = 0, held = 0;
        for (const Voice& v : voices_) {
            held += v.held;
            own += v.held && v.channel == ch;
        }
        // A channel at its patch's polyphony takes its own oldest voice: a
        // patch of fewer than 16 voices is made to, and steals from no one.
        const int limit = polyphony_[program_[ch]];
        std::optional<size_t> taken;
        if (own >= limit && limit < kVoices) {
            taken = oldest(ch);
        } else if (held == kVoices) {
            taken = own >= limit ? oldest(ch) : oldest(-1);
            ++out_.steals;
            ++out_.byChannel[ch];
        } else {
            for (size_t i = 0; i < voices_.size() && !taken; ++i)
                if (!voices_[i].held) taken = i;
        }
        if (taken) voices_[*taken] = {true, ch, key, stamp_++};
    }

    void noteOff(int ch, uint8_t key) {
        if (wanted_[ch][key] > 0) --wanted_[ch][key], --total_;
        for (Voice& v : voices_)
            if (v.held && v.channel == ch && v.key == key) {
                v.held = false;
                return;
            }
    }

private:
    struct Voice {
        bool held = false;
        int channel = -1;
        uint8_t key = 0;
        uint64_t stamp = 0;
    };
    // The held voice with the smallest stamp, of channel `ch` (-1: any).
    std::optional<size_t> oldest(int ch) const {
        std::optional<size_t> best;
        for (size_t i = 0; i < voices_.size(); ++i)
            if (voices_[i].held && (ch < 0 || voices_[i].channel == ch) &&
                (!best || voices_[i].stamp < voices_[*best].stamp))
                best = i;
        return best;
    }

    VoiceSteals& out_;
    std::array<Voice, kVoices> voices_{};
    std::array<uint8_t, 128> polyphony_{};
    std::array<uint8_t, kChannels> program_{};
    std::array<std::array<uint32_t, 256>, kChannels> wanted_{};
    uint32_t total_ = 0;
    uint64_t stamp_ = 0;
};

// About where `tick` is played, in samples: the tempo map from the first
// event on (ticks before it take no time).
uint64_t sampleOf(const ModuleData& m, uint32_t firstTick, uint32_t tick) {
    double samples = 0;
    uint32_t tempo = kStartTempo, at = firstTick;
    const double perTick =
        static_cast<double>(kSampleRate) / 1e6 / std::max<uint32_t>(m.timeDivision, 1);
    for (const TempoEvent& t : m.tempos) {
        if (t.tick > tick) break;
        if (t.tick > at) {
            samples += static_cast<double>(tempo) * (t.tick - at) * perTick;
            at = t.tick;
        }
        tempo = t.tempo;
    }
    if (tick > at) samples += static_cast<double>(tempo) * (tick - at) * perTick;
    return static_cast<uint64_t>(samples + 0.5);
}

}  // namespace

VoiceSteals findVoiceSteals(const ModuleData& m) {
    VoiceSteals out;
    HeldVoices voices(m, out);
    // Cursors into each channel's notes and program changes; a channel
    // without notes plays nothing.
    std::array<size_t, kChannels> note{}, prog{};
    std::optional<uint32_t> first;
    auto nextTick = [&]() {
        std::optional<uint32_t> t;
        for (int ch = 0; ch < kChannels; ++ch) {
            const ChannelEvents& c = m.channels[ch];
            if (c.notes.empty()) continue;
            if (note[ch] < c.notes.size()) t = std::min(t.value_or(~0u), c.notes[note[ch]].tick);
            if (prog[ch] < c.programs.size())
                t = std::min(t.value_or(~0u), c.programs[prog[ch]].tick);
        }
        return t;
    };
    for (auto tick = nextTick(); tick; tick = nextTick()) {
        if (!first) first = *tick;
        // The first program change of each channel goes out with the notes of
        // its tick, channel by channel; the others follow, one a batch.
        for (int ch = 0; ch < kChannels; ++ch) {
            const ChannelEvents& c = m.channels[ch];
            if (c.notes.empty()) continue;
            if (prog[ch] < c.programs.size() && c.programs[prog[ch]].tick == *tick)
                voices.program(ch, c.programs[prog[ch]++].value);
            for (; note[ch] < c.notes.size() && c.notes[note[ch]].tick == *tick; ++note[ch]) {
                const NoteEvent& e = c.notes[note[ch]];
                if (e.velocity)
                    voices.noteOn(ch, e.key, *tick);
                else
                    voices.noteOff(ch, e.key);
            }
        }
        for (bool more = true; more;) {
            more = false;
            for (int ch = 0; ch < kChannels; ++ch) {
                const ChannelEvents& c = m.channels[ch];
                if (c.notes.empty() || prog[ch] >= c.programs.size() ||
                    c.programs[prog[ch]].tick != *tick)
                    continue;
                voices.program(ch, c.programs[prog[ch]++].value);
                more = true;
            }
        }
    }
    if (out.mostHeld) out.mostHeldSample = sampleOf(m, first.value_or(0), out.mostHeldTick);
    return out;
}

VoiceSteals findVoiceSteals(const Module& module) {
    return findVoiceSteals(readModule(module));
}

std::string voiceStealText(const VoiceSteals& s) {
    if (!s.steals) return "";
    std::string channels;
    for (int ch = 0; ch < kChannels; ++ch)
        if (s.byChannel[ch]) channels += (channels.empty() ? "" : ", ") + std::to_string(ch + 1);
    const bool several = channels.find(',') != std::string::npos;
    return std::to_string(s.steals) + " of " + std::to_string(s.noteOns) +
           " note-ons start while 16 notes are held and steal a voice (" +
           (several ? "channels " : "channel ") + channels + "); at most " +
           std::to_string(s.mostHeld) + " notes held at once, first at " +
           formatDuration(s.mostHeldSample);
}

}  // namespace viradaz::authoring
