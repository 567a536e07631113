#include "player/module.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "player/timeline.h"

namespace viradaz {

std::string streamName(int stream) {
    switch (stream) {
        case kStreamNotes:
            return "note";
        case kStreamPrograms:
            return "program-change";
        case kStreamBends:
            return "pitch-bend";
        default:
            // Streams from kStreamController1 on are numbered from 1: stream 3 gives "controller
            // 1" and stream 9 gives "controller 7".
            return "controller " + std::to_string(stream - kStreamController1 + 1);
    }
}

namespace {

using std::to_string;

// Channels are named 1..16 in messages, as songs number them.
std::string channelStream(int ch, int stream) {
    return "channel " + to_string(ch + 1) + " " + streamName(stream);
}

// A negative channel marks an event of the tempo track, which belongs to no channel. The event
// index in the text counts from 0, unlike the channel number.
std::string describe(const EventRef& e) {
    if (e.channel < 0) return "tempo track event " + to_string(e.index);
    return channelStream(e.channel, e.stream) + " event " + to_string(e.index);
}

// Delta time of event i of a list of n events whose data starts at p.
uint32_t deltaTime(const uint8_t* p, uint32_t n, uint32_t i) {
    // The event's other two bytes lie n and 2n further on. With n = 4 and i = 1 the bytes read are
    // p[1], p[5] and p[9], so all 3n bytes must be inside the image.
    return readDeltaTime(p + i, n);
}

// The header's fields into `m` (at least kHeaderBytes in `image`).
void indexHeader(Module& m, const uint8_t* image, size_t size) {
    m.image = image;
    m.size = size;
    m.timeDivision = readLe32(image);
    m.headerValue = readLe32(image + kHeaderValueOffset);
    m.globalCount = readLe32(image + kGlobalCountOffset);
    m.globalStart = kHeaderBytes;
}

class Checker {
public:
    Checker(const uint8_t* image, size_t size) : image_(image), size_(size) {}

    ModuleCheck run() {
        // This limit lets the casts of file offsets to uint32_t in the later stages keep their
        // full value.
        if (size_ > std::numeric_limits<uint32_t>::max())
            return fail(0, "the file is " + to_string(size_) +
                               " bytes; a module must be smaller than 4 GiB");
        // The order matters: channels() and blocks() continue from the position the stage before
        // left in pos_, and patches() and timeline() read the index that the first three stages
        // filled. The || chain skips the remaining stages once one fails, and result_ then already
        // holds the reason.
        if (!header() || !channels() || !blocks() || !patches() || !timeline()) return result_;
        result_.ok = true;
        return result_;
    }

private:
    const uint8_t* image_;
    uint64_t size_;
    // Index built up during the walk. It is dropped with the Checker, so a caller that wants to
    // use the module still has to call buildIndex.
    Module m_;
    ModuleCheck result_;

    ModuleCheck fail(uint64_t offset, const std::string& reason) {
        result_.ok = false;
        result_.reason = reason;
        result_.offset = offset;
        return result_;
    }
    // Records the failure and returns false, so that a stage can report and stop in one return
    // statement.
    bool failed(uint64_t offset, const std::string& reason) {
        fail(offset, reason);
        return false;
    }
    // Plural wording, for messages about a number of bytes; runsPastEnd() is the singular one for
    // a count, size field or map entry.
    std::string pastEnd() const {
        return "run past the end of the file (" + to_string(size_) + " bytes)";
    }
    std::string runsPastEnd() const {
        return "runs past the end of the file (" + to_string(size_) + " bytes)";
    }
    bool inside(uint64_t offset, uint64_t bytes) const {
        // The subtraction is reached only when offset <= size_, so it cannot wrap, and no sum is
        // formed that could overflow. A range of zero bytes exactly at the end of the file passes.
        return offset <= size_ && bytes <= size_ - offset;
    }

    // Sums a list's delta times; every absolute tick must stay below 0xFFFFFFFF.
    bool ticks(uint32_t start, uint32_t count, const std::string& what) {
        // The sum is 64 bits wide so that it cannot wrap back into the permitted range before the
        // test. Callers check the whole list with inside() first, because each step reads from
        // three planes.
        uint64_t tick = 0;
        for (uint32_t i = 0; i < count; ++i) {
            tick += deltaTime(image_ + start, count, i);
            if (tick > kLastUsableTick)
                return failed(uint64_t{start} + i, what + " event " + to_string(i) + " at offset " +
                                                       to_string(uint64_t{start} + i) +
                                                       " lies at tick " + to_string(tick) +
                                                       ", past the last usable tick " +
                                                       to_string(kLastUsableTick));
        }
        return true;
    }

    bool header() {
        if (size_ < kHeaderBytes)
            return failed(0,
                          "header: " + to_string(kHeaderBytes) + " bytes at offset 0 " + pastEnd());
        indexHeader(m_, image_, size_);
        if (m_.timeDivision == 0) return failed(0, "time division at offset 0 is 0");
        if (m_.timeDivision > kMaxTimeDivision)
            return failed(0, "time division " + to_string(m_.timeDivision) +
                                 " at offset 0 is too large (at most " +
                                 to_string(kMaxTimeDivision) + ")");
        const uint32_t g = m_.globalCount;
        const uint64_t bytes = kGlobalEventBytes * uint64_t{g};
        if (!inside(kHeaderBytes, bytes))
            return failed(kHeaderBytes, "tempo track: " + to_string(bytes) +
                                            " bytes of data at offset " + to_string(kHeaderBytes) +
                                            " " + pastEnd());
        for (uint32_t i = 0; i < g; ++i) {
            const uint64_t at = kHeaderBytes + 3 * uint64_t{g} + 4 * uint64_t{i};
            const uint32_t tempo = readLe32(image_ + at);
            if (tempo > kMaxTempo)
                return failed(at, "tempo track event " + to_string(i) + " at offset " +
                                      to_string(at) + ": tempo " + to_string(tempo) +
                                      " is too large (at most " + to_string(kMaxTempo) +
                                      " microseconds per quarter note)");
        }
        if (!ticks(kHeaderBytes, g, "tempo track")) return false;
        pos_ = kHeaderBytes + bytes;
        return true;
    }

    bool channels() {
        for (int ch = 0; ch < kChannels; ++ch) {
            for (int s = 0; s < kStreamsPerChannel; ++s) {
                const std::string what = channelStream(ch, s);
                if (!inside(pos_, kCountBytes))
                    return failed(
                        pos_, what + " count at offset " + to_string(pos_) + " " + runsPastEnd());
                const uint32_t count = readLe32(image_ + pos_);
                pos_ += kCountBytes;
                const uint64_t bytes = uint64_t{count} * streamEventBytes(s);
                if (!inside(pos_, bytes))
                    return failed(pos_, what + " stream: " + to_string(bytes) +
                                            " bytes of data at offset " + to_string(pos_) + " " +
                                            pastEnd());
                // Stored only after the bounds check, so the offset is at most the file size and
                // fits the 32-bit field.
                m_.streams[ch][s] = {count, static_cast<uint32_t>(pos_)};
                if (!ticks(static_cast<uint32_t>(pos_), count, what)) return false;
                pos_ += bytes;
                // A zero note count is followed directly by the next channel's note count, with no
                // count fields for the other nine streams. Reading on would take the next
                // channel's data for this one's; the skipped entries of m_ keep their zeros.
                if (s == kStreamNotes && count == 0) break;  // the channel ends here
            }
        }
        return true;
    }

    bool blocks() {
        if (!inside(pos_, kCountBytes))
            return failed(pos_,
                          "GlobalParams size at offset " + to_string(pos_) + " " + runsPastEnd());
        const uint32_t s = readLe32(image_ + pos_);
        pos_ += kCountBytes;
        m_.globalParamsStart = static_cast<uint32_t>(pos_);
        m_.globalParamsSize = s;
        // A larger block is accepted, and its stated size decides where the PatchMap size field is
        // found.
        if (s < kGlobalParamsBytes)
            return failed(pos_, "GlobalParams block at offset " + to_string(pos_) + " holds " +
                                    to_string(s) + " bytes, fewer than " +
                                    to_string(kGlobalParamsBytes));
        if (!inside(pos_, s))
            return failed(pos_, "GlobalParams block: " + to_string(s) + " bytes at offset " +
                                    to_string(pos_) + " " + pastEnd());
        pos_ += s;
        if (!inside(pos_, kCountBytes))
            return failed(pos_, "PatchMap size at offset " + to_string(pos_) + " " + runsPastEnd());
        // The size is recorded but not compared with the file. patches() checks the entries and
        // patches that are needed one by one, and readModule cuts the block to what the file
        // holds.
        m_.patchMapSize = readLe32(image_ + pos_);
        pos_ += kCountBytes;
        m_.patchMapStart = static_cast<uint32_t>(pos_);
        return true;
    }

    bool patches() {
        const std::array<bool, kPrograms> used = programsSelected(m_);
        const uint64_t map = m_.patchMapStart;
        for (uint32_t p = 0; p < kPrograms; ++p) {
            // Entries of programs that are not selected are not looked at, so their offsets may
            // point anywhere.
            if (!used[p]) continue;
            const std::string what = "program " + to_string(p);
            const uint64_t entryAt = map + kPatchMapEntryBytes * uint64_t{p};
            if (!inside(entryAt, kPatchMapEntryBytes))
                return failed(entryAt, "PatchMap entry for " + what + " at offset " +
                                           to_string(entryAt) + " " + runsPastEnd());
            // Patch offsets count from the first byte of the PatchMap block, not from the start of
            // the file. The 64-bit sum cannot wrap, so an oversized offset reaches inside() with
            // its real value.
            const uint64_t patch = map + readLe32(image_ + entryAt);
            if (!inside(patch, kPatchHeaderBytes))
                return failed(patch, what + " patch at offset " + to_string(patch) +
                                         " (PatchMap entry at offset " + to_string(entryAt) +
                                         "): " + to_string(kPatchHeaderBytes) + " bytes " +
                                         pastEnd());
            // The route count sits in the patch header, so the header has to be known to be inside
            // first. Only then can the full patch length be worked out and checked a second time.
            const uint32_t routes = image_[patch + kRouteCountOffset];
            const uint64_t bytes = kPatchHeaderBytes + kRouteBytes * uint64_t{routes};
            if (!inside(patch, bytes))
                return failed(patch, what + " patch at offset " + to_string(patch) + ": " +
                                         to_string(kPatchHeaderBytes) + " + " +
                                         to_string(kRouteBytes) + " x " + to_string(routes) +
                                         " routes = " + to_string(bytes) + " bytes " + pastEnd());
        }
        return true;
    }

    bool timeline() {
        // Runs last because the walk goes through the streams and tempos of m_, whose ranges and
        // ticks have been checked by now.
        const Timeline t = walkTimeline(m_);
        if (!t.gapOverflow) return true;
        const uint64_t at = t.gapEvent.offset;
        return failed(at, describe(t.gapEvent) + " at offset " + to_string(at) + ": the gap of " +
                              to_string(t.gapToTick - t.gapFromTick) + " ticks from tick " +
                              to_string(t.gapFromTick) + " at tempo " + to_string(t.gapTempo) +
                              " needs more than 4294967295 samples");
    }

    // Offset of the next unread byte, carried from header() through channels() to blocks().
    uint64_t pos_ = 0;
};

}  // namespace

ModuleCheck validateModule(const uint8_t* image, size_t size) {
    // A null image is treated as an empty file whatever size is given, so header() refuses it
    // before any byte is read.
    if (image == nullptr && size > 0) size = 0;
    return Checker(image, size).run();
}

void buildIndex(Module& module, const uint8_t* image, size_t size) {
    module = Module{};
    indexHeader(module, image, size);
    size_t pos = kHeaderBytes + kGlobalEventBytes * size_t{module.globalCount};
    for (int ch = 0; ch < kChannels; ++ch) {
        for (int s = 0; s < kStreamsPerChannel; ++s) {
            const uint32_t count = readLe32(image + pos);
            pos += kCountBytes;
            module.streams[ch][s] = {count, static_cast<uint32_t>(pos)};
            if (s == kStreamNotes && count == 0) break;
            pos += size_t{count} * streamEventBytes(s);
        }
    }
    module.globalParamsSize = readLe32(image + pos);
    pos += kCountBytes;
    module.globalParamsStart = static_cast<uint32_t>(pos);
    pos += module.globalParamsSize;
    module.patchMapSize = readLe32(image + pos);
    module.patchMapStart = static_cast<uint32_t>(pos + kCountBytes);
}

// Needs only the stream entries of the index and the image, which is why the Checker can call it
// on m_ before validation has finished.
std::array<bool, kPrograms> programsSelected(const Module& module) {
    std::array<bool, kPrograms> used{};
    // Program 0 is needed even when no program change selects it.
    used[0] = true;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (module.streams[ch][kStreamNotes].count == 0) continue;
        const StreamIndex& st = module.streams[ch][kStreamPrograms];
        const uint8_t* values = module.image + st.start + 3 * uint64_t{st.count};
        uint8_t program = 0;
        for (uint32_t i = 0; i < st.count; ++i) {
            // The sum runs over the full byte and the mask applies only to the lookup. Stored
            // values 5, 250 and 3 give 5, 255 and 2, which select programs 5, 127 and 2.
            program = static_cast<uint8_t>(program + values[i]);
            used[program & kProgramMask] = true;
        }
    }
    return used;
}

// Stops where the table would run into the nearest patch. For a map of two patches the first
// offset is 8: entries 0 and 1 end at 4 and 8 and are counted, while entry 2 would end at 12, past
// 8. A first offset below 4 gives a count of 0.
uint32_t patchMapEntryCount(const Module& module) {
    uint32_t count = 0;
    uint64_t firstPatch = std::numeric_limits<uint64_t>::max();
    for (;;) {
        const uint64_t at = uint64_t{module.patchMapStart} + kPatchMapEntryBytes * uint64_t{count};
        if (at + kPatchMapEntryBytes > module.size) break;
        const uint64_t nearest = std::min<uint64_t>(firstPatch, readLe32(module.image + at));
        if (kPatchMapEntryBytes * uint64_t{count} + kPatchMapEntryBytes > nearest) break;
        firstPatch = nearest;
        ++count;
    }
    return count;
}

}  // namespace viradaz
