#include "tools/midi_import.h"

#include <algorithm>
#include <array>
#include <map>

namespace viradaz::authoring {

extern const char* const kBuiltinBankJson;

namespace {

constexpr int kDrumChannel = 9;

struct Failure {
    std::string what;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size, size_t base) : p_(data), n_(size), base_(base) {}
    bool done() const { return pos_ >= n_; }
    size_t offset() const { return base_ + pos_; }
    uint8_t byte(const char* what) {
        if (pos_ >= n_) fail(std::string("ends inside ") + what);
        return p_[pos_++];
    }
    uint8_t peek(const char* what) const {
        if (pos_ >= n_) fail(std::string("ends inside ") + what);
        return p_[pos_];
    }
    uint32_t vlq(const char* what) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = byte(what);
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) return v;
        }
        fail(std::string(what) + " longer than 4 bytes");
    }
    void skip(uint32_t count, const char* what) {
        if (count > n_ - pos_) fail(std::string(what) + " runs past the end of the track");
        pos_ += count;
    }
    const uint8_t* here() const { return p_ + pos_; }
    [[noreturn]] void fail(const std::string& what) const {
        throw Failure{what + " (offset " + std::to_string(offset()) + ")"};
    }

private:
    const uint8_t* p_;
    size_t n_, base_, pos_ = 0;
};

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct GlobalChange {
    uint64_t tick;
    int track;
    size_t seq;
    bool isTempo;
    uint32_t tempo;
    uint8_t num, den, extra;
};

struct PartEvent {
    uint64_t tick;
    int track;
    size_t seq;
    int stream;  // kStreamNotes, kStreamPrograms, kStreamBends, kStreamController1 + k
    uint8_t a, b;
};

struct Counts {
    std::map<int, size_t> droppedControllers;  // controller number -> events
    size_t sysex = 0, pressure = 0, drumPrograms = 0, hanging = 0, tempoClamped = 0;
};

}  // namespace

MidiImport importMidi(const uint8_t* data, size_t size, const Bank& bank,
                      const MidiImportOptions& options) {
    MidiImport result;
    try {
        if (size < 14 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd")
            throw Failure{"not a Standard MIDI File (no MThd header)"};
        uint32_t headerLen = be32(data + 4);
        if (headerLen < 6 || headerLen > size - 8)
            throw Failure{"the MThd header has a bad length " + std::to_string(headerLen)};
        int format = data[8] << 8 | data[9];
        int tracks = data[10] << 8 | data[11];
        uint16_t division = static_cast<uint16_t>(data[12] << 8 | data[13]);
        if (format == 2) throw Failure{"format 2 (independent patterns) is not supported"};
        if (format > 2) throw Failure{"unknown format " + std::to_string(format)};
        if (division & 0x8000) throw Failure{"SMPTE time division is not supported"};
        if (division == 0) throw Failure{"time division is 0 ticks per quarter note"};
        if (format == 0 && tracks != 1)
            result.summary.push_back("format 0 file with " + std::to_string(tracks) +
                                     " tracks: all read");

        std::vector<GlobalChange> globals;
        std::vector<PartEvent> parts[4 * 16];  // port (0..3) x channel
        std::map<int, size_t> portParts;
        Counts counts;
        size_t seq = 0;
        uint64_t songEnd = 0;  // the latest tick of any track's end
        size_t pos = 8 + headerLen;
        int trackNo = 0;
        while (pos + 8 <= size && trackNo < tracks) {
            std::string id(reinterpret_cast<const char*>(data + pos), 4);
            uint32_t len = be32(data + pos + 4);
            if (len > size - pos - 8)
                throw Failure{"track " + std::to_string(trackNo + 1) +
                              " runs past the end of the file (offset " + std::to_string(pos) +
                              ")"};
            if (id != "MTrk") {  // unknown chunks are skipped
                pos += 8 + len;
                continue;
            }
            Reader r(data + pos + 8, len, pos + 8);
            uint64_t tick = 0;
            uint8_t status = 0;
            int port = 0;
            bool ended = false;
            while (!r.done() && !ended) {
                tick += r.vlq("a delta time");
                if (tick > kLastUsableTick)
                    r.fail("an event lies beyond the last tick a module holds");
                uint8_t b = r.peek("an event");
                if (b & 0x80) {
                    r.byte("an event");
                    if (b < 0xF0) status = b;
                } else if (status == 0) {
                    r.fail("a data byte without a status byte");
                } else {
                    b = status;
                }
                // Running status is kept across meta and system exclusive
                // events: files that rely on it are common, and a data byte
                // there has no other reading.
                if (b == 0xFF) {
                    uint8_t type = r.byte("a meta event");
                    uint32_t mlen = r.vlq("a meta event length");
                    const uint8_t* md = r.here();
                    r.skip(mlen, "a meta event");
                    if (type == 0x2F) {
                        ended = true;
                    } else if (type == 0x51) {
                        if (mlen != 3) r.fail("a tempo event that is not 3 bytes long");
                        uint32_t t = uint32_t{md[0]} << 16 | uint32_t{md[1]} << 8 | md[2];
                        globals.push_back({tick, trackNo, seq++, true, t, 0, 0, 0});
                    } else if (type == 0x58) {
                        if (mlen < 4) r.fail("a time signature event shorter than 4 bytes");
                        uint8_t den = static_cast<uint8_t>(1u << std::min<int>(md[1], 7));
                        globals.push_back({tick, trackNo, seq++, false, 0, md[0], den, md[3]});
                    } else if (type == 0x21 && mlen >= 1) {
                        port = md[0];
                    }
                    continue;
                }
                if (b == 0xF0 || b == 0xF7) {
                    r.skip(r.vlq("a system exclusive length"), "a system exclusive message");
                    ++counts.sysex;
                    continue;
                }
                if (b >= 0xF0) r.fail("a system message that has no place in a file");
                int kind = b >> 4, ch = b & 0x0F;
                auto dataByte = [&]() {
                    uint8_t d = r.byte("a channel message");
                    if (d & 0x80) r.fail("a channel message cut short");
                    return d;
                };
                uint8_t d1 = dataByte();
                uint8_t d2 = (kind == 0xC || kind == 0xD) ? 0 : dataByte();
                if (port > 3) r.fail("MIDI port " + std::to_string(port) + " (at most 4 ports)");
                std::vector<PartEvent>& part = parts[port * 16 + ch];
                switch (kind) {
                    case 0x8:
                        part.push_back({tick, trackNo, seq++, kStreamNotes, d1, 0});
                        break;
                    case 0x9:
                        part.push_back({tick, trackNo, seq++, kStreamNotes, d1, d2});
                        break;
                    case 0xB:
                        if (d1 >= 1 && d1 <= 7 && (d1 != 6 || options.keepController6))
                            part.push_back(
                                {tick, trackNo, seq++, kStreamController1 + d1 - 1, d2, 0});
                        else
                            ++counts.droppedControllers[d1];
                        break;
                    case 0xC:
                        part.push_back({tick, trackNo, seq++, kStreamPrograms, d1, 0});
                        break;
                    case 0xE:
                        part.push_back({tick, trackNo, seq++, kStreamBends, d1, d2});
                        break;
                    default:  // key and channel pressure
                        ++counts.pressure;
                        break;
                }
            }
            songEnd = std::max(songEnd, tick);
            pos += 8 + len;
            ++trackNo;
        }
        if (trackNo < tracks)
            throw Failure{"the header announces " + std::to_string(tracks) +
                          " tracks, the file ends after " + std::to_string(trackNo) + " (offset " +
                          std::to_string(pos) + ")"};

        ModuleData& m = result.module;
        m.timeDivision = division;

        // Tempo and time signature from every track, merged into one track.
        std::stable_sort(globals.begin(), globals.end(),
                         [](const GlobalChange& a, const GlobalChange& b) {
                             return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
                         });
        TempoEvent cur{0, 500000, 4, 4, 8};
        for (size_t i = 0; i < globals.size(); ++i) {
            const GlobalChange& g = globals[i];
            if (g.isTempo) {
                uint32_t t = std::clamp<uint32_t>(g.tempo, 1, kMaxTempo);
                if (t != g.tempo) ++counts.tempoClamped;
                cur.tempo = t;
            } else {
                cur.timeSigNum = g.num, cur.timeSigDen = g.den, cur.timeSigExtra = g.extra;
            }
            if (i + 1 < globals.size() && globals[i + 1].tick == g.tick) continue;
            cur.tick = static_cast<uint32_t>(g.tick);
            m.tempos.push_back(cur);
        }

        // Parts to module channels: port 0 keeps its channels, other ports
        // take the channels port 0 leaves free.
        std::array<int, 64> target;
        target.fill(-1);
        std::array<bool, 16> taken{};
        auto hasNotes = [&](int part) {
            for (auto& e : parts[part])
                if (e.stream == kStreamNotes) return true;
            return false;
        };
        int needed = 0;
        for (int p = 0; p < 64; ++p) {
            if (!hasNotes(p)) continue;
            ++needed;
            if (p < 16) target[p] = p, taken[p] = true;
        }
        if (needed > kChannels)
            throw Failure{"the file has " + std::to_string(needed) +
                          " parts with notes (channels on several MIDI ports); a module holds 16"};
        for (int p = 16; p < 64; ++p) {
            if (!hasNotes(p)) continue;
            int c = 0;
            while (taken[c]) ++c;
            target[p] = c, taken[c] = true;
            result.summary.push_back("port " + std::to_string(p / 16) + " channel " +
                                     std::to_string(p % 16 + 1) + " plays on channel " +
                                     std::to_string(c + 1));
        }

        // Patches: program 0 is what a channel plays before any program change.
        std::vector<PatchDef> defs;
        std::array<int, 128> programs;
        programs.fill(-1);
        std::map<std::string, int> programOf;
        auto fallback = [&]() -> std::string {
            if (!bank.gmPrograms[0].empty()) return bank.gmPrograms[0];
            return bank.patches.empty() ? std::string() : bank.patches[0].name;
        };
        if (bank.patches.empty()) throw Failure{"the bank has no patches"};
        auto programFor = [&](const std::string& name) -> uint8_t {
            auto it = programOf.find(name);
            if (it != programOf.end()) return static_cast<uint8_t>(it->second);
            int p = static_cast<int>(defs.size());
            const PatchDef* def = bank.find(name);
            defs.push_back(*def);
            defs.back().programs.clear();
            programs[p] = p;
            programOf[name] = p;
            return static_cast<uint8_t>(p);
        };
        programFor(fallback());
        std::map<int, std::string> unmapped;

        for (int part = 0; part < 64; ++part) {
            if (target[part] < 0) {
                if (!parts[part].empty())
                    result.summary.push_back(
                        "channel " + std::to_string(part % 16 + 1) +
                        (part >= 16 ? " of port " + std::to_string(part / 16) : "") +
                        ": no notes, so its " + std::to_string(parts[part].size()) +
                        " other events were dropped");
                continue;
            }
            std::vector<PartEvent>& evs = parts[part];
            std::stable_sort(evs.begin(), evs.end(), [](const PartEvent& a, const PartEvent& b) {
                return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
            });
            ChannelEvents& out = m.channels[target[part]];
            bool drums = part % 16 == kDrumChannel;
            if (drums) {
                std::string kit = bank.drums.empty() ? fallback() : bank.drums;
                out.programs.push_back({0, programFor(kit)});
            }
            std::array<int, 128> held{};
            for (const PartEvent& e : evs) {
                uint32_t t = static_cast<uint32_t>(e.tick);
                if (e.stream == kStreamNotes) {
                    out.notes.push_back({t, e.a, e.b});
                    if (e.b)
                        ++held[e.a];
                    else if (held[e.a] > 0)
                        --held[e.a];
                } else if (e.stream == kStreamPrograms) {
                    if (drums) {
                        ++counts.drumPrograms;
                        continue;
                    }
                    std::string name = bank.gmPrograms[e.a];
                    if (name.empty()) {
                        name = fallback();
                        unmapped[e.a] = name;
                    }
                    out.programs.push_back({t, programFor(name)});
                } else if (e.stream == kStreamBends) {
                    out.bends.push_back({t, e.a, e.b});
                } else {
                    out.controllers[e.stream - kStreamController1].push_back({t, e.a});
                }
            }
            // Notes still held at the end are ended where the last track ends.
            for (int k = 0; k < 128; ++k)
                for (; held[k] > 0; --held[k]) {
                    out.notes.push_back(
                        {static_cast<uint32_t>(songEnd), static_cast<uint8_t>(k), 0});
                    ++counts.hanging;
                }
        }

        for (auto& [prog, name] : unmapped)
            result.summary.push_back("General MIDI program " + std::to_string(prog) +
                                     " has no patch in the bank; it plays \"" + name + "\"");
        for (auto& [cc, n] : counts.droppedControllers)
            result.summary.push_back(
                "dropped " + std::to_string(n) + " events of controller " + std::to_string(cc) +
                (cc == 6 ? " (in a module it moves the master high-cut)" : ""));
        if (counts.pressure)
            result.summary.push_back("dropped " + std::to_string(counts.pressure) +
                                     " key and channel pressure events");
        if (counts.sysex)
            result.summary.push_back("dropped " + std::to_string(counts.sysex) +
                                     " system exclusive messages");
        if (counts.drumPrograms)
            result.summary.push_back("dropped " + std::to_string(counts.drumPrograms) +
                                     " program changes on the drum channel");
        if (counts.hanging)
            result.summary.push_back("ended " + std::to_string(counts.hanging) +
                                     " notes that were still held at the end of the song");
        if (counts.tempoClamped)
            result.summary.push_back("limited " + std::to_string(counts.tempoClamped) +
                                     " tempo values to 1.." + std::to_string(kMaxTempo) +
                                     " microseconds per quarter");
        for (auto& d : defs)
            result.summary.push_back("patch program " + std::to_string(programOf[d.name]) + ": \"" +
                                     d.name + "\"");
        // The default master settings with the compressor as a peak limiter
        // at -1.7 dBFS, since a file's parts were not balanced for these patches.
        auto master = defaultMasterBytes();
        const uint8_t limiter[9] = {1, 1, 0, 2, 86, 128, 0, 88, 64};
        std::copy(limiter, limiter + 9, master.begin() + 12);
        m.globalParams.assign(master.begin(), master.end());
        m.patchMap = makePatchMap(defs, programs);
    } catch (const Failure& f) {
        result.error = f.what;
        result.module = ModuleData{};
    }
    return result;
}

std::optional<Bank> builtinBank(Diagnostics& diag) {
    std::string why;
    auto doc = parseJsonText(kBuiltinBankJson, why);
    if (!doc) {
        diag.error("built-in bank", why);
        return std::nullopt;
    }
    return parseBank(*doc, "built-in bank", diag);
}

}  // namespace viradaz::authoring
