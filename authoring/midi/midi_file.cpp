#include "authoring/midi/midi_file.h"

#include <algorithm>

#include "player/module.h"

namespace viradaz::authoring {

namespace {

struct Failure {
    std::string what;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size, size_t base) : p_(data), n_(size), base_(base) {}
    bool done() const { return pos_ >= n_; }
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
        throw Failure{what + " (offset " + std::to_string(base_ + pos_) + ")"};
    }

private:
    const uint8_t* p_;
    size_t n_, base_, pos_ = 0;
};

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One MTrk chunk's events.
void readTrack(Reader& r, int trackNo, MidiFile& out) {
    uint64_t tick = 0;
    uint8_t status = 0;
    int port = 0;
    while (!r.done()) {
        tick += r.vlq("a delta time");
        if (tick > kLastUsableTick) r.fail("an event lies beyond the last tick a module holds");
        uint8_t b = r.peek("an event");
        if (b & 0x80) {
            r.byte("an event");
            if (b < 0xF0) status = b;
        } else if (status == 0) {
            r.fail("a data byte without a status byte");
        } else {
            b = status;
        }
        // Running status is kept across meta and system exclusive events:
        // files that rely on it are common, and a data byte there has no
        // other reading.
        if (b == 0xFF) {
            uint8_t type = r.byte("a meta event");
            uint32_t len = r.vlq("a meta event length");
            const uint8_t* md = r.here();
            r.skip(len, "a meta event");
            uint32_t t = static_cast<uint32_t>(tick);
            if (type == 0x2F) {
                break;
            } else if (type == 0x51) {
                if (len != 3) r.fail("a tempo event that is not 3 bytes long");
                uint32_t tempo = uint32_t{md[0]} << 16 | uint32_t{md[1]} << 8 | md[2];
                out.globals.push_back({t, trackNo, true, tempo, 0, 0, 0});
            } else if (type == 0x58) {
                if (len < 4) r.fail("a time signature event shorter than 4 bytes");
                uint8_t den = static_cast<uint8_t>(1u << std::min<int>(md[1], 7));
                out.globals.push_back({t, trackNo, false, 0, md[0], den, md[3]});
            } else if (type == 0x21 && len >= 1) {
                port = md[0];
            }
            continue;
        }
        if (b == 0xF0 || b == 0xF7) {
            r.skip(r.vlq("a system exclusive length"), "a system exclusive message");
            ++out.sysex;
            continue;
        }
        if (b >= 0xF0) r.fail("a system message that has no place in a file");
        uint8_t kind = b >> 4;
        auto dataByte = [&]() {
            uint8_t d = r.byte("a channel message");
            if (d & 0x80) r.fail("a channel message cut short");
            return d;
        };
        uint8_t d1 = dataByte();
        uint8_t d2 = (kind == 0xC || kind == 0xD) ? 0 : dataByte();
        if (port >= kMidiPorts)
            r.fail("MIDI port " + std::to_string(port) + " (at most " + std::to_string(kMidiPorts) +
                   " ports)");
        out.parts[port * 16 + (b & 0x0F)].push_back(
            {static_cast<uint32_t>(tick), static_cast<uint16_t>(trackNo), kind, d1, d2});
    }
    out.songEnd = std::max(out.songEnd, static_cast<uint32_t>(tick));
}

}  // namespace

bool readMidiFile(const uint8_t* data, size_t size, MidiFile& out, std::string& error) {
    out = MidiFile{};
    try {
        if (size < 14 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd")
            throw Failure{"not a Standard MIDI File (no MThd header)"};
        uint32_t headerLen = be32(data + 4);
        if (headerLen < 6 || headerLen > size - 8)
            throw Failure{"the MThd header has a bad length " + std::to_string(headerLen)};
        out.format = data[8] << 8 | data[9];
        out.tracks = data[10] << 8 | data[11];
        out.division = static_cast<uint16_t>(data[12] << 8 | data[13]);
        if (out.format == 2) throw Failure{"format 2 (independent patterns) is not supported"};
        if (out.format > 2) throw Failure{"unknown format " + std::to_string(out.format)};
        if (out.division & 0x8000) throw Failure{"SMPTE time division is not supported"};
        if (out.division == 0) throw Failure{"time division is 0 ticks per quarter note"};

        size_t pos = 8 + headerLen;
        int trackNo = 0;
        while (pos + 8 <= size && trackNo < out.tracks) {
            std::string id(reinterpret_cast<const char*>(data + pos), 4);
            uint32_t len = be32(data + pos + 4);
            if (len > size - pos - 8)
                throw Failure{"track " + std::to_string(trackNo + 1) +
                              " runs past the end of the file (offset " + std::to_string(pos) +
                              ")"};
            if (id == "MTrk") {  // other chunks are skipped
                Reader r(data + pos + 8, len, pos + 8);
                readTrack(r, trackNo, out);
                ++trackNo;
            }
            pos += 8 + len;
        }
        if (trackNo < out.tracks)
            throw Failure{"the header announces " + std::to_string(out.tracks) +
                          " tracks, the file ends after " + std::to_string(trackNo) + " (offset " +
                          std::to_string(pos) + ")"};
    } catch (const Failure& f) {
        error = f.what;
        out = MidiFile{};
        return false;
    }
    // Tracks are merged by time; at one tick the earlier track comes first.
    auto byTickThenTrack = [](const auto& a, const auto& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    };
    std::stable_sort(out.globals.begin(), out.globals.end(), byTickThenTrack);
    for (auto& part : out.parts) std::stable_sort(part.begin(), part.end(), byTickThenTrack);
    return true;
}

}  // namespace viradaz::authoring
