// Fuzzes the C interface with sequences of calls. The input is a module
// (its first two bytes give its length; a module that does not validate is
// replaced by a small one that plays, so the calls after it still have a
// player) followed by a script: each byte picks a call, the bytes after it
// its arguments, on up to four players over up to two modules, with NULLs,
// short records, refused sizes and modules freed while players use them.
//
// Whatever the script, no call may crash, leak, read outside a buffer or
// hit undefined behaviour (the build has ASan and UBSan), every status is
// one of the library's, a failure leaves a one-line message, and what the
// library promises holds: a render moves the position by what it rendered,
// a seek lands where it was asked to, the 16-bit samples stay within
// +-32600, the snapshot store never outgrows its reservation, and a render
// after a seek is the render of a fresh player seeked to the same sample.
#include <viradaz/viradaz.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tests/fixtures.h"

namespace {

constexpr int kPlayers = 4;
constexpr int kModules = 2;
constexpr size_t kMaxRender = 4096;            // samples in one render call
constexpr uint64_t kRenderBudget = 3 * 44100;  // samples rendered (seeks included) per input
constexpr uint64_t kSeekRange = 2 * 44100;     // seeks land within the first two seconds
constexpr uint64_t kSnapshotStep = 1u << 20;   // snapshot memory is asked for in MiB

void check(bool ok) {
    if (!ok) std::abort();
}

bool knownStatus(int s) {
    return s <= 0 && s >= VZ_ERROR_INTERNAL;
}

// One line, NUL-terminated within its capacity.
void checkMessage(const char* text, size_t capacity) {
    check(text != nullptr);
    const size_t n = strnlen(text, capacity);
    check(n < capacity);
    check(std::memchr(text, '\n', n) == nullptr);
}

void checkError(int status, const vz_error& e) {
    check(knownStatus(status));
    check(e.status == status);
    checkMessage(e.message, sizeof e.message);
    check((status == VZ_OK) == (e.message[0] == '\0'));
}

// A record size drawn from a byte: this release's, a little less or more,
// or anything up to it.
size_t recordSize(uint8_t b, size_t full) {
    switch (b % 4) {
        case 0:
            return full;
        case 1:
            return full - 1 - b / 4 % 8;
        case 2:
            return full + 8;
        default:
            return b / 4 % (full + 1);
    }
}

// What a call that fills a record of `size` bytes, of which this release
// knows `full`, did: refused without a handle; otherwise filled (a size
// this release knows in full always is) or refused as too small, and not a
// byte written past min(size, full).
void checkRecord(int s, bool handle, const void* record, size_t size, size_t full) {
    if (!handle) {
        check(s == VZ_ERROR_ARGUMENT);
        return;
    }
    check(s == VZ_OK || (s == VZ_ERROR_BUFFER_TOO_SMALL && size < full));
    const size_t written = s == VZ_OK ? (size < full ? size : full) : 0;
    const auto* bytes = static_cast<const uint8_t*>(record);
    for (size_t i = written; i < 2 * full; ++i) check(bytes[i] == 0xA5);
}

struct Script {
    const uint8_t* at;
    const uint8_t* end;
    bool done() const { return at >= end; }
    uint8_t byte() { return at < end ? *at++ : 0; }
    uint32_t u16() { return byte() | uint32_t{byte()} << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
};

struct Slot {
    vz_player* player = nullptr;
    int module = -1;                    // the slot of the module it was opened on
    const vz_module* handle = nullptr;  // that module (kept alive by the player)
    bool fixed = false;                 // fixed seeds: its samples are reproducible
    uint32_t seed = 0;
    uint32_t rate = 44100;  // its output rate
};

struct State {
    vz_module* modules[kModules] = {};
    Slot slots[kPlayers];
    uint64_t budget = kRenderBudget;
    std::vector<float> floats = std::vector<float>(2 * kMaxRender);
    std::vector<float> twin = std::vector<float>(2 * kMaxRender);
    std::vector<int16_t> ints = std::vector<int16_t>(2 * kMaxRender);
    // Every module ever loaded stays here until the end: players keep theirs.
    std::vector<vz_module*> loaded;
};

vz_module* load(const uint8_t* data, size_t size) {
    vz_error e;
    std::memset(&e, 0x55, sizeof e);
    vz_module* m = nullptr;
    const int s = vz_module_load_memory(data, size, &m, &e);
    checkError(s, e);
    check((s == VZ_OK) == (m != nullptr));
    return m;
}

// What rendering `samples` at the slot's rate costs in song samples.
uint64_t cost(const Slot& slot, uint64_t samples) {
    return samples * 44100 / slot.rate + 1;
}

void openPlayer(State& st, Script& in) {
    Slot& slot = st.slots[in.byte() % kPlayers];
    const int which = in.byte() % kModules;
    const uint8_t how = in.byte();
    vz_player_options o;
    vz_player_options_init(&o);
    o.seed_mode = how % 4;  // 2 and 3 are refused
    o.seed = in.u32();
    o.snapshot_memory = (how >> 2 & 7) * kSnapshotStep;
    // 0 is refused; short intervals fill the store and make it thin itself.
    o.snapshot_interval = 4096 * (in.u16() & 0xFF);
    // The output rate: the song's own, others through the resampler, and a
    // few that are refused (below 8000, above 192000).
    static constexpr uint32_t kRates[] = {0,     44100,  48000, 22050, 8000,
                                          96000, 192000, 11025, 7999,  192001};
    o.sample_rate = kRates[in.byte() % std::size(kRates)];
    if (how & 0x20) o.size -= 1;
    vz_player_close(slot.player);
    slot = Slot{};
    vz_error e;
    vz_player* p = nullptr;
    const int s = vz_player_open(st.modules[which], how & 0x40 ? nullptr : &o, &p, &e);
    checkError(s, e);
    check((s == VZ_OK) == (p != nullptr));
    if (!p) return;
    slot.player = p;
    slot.module = which;
    slot.handle = st.modules[which];
    slot.fixed = (how & 0x40) || o.seed_mode == VZ_SEED_FIXED;
    slot.seed = (how & 0x40) ? 0 : o.seed;
    slot.rate = (how & 0x40) || o.sample_rate == 0 ? 44100 : o.sample_rate;
    check(vz_position(p) == 0);
}

// The player's status and, after a failure, its message.
void checkCall(const Slot& slot, int s) {
    check(knownStatus(s));
    checkMessage(vz_player_error(slot.player), VZ_MESSAGE_CAPACITY);
    check((s == VZ_OK) == (vz_player_error(slot.player)[0] == '\0'));
}

void render(State& st, Slot& slot, Script& in, bool asInts) {
    size_t n = in.u16() % (kMaxRender + 1);
    if (cost(slot, n) > st.budget) n = 0;
    const uint8_t how = in.byte();
    const size_t capacity = how & 1 ? n - (n > 0) : n;
    const uint64_t before = vz_position(slot.player);
    const bool null = (how & 6) == 6;
    int s;
    if (asInts) {
        s = vz_render_int16(slot.player, null ? nullptr : st.ints.data(), capacity, n);
    } else {
        s = vz_render_float(slot.player, null ? nullptr : st.floats.data(), capacity, n);
    }
    checkCall(slot, s);
    const bool refused = null || capacity < n;
    check((s == VZ_OK) == !refused);
    check(vz_position(slot.player) == before + (s == VZ_OK ? n : 0));
    if (s != VZ_OK) return;
    st.budget -= cost(slot, n);
    if (asInts) {
        for (size_t i = 0; i < 2 * n; ++i) check(st.ints[i] >= -32600 && st.ints[i] <= 32600);
    }
}

// A render after a seek equals that of a fresh player seeked there.
void seekAndCompare(State& st, Slot& slot, Script& in) {
    const uint64_t target = in.u32() % kSeekRange;
    const size_t n = 1 + in.byte() * 8u;
    if (st.budget < cost(slot, target)) return;
    if (!slot.fixed || st.budget < 2 * cost(slot, target + n) ||
        st.modules[slot.module] != slot.handle) {
        // Without a fixed seed, or with the module given up, a plain seek.
        st.budget -= cost(slot, target);
        const int s = vz_seek(slot.player, target);
        checkCall(slot, s);
        check(s == VZ_OK && vz_position(slot.player) == target);
        return;
    }
    st.budget -= 2 * cost(slot, target + n);
    check(vz_seek(slot.player, target) == VZ_OK);
    check(vz_position(slot.player) == target);
    check(vz_render_float(slot.player, st.floats.data(), n, n) == VZ_OK);
    vz_player_options o;
    vz_player_options_init(&o);
    o.seed = slot.seed;
    o.sample_rate = slot.rate;
    o.snapshot_memory = 0;  // the least there is: it is used for one seek
    vz_player* fresh = nullptr;
    check(vz_player_open(st.modules[slot.module], &o, &fresh, nullptr) == VZ_OK);
    check(vz_seek(fresh, target) == VZ_OK);
    check(vz_render_float(fresh, st.twin.data(), n, n) == VZ_OK);
    vz_player_close(fresh);
    check(std::memcmp(st.floats.data(), st.twin.data(), 2 * n * sizeof(float)) == 0);
}

// A seek, now and then past the largest sample: refused, and nothing moves.
void seek(State& st, Slot& slot, Script& in) {
    if (!slot.player) return;
    // (The largest is VZ_SEEK_MAX at 44100 Hz; at other rates the sample at
    // the same time, which at 192000 Hz is less than five times it.)
    const bool far = in.byte() < 16;
    const uint64_t last = slot.rate == 44100 ? uint64_t{VZ_SEEK_MAX} : 5 * uint64_t{VZ_SEEK_MAX};
    const uint64_t target = far ? last + 1 + in.byte() : in.u32() % kSeekRange;
    if (!far && st.budget < cost(slot, target)) return;
    const uint64_t before = vz_position(slot.player);
    const int s = vz_seek(slot.player, target);
    checkCall(slot, s);
    check((s == VZ_OK) == !far);
    check(vz_position(slot.player) == (far ? before : target));
    if (!far) st.budget -= cost(slot, target);
}

// A restart in any mode, with any seed.
void restart(Slot& slot, Script& in) {
    if (!slot.player) return;
    const int mode = in.byte() % 5;  // 3 and 4 are refused
    const uint32_t seed = in.u32();
    const int s = vz_restart(slot.player, mode, seed);
    checkCall(slot, s);
    check((s == VZ_OK) == (mode <= VZ_SEED_KEEP));
    if (s != VZ_OK) return;
    check(vz_position(slot.player) == 0);
    if (mode != VZ_SEED_KEEP) {
        slot.fixed = mode == VZ_SEED_FIXED;
        slot.seed = seed;
    }
}

// A record of any size up to this release's: an older, shorter layout is
// filled up to its end and not a byte further; one shorter than the first
// release's is refused.
void checkStats(const Slot& slot, Script& in) {
    vz_stats stats[2];
    std::memset(stats, 0xA5, sizeof stats);
    const size_t size = recordSize(in.byte(), sizeof(vz_stats));
    const int s = vz_player_stats(slot.player, stats, size);
    checkRecord(s, slot.player != nullptr, stats, size, sizeof(vz_stats));
    if (s != VZ_OK || size < sizeof(vz_stats)) return;
    check(stats[0].position == vz_position(slot.player));
    check(stats[0].snapshot_used <= stats[0].snapshot_memory);
    check(stats[0].snapshot_memory <= stats[0].memory_reserved);
    check(stats[0].snapshot_memory >= vz_snapshot_memory_min());
}

// The facts of a module, in a record of any size.
void checkInfo(const State& st, Script& in) {
    vz_info info[2];
    std::memset(info, 0xA5, sizeof info);
    const int which = in.byte() % kModules;
    const size_t size = recordSize(in.byte(), sizeof(vz_info));
    const int s = vz_module_info(st.modules[which], info, size);
    checkRecord(s, st.modules[which] != nullptr, info, size, sizeof(vz_info));
    if (s == VZ_OK && size >= sizeof(vz_info))
        check(info[0].sample_rate == 44100 && info[0].channel_count <= 16);
}

// The module is given up; its players keep it.
void freeModule(State& st, Script& in) {
    const int which = in.byte() % kModules;
    vz_module_free(st.modules[which]);
    for (vz_module*& m : st.loaded)
        if (m == st.modules[which]) m = nullptr;
    st.modules[which] = nullptr;
}

// Another module from the script's next bytes, refused or not.
void loadAnother(State& st, Script& in) {
    const int which = in.byte() % kModules;
    const size_t size = in.u16();
    const size_t have = static_cast<size_t>(in.end - in.at);
    const size_t take = size < have ? size : have;
    vz_module* m = load(in.at, take);
    in.at += take;
    if (!m) return;
    vz_module_free(st.modules[which]);
    for (vz_module*& old : st.loaded)
        if (old == st.modules[which]) old = nullptr;
    st.modules[which] = m;
    st.loaded.push_back(m);
}

// Calls with nothing to work on.
void callsOnNothing(State& st, Script& in) {
    vz_error e;
    check(vz_module_load_memory(nullptr, 1, nullptr, &e) == VZ_ERROR_ARGUMENT);
    checkError(VZ_ERROR_ARGUMENT, e);
    check(vz_player_open(nullptr, nullptr, nullptr, nullptr) == VZ_ERROR_ARGUMENT);
    check(vz_render_float(nullptr, st.floats.data(), 1, 1) == VZ_ERROR_ARGUMENT);
    check(vz_seek(nullptr, 0) == VZ_ERROR_ARGUMENT);
    check(vz_position(nullptr) == 0);
    check(vz_restart(nullptr, VZ_SEED_KEEP, 0) == VZ_ERROR_ARGUMENT);
    checkMessage(vz_player_error(nullptr), 1);
    checkMessage(vz_status_text(in.byte() - 128), 64);
}

void step(State& st, Script& in) {
    const uint8_t op = in.byte();
    Slot& slot = st.slots[in.byte() % kPlayers];
    switch (op % 12) {
        case 0:
            openPlayer(st, in);
            return;
        case 1:
            vz_player_close(slot.player);
            slot = Slot{};
            return;
        case 2:
        case 3:
            if (slot.player) render(st, slot, in, op % 12 == 3);
            return;
        case 4:
            seek(st, slot, in);
            return;
        case 5:
            if (slot.player) seekAndCompare(st, slot, in);
            return;
        case 6:
            restart(slot, in);
            return;
        case 7:
            checkStats(slot, in);
            return;
        case 8:
            checkInfo(st, in);
            return;
        case 9:
            freeModule(st, in);
            return;
        case 10:
            loadAnother(st, in);
            return;
        default:
            callsOnNothing(st, in);
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script in{data, data + size};
    const size_t moduleSize = in.u16();
    const size_t take = moduleSize < size - (in.at - data) ? moduleSize : size - (in.at - data);
    State st;
    vz_module* first = load(in.at, take);
    in.at += take;
    if (!first) {
        static const std::vector<uint8_t> fallback = viradaz::fixtures::oneNoteModule();
        first = load(fallback.data(), fallback.size());
        check(first != nullptr);
    }
    st.modules[0] = first;
    st.loaded.push_back(first);
    for (int steps = 0; steps < 64 && !in.done(); ++steps) step(st, in);
    for (Slot& slot : st.slots) vz_player_close(slot.player);
    for (vz_module* m : st.loaded) vz_module_free(m);
    return 0;
}
