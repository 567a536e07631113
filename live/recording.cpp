#include "live/recording.h"

#include <algorithm>
#include <array>
#include <map>

namespace viradaz::live {

namespace {

// Events of one stream further apart than a module's delta times reach get
// one in between that changes nothing: a controller its own value again, a
// note-off of a key the channel never plays.
bool fillGaps(std::vector<ValueEvent>& events, uint8_t startValue) {
    std::vector<ValueEvent> out;
    uint32_t last = 0;
    uint8_t value = startValue;
    for (const ValueEvent& e : events) {
        while (e.tick - last > kMaxDeltaTime) {
            last += kMaxDeltaTime;
            out.push_back({last, value});
        }
        out.push_back(e);
        last = e.tick;
        value = e.value;
    }
    events = std::move(out);
    return true;
}

bool fillNoteGaps(std::vector<NoteEvent>& notes) {
    std::array<bool, 128> used{};
    for (const NoteEvent& n : notes) used[n.key & 0x7F] = true;
    int spare = 0;
    while (spare < 128 && used[spare]) ++spare;
    if (spare == 128) return false;
    std::vector<NoteEvent> out;
    uint32_t last = 0;
    for (const NoteEvent& n : notes) {
        while (n.tick - last > kMaxDeltaTime) {
            last += kMaxDeltaTime;
            out.push_back({last, static_cast<uint8_t>(spare), 0});
        }
        out.push_back(n);
        last = n.tick;
    }
    notes = std::move(out);
    return true;
}

}  // namespace

std::optional<ModuleData> recordingModule(const LiveRecording& rec, std::string& error) {
    ModuleData m;
    m.timeDivision = kLiveTicksPerQuarter;
    m.tempos.push_back({0, kStartTempo, 4, 4, 8});
    m.globalParams = rec.master;
    std::map<uint32_t, uint8_t> programOf;  // patch version -> program
    std::vector<std::vector<uint8_t>> patches;
    for (const RecordedEvent& e : rec.events) {
        ChannelEvents& c = m.channels[e.channel];
        if (e.stream == kStreamNotes) {
            c.notes.push_back({e.sample, static_cast<uint8_t>(e.value), e.velocity});
        } else if (e.stream == kStreamPrograms) {
            auto it = programOf.find(e.value);
            if (it == programOf.end()) {
                if (patches.size() == kPrograms) {
                    error = "the performance plays more than 128 patches";
                    return std::nullopt;
                }
                if (e.value >= rec.patches.size()) {
                    error = "a patch of the performance was not kept";
                    return std::nullopt;
                }
                it = programOf.emplace(e.value, static_cast<uint8_t>(patches.size())).first;
                patches.push_back(rec.patches[e.value]);
            }
            c.programs.push_back({e.sample, it->second});
        } else {
            c.controllers[e.stream - kStreamController1].push_back(
                {e.sample, static_cast<uint8_t>(e.value)});
        }
    }
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(rec.samples, kLastUsableTick));
    for (int ch = 0; ch < kChannels; ++ch) {
        ChannelEvents& c = m.channels[ch];
        if (c.notes.empty()) {
            c = ChannelEvents{};
            continue;
        }
        std::array<int, 256> held{};
        for (const NoteEvent& n : c.notes) {
            if (n.velocity > 0)
                ++held[n.key];
            else if (held[n.key] > 0)
                --held[n.key];
        }
        for (int k = 0; k < 256; ++k)
            for (; held[k] > 0; --held[k])
                c.notes.push_back({std::max(end, c.notes.back().tick), static_cast<uint8_t>(k), 0});
        uint32_t last = 0;
        for (const ValueEvent& p : c.programs) {
            if (p.tick - last > kMaxDeltaTime) {
                error = "channel " + std::to_string(ch + 1) +
                        " changed its patch after more than six minutes of sound without a "
                        "pause, which a module cannot hold";
                return std::nullopt;
            }
            last = p.tick;
        }
        for (int k = 0; k < 7; ++k) fillGaps(c.controllers[k], k == 6 ? 127 : 0);
        if (!fillNoteGaps(c.notes)) {
            error = "channel " + std::to_string(ch + 1) +
                    " plays every key, so a long pause on "
                    "it cannot be written";
            return std::nullopt;
        }
    }
    m.patchMap = buildPatchMap(
        patches.empty() ? std::vector<std::vector<uint8_t>>{rec.patches.at(0)} : patches);
    return m;
}

std::vector<uint8_t> recordingBytes(const LiveRecording& rec, std::string& error) {
    auto m = recordingModule(rec, error);
    if (!m) return {};
    std::vector<uint8_t> bytes = writeModule(*m, &error);
    if (bytes.empty()) return bytes;
    ModuleCheck check = validateModule(bytes.data(), bytes.size());
    if (!check.ok) {
        error = "the recording would not play: " + check.reason;
        bytes.clear();
    }
    return bytes;
}

std::optional<std::string> recordingSong(const LiveRecording& rec, const authoring::Bank* bank,
                                         std::string& error) {
    std::vector<uint8_t> bytes = recordingBytes(rec, error);
    if (bytes.empty()) return std::nullopt;
    Module m;
    buildIndex(m, bytes.data(), bytes.size());
    authoring::ExportOptions how;
    how.bank = bank;
    return authoring::exportSong(m, error, how);
}

}  // namespace viradaz::live
