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
    if (n > st.budget) n = static_cast<size_t>(st.budget);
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
    st.budget -= n;
    if (asInts) {
        for (size_t i = 0; i < 2 * n; ++i) check(st.ints[i] >= -32600 && st.ints[i] <= 32600);
    }
}

// A render after a seek equals that of a fresh player seeked there.
void seekAndCompare(State& st, Slot& slot, Script& in) {
    const uint64_t target = in.u32() % kSeekRange;
    const size_t n = 1 + in.byte() * 8u;
    if (st.budget < target) return;
    if (!slot.fixed || st.budget < 2 * (target + n) || st.modules[slot.module] != slot.handle) {
        // Without a fixed seed, or with the module given up, a plain seek.
        st.budget -= target;
        const int s = vz_seek(slot.player, target);
        checkCall(slot, s);
        check(s == VZ_OK && vz_position(slot.player) == target);
        return;
    }
    st.budget -= 2 * (target + n);
    check(vz_seek(slot.player, target) == VZ_OK);
    check(vz_position(slot.player) == target);
    check(vz_render_float(slot.player, st.floats.data(), n, n) == VZ_OK);
    vz_player_options o;
    vz_player_options_init(&o);
    o.seed = slot.seed;
    o.snapshot_memory = 0;  // the least there is: it is used for one seek
    vz_player* fresh = nullptr;
    check(vz_player_open(st.modules[slot.module], &o, &fresh, nullptr) == VZ_OK);
    check(vz_seek(fresh, target) == VZ_OK);
    check(vz_render_float(fresh, st.twin.data(), n, n) == VZ_OK);
    vz_player_close(fresh);
    check(std::memcmp(st.floats.data(), st.twin.data(), 2 * n * sizeof(float)) == 0);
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
        case 4: {
            if (!slot.player) return;
            // Now and then past the largest sample: refused, and nothing moves.
            const bool far = in.byte() < 16;
            const uint64_t target =
                far ? uint64_t{VZ_SEEK_MAX} + 1 + in.byte() : in.u32() % kSeekRange;
            if (!far && st.budget < target) return;
            const uint64_t before = vz_position(slot.player);
            const int s = vz_seek(slot.player, target);
            checkCall(slot, s);
            check((s == VZ_OK) == !far);
            check(vz_position(slot.player) == (far ? before : target));
            if (!far) st.budget -= target;
            return;
        }
        case 5:
            if (slot.player) seekAndCompare(st, slot, in);
            return;
        case 6: {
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
            return;
        }
        case 7: {
            vz_stats stats;
            const size_t size = in.byte() & 1 ? sizeof stats - 1 : sizeof stats;
            const int s = vz_player_stats(slot.player, &stats, size);
            check(s == (!slot.player              ? VZ_ERROR_ARGUMENT
                        : size < sizeof(vz_stats) ? VZ_ERROR_BUFFER_TOO_SMALL
                                                  : VZ_OK));
            if (s != VZ_OK) return;
            check(stats.position == vz_position(slot.player));
            check(stats.snapshot_used <= stats.snapshot_memory);
            check(stats.snapshot_memory <= stats.memory_reserved);
            check(stats.snapshot_memory >= vz_snapshot_memory_min());
            return;
        }
        case 8: {
            vz_info info;
            const int which = in.byte() % kModules;
            const size_t size = in.byte() & 1 ? sizeof info - 1 : sizeof info;
            const int s = vz_module_info(st.modules[which], &info, size);
            check(s == (!st.modules[which]       ? VZ_ERROR_ARGUMENT
                        : size < sizeof(vz_info) ? VZ_ERROR_BUFFER_TOO_SMALL
                                                 : VZ_OK));
            if (s == VZ_OK) check(info.sample_rate == 44100 && info.channel_count <= 16);
            return;
        }
        case 9: {
            // The module is given up; its players keep it.
            const int which = in.byte() % kModules;
            vz_module_free(st.modules[which]);
            for (vz_module*& m : st.loaded)
                if (m == st.modules[which]) m = nullptr;
            st.modules[which] = nullptr;
            return;
        }
        case 10: {
            // Another module from the script's next bytes, refused or not.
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
            return;
        }
        default: {
            // Calls with nothing to work on.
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
            return;
        }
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
