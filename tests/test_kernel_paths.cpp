// The engine's fast render paths against its straightforward one, bit for
// bit: every unit that has lanes on random states, parameters and modes
// (subnormal, infinite and NaN values included where they can reach it),
// and whole random modules through the engine on every path. The four-lane
// path runs everywhere; the eight-lane one where the processor has AVX2.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effects/mod_delay.h"
#include "effects/reverb.h"
#include "engine/master_lanes.h"
#include "engine/strip_lanes.h"
#include "engine/synth_engine.h"
#include "engine/voice_lanes.h"
#include "player/offline_render.h"
#include "tests/fixtures.h"
#include "units/distortion.h"
#include "units/numeric_mode.h"
#include "units/oscillator.h"
#include "units/transcendental.h"
#include "units/transcendental_lanes.h"

using namespace viradaz;

namespace {

std::vector<Kernels> fastPaths() {
    std::vector<Kernels> paths = {Kernels::wide4};
    if (wide8Available()) paths.push_back(Kernels::wide8);
    return paths;
}

const char* name(Kernels path) {
    return path == Kernels::wide8 ? "wide8" : path == Kernels::wide4 ? "wide4" : "reference";
}

// What an engine asks for to run `path`.
KernelPath request(Kernels path) {
    return path == Kernels::wide8   ? KernelPath::wide8
           : path == Kernels::wide4 ? KernelPath::wide4
                                    : KernelPath::reference;
}

// A small fast generator (the tests draw millions of values).
struct Generator {
    uint64_t state;
    uint32_t operator()() {
        // SplitMix64: the state only steps by an odd constant, and the shifts and multiplications
        // scramble a copy of it. Any seed works, zero included, and the same seed gives the same
        // sequence, so a failing trial number can be reached again by rerunning the test.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    }
};

// Values as the units meet them, now and then an extreme one.
struct Values {
    Generator rng;
    explicit Values(uint32_t seed) : rng{seed} {}

    uint32_t below(uint32_t n) {
        // Scales the 32-bit draw into 0..n-1 by keeping the high word of the product. A draw of
        // 0x80000000 with n = 100 gives 50. The product needs 64 bits; in 32 it would wrap.
        return static_cast<uint32_t>((static_cast<uint64_t>(rng()) * n) >> 32);
    }
    float uniform(float lo, float hi) {
        // The top 24 bits fit a float's significand exactly, so the factor is k / 2^24 with k
        // below 2^24, from 0 up to just under 1.
        return lo + (hi - lo) * (static_cast<float>(rng() >> 8) * 0x1p-24f);
    }
    bool chance(uint32_t percent) { return below(100) < percent; }

    float special() {
        static const float kSpecial[] = {0.0f,
                                         -0.0f,
                                         std::numeric_limits<float>::denorm_min(),
                                         -std::numeric_limits<float>::denorm_min(),
                                         1e-41f,
                                         -3e-39f,
                                         FLT_MIN,
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         -std::numeric_limits<float>::quiet_NaN(),
                                         1e30f,
                                         -1e30f,
                                         1.0f,
                                         -1.0f};
        return kSpecial[below(sizeof kSpecial / sizeof kSpecial[0])];
    }
    // A signal value: mostly within +-2, sometimes special.
    float signal(uint32_t specialPercent = 3) {
        return chance(specialPercent) ? special() : uniform(-2.0f, 2.0f);
    }
    // A small state value: subnormal now and then.
    float state(uint32_t specialPercent = 5) {
        // The second roll happens only when the first fails, so with the default about 9.5 percent
        // of the values take the tiny branch. Its scale of 1e-39 lies below FLT_MIN, which is
        // about 1.18e-38.
        if (chance(specialPercent)) return special();
        if (chance(10)) return uniform(-1.0f, 1.0f) * 1e-39f;
        return uniform(-1.0f, 1.0f);
    }
    // A parameter: mostly 0..128, some raw bytes above, some fractions.
    float param() {
        // Of all draws, 10 percent are whole numbers 0..255, 27 percent (30 of the remaining 90)
        // are fractions and 63 percent are whole numbers 0..128.
        if (chance(10)) return static_cast<float>(below(256));
        if (chance(30)) return uniform(0.0f, 128.0f);
        return static_cast<float>(below(129));
    }
    // Half of the blocks are full ones of 256 samples. The others have 1 to 256, never 0, so
    // lengths that are no multiple of four or eight come up often and exercise what the lanes
    // leave over.
    uint32_t count() { return chance(50) ? 256 : 1 + below(256); }
    void fill(float* p, size_t n, uint32_t specialPercent = 3) {
        for (size_t i = 0; i < n; ++i) p[i] = signal(specialPercent);
    }
};

// Two 32-bit words are the same when their bits are, or when both are NaN
// patterns that differ only in the sign. Where two NaNs of opposite sign meet
// in one addition or multiplication, the processor keeps the first operand's,
// and which operand comes first is the compiler's choice in either form (as
// it is between compilers and optimisation levels of the straightforward
// code); every other result, NaN or not, must match bit for bit.
bool sameWord(uint32_t a, uint32_t b) {
    constexpr uint32_t kAbs = 0x7FFFFFFFu, kInf = 0x7F800000u;
    // With the sign masked off, anything above the infinity pattern is a NaN. So 0x7FC00000
    // matches 0xFFC00000, while the two infinities 0x7F800000 and 0xFF800000 stay different, and
    // so do 0.0 and -0.0. Two NaNs with different payloads do not match either.
    return a == b || ((a & kAbs) > kInf && (a & kAbs) == (b & kAbs));
}

bool sameWords(const void* a, const void* b, size_t bytes) {
    // The usual case, equal bytes, is settled here; the slower walk by words runs only when
    // something differs and decides whether that is no more than the sign of a NaN.
    if (std::memcmp(a, b, bytes) == 0) return true;
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t x, y;
        std::memcpy(&x, static_cast<const unsigned char*>(a) + i, 4);
        std::memcpy(&y, static_cast<const unsigned char*>(b) + i, 4);
        if (!sameWord(x, y)) return false;
    }
    // The bytes after the last whole word must match exactly. For 10 bytes the loop covers offsets
    // 0 and 4, and this compares the 2 bytes from offset 8.
    return std::memcmp(static_cast<const unsigned char*>(a) + bytes / 4 * 4,
                       static_cast<const unsigned char*>(b) + bytes / 4 * 4, bytes % 4) == 0;
}

// Compares the whole object representation, so pointer members and padding count as well. It suits
// two records where one began as a copy of the other and neither points to buffers of its own;
// ModulatedDelay below compares single fields for that reason.
template <class T>
bool sameBytes(const T& a, const T& b) {
    return sameWords(&a, &b, sizeof(T));
}

bool sameBits(const float* a, const float* b, size_t n) {
    return sameWords(a, b, n * sizeof(float));
}

// Where two float arrays first differ, for the failure message.
std::string firstDifference(const float* a, const float* b, size_t n) {
    // Uses the same rule as sameBits, so the index reported is one that made the comparison fail,
    // not a NaN that differs merely in sign.
    for (size_t i = 0; i < n; ++i) {
        if (!sameWord(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))) {
            return "at " + std::to_string(i) + ": " + std::to_string(a[i]) + " (0x" +
                   std::to_string(std::bit_cast<uint32_t>(a[i])) + ") against " +
                   std::to_string(b[i]) + " (" + std::to_string(std::bit_cast<uint32_t>(b[i])) +
                   ")";
        }
    }
    return "nowhere";
}

TEST(KernelPaths, ChoosesAnAvailablePath) {
    EXPECT_EQ(resolveKernelPath(KernelPath::reference), Kernels::reference);
    EXPECT_EQ(resolveKernelPath(KernelPath::wide4), Kernels::wide4);
    const Kernels best = wide8Available() ? Kernels::wide8 : Kernels::wide4;
    EXPECT_EQ(resolveKernelPath(KernelPath::automatic), best);
    EXPECT_EQ(resolveKernelPath(KernelPath::wide8), best);
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    // Every x86-64 build with GCC has the eight-lane code, Windows included.
    __builtin_cpu_init();
    EXPECT_EQ(wide8Available(), __builtin_cpu_supports("avx2") != 0);
#endif
}

TEST(KernelPaths, TranscendentalVectorsGiveTheScalarBits) {
    NumericModeGuard guard;
    Values v(7);
    for (int trial = 0; trial < 20000; ++trial) {
        alignas(32) float in[8], lanes[8];
        for (float& x : in) {
            // Any bit pattern, the common range of the callers, or a special value.
            const uint32_t kind = v.below(3);
            x = kind == 0   ? std::bit_cast<float>(static_cast<uint32_t>(v.rng()))
                : kind == 1 ? v.uniform(-20.0f, 20.0f)
                            : v.special();
        }
        // The eight-lane call runs in place on a copy, so `in` keeps the arguments for the scalar
        // function. The four-lane call below reads and writes separate arrays, which covers both
        // ways of calling. Results are compared as bits because a NaN never equals itself as a
        // float and 0.0 equals -0.0.
        std::memcpy(lanes, in, sizeof in);
        atanVector<8>(lanes, lanes);
        for (int l = 0; l < 8; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(atanFloat(in[l])))
                << "atan " << in[l];
        atanVector<4>(in, lanes);
        for (int l = 0; l < 4; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(atanFloat(in[l])));
        // The atan calls have overwritten `lanes`, so the arguments are copied in again before sin
        // runs in place.
        std::memcpy(lanes, in, sizeof in);
        sinVector<8>(lanes, lanes);
        for (int l = 0; l < 8; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(sinFloat(in[l])))
                << "sin " << in[l];
        sinVector<4>(in, lanes);
        for (int l = 0; l < 4; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(sinFloat(in[l])));
    }
}

// The sine oscillator's arguments, phaseToFloat times 2 pi, through the
// lanes for [2 pi, 4 pi): a stride over all 2^23 of them and both ends.
TEST(KernelPaths, SinLanesOverTheOscillatorsRange) {
    NumericModeGuard guard;
    for (uint32_t m = 0; m < (1u << 23); m += m + 8 < (1u << 23) ? 61 : 1) {
        alignas(32) float in[8], out[8];
        for (uint32_t l = 0; l < 8; ++l) {
            const uint32_t mantissa = (m + l) & 0x7FFFFFu;
            in[l] =
                std::bit_cast<float>(0x3F800000u | mantissa) * std::bit_cast<float>(0x40C90FDBu);
        }
        const uint32_t redo8 = sinSecondTurnCommon<8>(in, out);
        transcendental_detail::redoLanes(redo8, in, out, 8, sinFloat);
        for (int l = 0; l < 8; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(out[l]), std::bit_cast<uint32_t>(sinFloat(in[l])))
                << "sin " << in[l];
        const uint32_t redo4 = sinSecondTurnCommon<4>(in, out);
        transcendental_detail::redoLanes(redo4, in, out, 4, sinFloat);
        for (int l = 0; l < 4; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(out[l]), std::bit_cast<uint32_t>(sinFloat(in[l])));
    }
}

TEST(KernelPaths, Oscillators) {
    NumericModeGuard guard;
    Values v(11);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 3000; ++trial) {
            Oscillator osc{};
            init(osc, static_cast<uint32_t>(v.rng()));
            osc.note = static_cast<float>(v.below(256));
            const float params[5] = {static_cast<float>(v.below(16)), v.param(), v.param(),
                                     v.param(), v.param()};
            setParams(osc, params);
            osc.phase = static_cast<uint32_t>(v.rng());
            if (v.chance(10)) osc.phaseInc = static_cast<int32_t>(0x80000000u);
            if (v.chance(10)) osc.phaseInc = static_cast<int32_t>(v.rng());
            if (v.chance(10)) osc.phaseInc = static_cast<int32_t>(v.below(3));
            if (v.chance(10)) osc.phaseInc = static_cast<int32_t>(v.below(1u << 26));
            // Phases that reach the turn or the end of the cycle exactly at
            // some subsample of the first vectors, or just miss it.
            const uint32_t inc = static_cast<uint32_t>(osc.phaseInc);
            const uint32_t steps = v.below(80), miss = v.below(3);
            if (v.chance(15)) osc.phase = osc.threshold - steps * inc - miss;
            if (v.chance(10)) osc.phase = 0u - steps * inc - miss;
            osc.noiseLow = v.state();
            osc.noiseBand = v.state();
            if (v.chance(5)) osc.gain = osc.quarterGain = v.special();
            const uint32_t n = v.count();
            float expected[256], actual[256];
            v.fill(expected, 256);
            std::memcpy(actual, expected, sizeof expected);
            Oscillator fast = osc;
            render(osc, expected, n);
            renderFast(fast, actual, n, path);
            ASSERT_TRUE(sameBits(expected, actual, 256)) << name(path) << " trial " << trial;
            ASSERT_TRUE(sameBytes(osc, fast)) << name(path) << " trial " << trial;
        }
    }
}

TEST(KernelPaths, Distortion) {
    NumericModeGuard guard;
    Values v(13);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 3000; ++trial) {
            Distortion d{};
            init(d);
            const float params[4] = {static_cast<float>(v.below(16)), v.param(), v.param(),
                                     v.param()};
            setParams(d, params);
            d.holdPhase = static_cast<uint32_t>(v.rng());
            d.holdLeft = v.state();
            d.holdRight = v.state();
            const bool stereo = v.chance(50);
            const bool inPlace = v.chance(50);
            const uint32_t n = v.count();
            std::vector<float> src(512), expected(512), actual(512);
            v.fill(src.data(), 512, 5);
            v.fill(expected.data(), 512);
            actual = expected;
            std::vector<float> srcFast = src;
            Distortion fast = d;
            float* e = inPlace ? src.data() : expected.data();
            float* a = inPlace ? srcFast.data() : actual.data();
            if (stereo) {
                renderStereo(d, src.data(), e, n);
                renderStereoFast(fast, srcFast.data(), a, n, path);
            } else {
                render(d, src.data(), e, n);
                renderFast(fast, srcFast.data(), a, n, path);
            }
            ASSERT_TRUE(sameBits(e, a, 512)) << name(path) << " trial " << trial;
            ASSERT_TRUE(sameBytes(d, fast)) << name(path) << " trial " << trial;
        }
    }
}

TEST(KernelPaths, ModulatedDelay) {
    NumericModeGuard guard;
    Values v(17);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 800; ++trial) {
            const uint32_t length = v.chance(85) ? 2048u : 32768u;
            std::vector<float> lines(2 * length), linesFast;
            v.fill(lines.data(), lines.size(), 1);
            linesFast = lines;
            ModDelay d{};
            d.lineLeft = lines.data();
            d.lineRight = lines.data() + length;
            d.lineMask = static_cast<int32_t>(length - 1);
            float params[7];
            for (float& p : params) p = v.param();
            setParams(d, params);
            d.writeIndex = static_cast<int32_t>(v.below(length));
            d.phase = static_cast<uint32_t>(v.rng());
            // Taps near the write position, and depths beyond the usual range.
            if (v.chance(20)) d.delayLeft = static_cast<int32_t>(v.below(20));
            if (v.chance(20)) d.delayRight = static_cast<int32_t>(v.below(20));
            if (v.chance(10)) d.modDepth = static_cast<int32_t>(v.below(80000));
            if (v.chance(30)) d.modDepth = static_cast<int32_t>(v.below(3));
            if (v.chance(5)) d.feedbackGain = v.special();
            ModDelay fast = d;
            fast.lineLeft = linesFast.data();
            fast.lineRight = linesFast.data() + length;
            const uint32_t n = v.count();
            std::vector<float> expected(512), actual;
            v.fill(expected.data(), 512);
            actual = expected;
            if (v.chance(50)) {
                renderInPlace(d, expected.data(), n);
                renderInPlaceFast(fast, actual.data(), n, path);
            } else {
                std::vector<float> bus(256);
                v.fill(bus.data(), 256);
                renderSend(d, bus.data(), expected.data(), n);
                renderSendFast(fast, bus.data(), actual.data(), n, path);
            }
            ASSERT_TRUE(sameBits(expected.data(), actual.data(), 512))
                << name(path) << " trial " << trial;
            ASSERT_TRUE(sameBits(lines.data(), linesFast.data(), lines.size()))
                << name(path) << " trial " << trial << " lines "
                << firstDifference(lines.data(), linesFast.data(), lines.size()) << " write "
                << d.writeIndex << " delays " << d.delayLeft << " " << d.delayRight << " depth "
                << d.modDepth << " length " << length << " count " << n;
            ASSERT_EQ(d.writeIndex, fast.writeIndex);
            ASSERT_EQ(d.phase, fast.phase);
        }
    }
}

TEST(KernelPaths, Reverb) {
    NumericModeGuard guard;
    Values v(31);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 200; ++trial) {
            auto expected = std::make_unique<Reverb>();
            init(*expected);
            const float params[3] = {v.param(), v.param(), v.param()};
            setParams(*expected, params);
            for (int32_t k = 0; k < 12; ++k) {
                expected->positions[k] = static_cast<int32_t>(v.below(kReverbLengths[k]));
            }
            if (v.chance(5)) expected->positions[v.below(12)] = 5000;  // out of its ring
            for (float& q : expected->lowpassState) q = v.state();
            v.fill(expected->lines, kReverbTotalLength, 1);
            auto actual = std::make_unique<Reverb>(*expected);
            for (int block = 0; block < 3; ++block) {
                const uint32_t n = v.count();
                float bus[256], out[512], outFast[512];
                v.fill(bus, 256);
                v.fill(out, 512);
                std::memcpy(outFast, out, sizeof out);
                render(*expected, bus, out, n);
                renderFast(*actual, bus, outFast, n, path);
                ASSERT_TRUE(sameBits(out, outFast, 512)) << name(path) << " trial " << trial << " "
                                                         << firstDifference(out, outFast, 512);
                ASSERT_TRUE(sameBytes(*expected, *actual)) << name(path) << " trial " << trial;
            }
        }
    }
}

// Voices with random filters, routings and ramps; `noise` also puts noise
// oscillators on them.
struct VoiceSet {
    std::vector<Voice> voices;
    std::vector<float> work, ramp;

    // Each voice owns 256 floats of work and of ramp, at offset 256 * k. The tests ask for 1 to 16
    // voices, so groups that do not fill four or eight lanes occur too.
    VoiceSet(Values& v, uint32_t count) : voices(count), work(256 * count), ramp(256 * count) {
        for (Voice& voice : voices) {
            voice = Voice{};
            for (Filter* f : {&voice.filter1, &voice.filter2}) {
                const float params[3] = {static_cast<float>(v.below(16)), v.param(), v.param()};
                setParams(*f, params);
                f->low = v.state();
                f->band = v.state();
            }
            voice.filterRouting = static_cast<int32_t>(v.below(4));
            voice.amp = v.state(2);
            voice.ampStep = v.state(2) * 0.01f;
            Oscillator& osc = voice.osc2;
            init(osc, static_cast<uint32_t>(v.rng()));
            // The first parameter is fixed at 4 while the others are random, because noise() hands
            // exactly these osc2 records to the noise lanes.
            const float params[5] = {4.0f, v.param(), v.param(), v.param(), v.param()};
            setParams(osc, params);
            osc.noiseLow = v.state();
            osc.noiseBand = v.state();
        }
        v.fill(work.data(), work.size());
        v.fill(ramp.data(), ramp.size());
    }
    // The job holds pointers into this set's own vectors and is built afresh for each call. That
    // is why a VoiceSet can be copied freely: the copy's job points to the copy. A job must not be
    // kept once the vectors are resized or the set is gone.
    VoiceLaneJob job() {
        VoiceLaneJob j{};
        j.count = static_cast<uint32_t>(voices.size());
        for (uint32_t k = 0; k < j.count; ++k) {
            j.voice[k] = &voices[k];
            j.work[k] = &work[256 * k];
            j.ramp[k] = &ramp[256 * k];
        }
        return j;
    }
    NoiseLaneJob noise() {
        NoiseLaneJob j{};
        j.count = static_cast<uint32_t>(voices.size());
        for (uint32_t k = 0; k < j.count; ++k) {
            j.osc[k] = &voices[k].osc2;
            j.dest[k] = &work[256 * k];
        }
        return j;
    }
    // Empty when the two sets are the same, else where they first differ;
    // the ramps are compared over the `count` samples rendered (beyond them
    // they are scratch).
    std::string difference(const VoiceSet& o, uint32_t count) const {
        for (size_t k = 0; k < voices.size(); ++k) {
            if (!sameBytes(voices[k], o.voices[k])) {
                const auto* a = reinterpret_cast<const float*>(&voices[k]);
                const auto* b = reinterpret_cast<const float*>(&o.voices[k]);
                // The record is read as an array of 32-bit words, so the index in the message is a
                // word offset into Voice; times four it gives the byte offset of the field that
                // differs.
                return "voice " + std::to_string(k) + " record word " +
                       firstDifference(a, b, sizeof(Voice) / 4);
            }
        }
        // Unlike the ramps, the work buffers are compared over their full length, so writes beyond
        // the rendered samples are caught here.
        if (!sameBits(work.data(), o.work.data(), work.size())) {
            return "work " + firstDifference(work.data(), o.work.data(), work.size());
        }
        for (size_t k = 0; k < voices.size(); ++k) {
            if (!sameBits(&ramp[256 * k], &o.ramp[256 * k], count)) {
                return "ramp of voice " + std::to_string(k) + " " +
                       firstDifference(&ramp[256 * k], &o.ramp[256 * k], count);
            }
        }
        return "";
    }
};

TEST(KernelPaths, VoiceFiltersRampsAndNoise) {
    NumericModeGuard guard;
    Values v(19);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 1500; ++trial) {
            VoiceSet expected(v, 1 + v.below(16));
            // Now and then every voice in single routing, which leaves filter2 out.
            if (v.chance(25)) {
                for (Voice& voice : expected.voices) voice.filterRouting = 0;
            }
            VoiceSet actual = expected;
            const uint32_t n = v.count();
            if (v.chance(25)) {
                addNoise(expected.noise(), n, Kernels::reference);
                addNoise(actual.noise(), n, path);
            } else if (v.chance(33)) {
                // The noise written into buffers of its own, then added.
                addNoise(expected.noise(), n, Kernels::reference);
                NoiseLaneJob job = actual.noise();
                std::vector<float> out(256 * job.count);
                for (uint32_t k = 0; k < job.count; ++k) job.dest[k] = &out[256 * k];
                noiseInto(job, n, path);
                for (uint32_t k = 0; k < job.count; ++k) {
                    addSignal(&out[256 * k], &actual.work[256 * k], n);
                }
            } else {
                filterAndRamp(expected.job(), n, Kernels::reference);
                filterAndRamp(actual.job(), n, path);
            }
            ASSERT_EQ(expected.difference(actual, n), "") << name(path) << " trial " << trial;
        }
    }
}

TEST(KernelPaths, MixVoice) {
    NumericModeGuard guard;
    Values v(23);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 1000; ++trial) {
            float work[256], ramp[256], expected[512], actual[512];
            v.fill(work, 256);
            v.fill(ramp, 256);
            v.fill(expected, 512);
            std::memcpy(actual, expected, sizeof expected);
            const float left = v.state(), right = v.state();
            const uint32_t n = v.count();
            mixVoice(work, ramp, left, right, expected, n, Kernels::reference);
            mixVoice(work, ramp, left, right, actual, n, path);
            ASSERT_TRUE(sameBits(expected, actual, 512)) << name(path) << " trial " << trial;
        }
    }
}

TEST(KernelPaths, StripOutput) {
    NumericModeGuard guard;
    Values v(37);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 1000; ++trial) {
            ChannelStrip strip{};
            strip.gain = v.state();
            strip.reverbSend = v.chance(30) ? 0.0f : v.state();
            strip.delaySend = v.chance(30) ? 0.0f : v.state();
            float channel[512], buses[2][256], mix[512];
            v.fill(channel, 512);
            v.fill(buses[0], 512);
            v.fill(mix, 512);
            float busesFast[2][256], mixFast[512];
            std::memcpy(busesFast, buses, sizeof buses);
            std::memcpy(mixFast, mix, sizeof mix);
            const uint32_t n = v.count();
            addOutput(strip, channel, buses[0], buses[1], mix, n, Kernels::reference);
            addOutput(strip, channel, busesFast[0], busesFast[1], mixFast, n, path);
            ASSERT_TRUE(sameBits(buses[0], busesFast[0], 512)) << name(path) << " trial " << trial;
            ASSERT_TRUE(sameBits(mix, mixFast, 512)) << name(path) << " trial " << trial;
        }
    }
}

// Strips with random compressors and boosts, their state run in for a few
// blocks, then one block compared.
struct StripSet {
    std::vector<Compressor> compressors;
    std::vector<BoostEq> boosts;
    std::vector<float> buffers;

    StripSet(Values& v, uint32_t count) : compressors(count), boosts(count), buffers(512 * count) {
        for (uint32_t k = 0; k < count; ++k) {
            Compressor& c = compressors[k];
            c = Compressor{};
            float params[9];
            for (float& p : params) p = v.param();
            params[0] = static_cast<float>(v.below(9));  // every mode, bypass included
            params[1] = static_cast<float>(v.below(2));
            params[3] = v.chance(30) ? static_cast<float>(v.below(3)) : v.param();
            setParams(c, params);
            // Drawn after setParams, because the range depends on the look-ahead it has just set:
            // lookaheadLast = 5 allows 0 to 5.
            c.lookaheadIndex =
                static_cast<int32_t>(v.below(static_cast<uint32_t>(c.lookaheadLast) + 1));
            // A look-ahead just shortened leaves the index past the end.
            if (v.chance(10) && c.lookaheadLast + 1 < kCompressorRing) {
                // The condition keeps this one-past position inside the ring's storage. With the
                // longest look-ahead there is no such slot, and the index drawn above stays.
                c.lookaheadIndex = c.lookaheadLast + 1;
            }
            c.windowIndex = static_cast<int32_t>(v.below(kCompressorWindow));
            // The slots that the compared blocks reach: the window's next
            // samples (wrapping), of the mid window and of the pairs, and the
            // ring in use.
            for (uint32_t i = 0; i < 3 * 256; ++i) {
                const uint32_t slot =
                    (static_cast<uint32_t>(c.windowIndex) + i) % kCompressorWindow;
                for (const uint32_t at : {slot, 2 * slot, 2 * slot + 1}) {
                    c.window[at] = v.chance(1) ? v.special() : v.uniform(0.0f, 1.0f);
                }
            }
            // The ring holds left and right pairs, hence the factor 2. The 2 added to
            // lookaheadLast takes in the slots 0 to lookaheadLast and the one past them that the
            // index may stand on: lookaheadLast = 5 fills 7 pairs.
            for (int32_t i = 0; i < 2 * std::min(c.lookaheadLast + 2, kCompressorRing); ++i) {
                c.lookaheadRing[i] = v.signal(1);
            }
            // Peaks are magnitudes, so the random sign is dropped; NaN and infinity still get
            // through.
            c.peakLeft = std::fabs(v.state());
            c.peakRight = std::fabs(v.state());
            c.sumLeft = v.uniform(0.0f, 100.0f);
            c.sumRight = v.chance(5) ? v.special() : v.uniform(0.0f, 100.0f);
            c.gainLeft = v.state(2);
            c.gainRight = v.state(2);
            BoostEq& b = boosts[k];
            b = BoostEq{};
            const float boost = v.chance(30) ? 0.0f : v.param();
            setParams(b, &boost);
            for (float* h : {&b.x1Left, &b.x1Right, &b.x2Left, &b.x2Right, &b.y1Left, &b.y1Right,
                             &b.y2Left, &b.y2Right}) {
                *h = v.state();
            }
        }
        v.fill(buffers.data(), buffers.size());
    }
    StripLaneJob job() {
        StripLaneJob j{};
        j.count = static_cast<uint32_t>(compressors.size());
        for (uint32_t k = 0; k < j.count; ++k) {
            j.compressor[k] = &compressors[k];
            j.boost[k] = &boosts[k];
            // 512 floats per strip are 256 stereo frames, the longest block that count() returns.
            j.buffer[k] = &buffers[512 * k];
        }
        return j;
    }
    // Everything but the compressors' levels, scratch that the two forms use differently.
    bool operator==(const StripSet& o) const {
        // The comparison leaves out the bytes from `levels` up to `lookaheadRing`. A field added
        // to Compressor between those two would go unchecked, and moving either of them changes
        // what is compared.
        constexpr size_t kLevels = offsetof(Compressor, levels);
        constexpr size_t kAfter = offsetof(Compressor, lookaheadRing);
        for (size_t k = 0; k < compressors.size(); ++k) {
            const auto* a = reinterpret_cast<const unsigned char*>(&compressors[k]);
            const auto* b = reinterpret_cast<const unsigned char*>(&o.compressors[k]);
            if (!sameWords(a, b, kLevels)) return false;
            if (!sameWords(a + kAfter, b + kAfter, sizeof(Compressor) - kAfter)) return false;
            if (!sameBytes(boosts[k], o.boosts[k])) return false;
        }
        return sameBits(buffers.data(), o.buffers.data(), buffers.size());
    }
};

TEST(KernelPaths, CompressorsAndBoosts) {
    NumericModeGuard guard;
    Values v(29);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 300; ++trial) {
            StripSet expected(v, 1 + v.below(16));
            StripSet actual = expected;
            for (int block = 0; block < 3; ++block) {
                const uint32_t n = v.count();
                compressAndBoost(expected.job(), n, Kernels::reference);
                compressAndBoost(actual.job(), n, path);
                ASSERT_TRUE(expected == actual)
                    << name(path) << " trial " << trial << " block " << block;
                v.fill(expected.buffers.data(), expected.buffers.size());
                actual.buffers = expected.buffers;
            }
        }
    }
}

TEST(KernelPaths, MasterFiltersAndCompressor) {
    NumericModeGuard guard;
    Values v(41);
    for (const Kernels path : fastPaths()) {
        for (int trial = 0; trial < 300; ++trial) {
            StripSet expected(v, 1);
            MasterFilter filters[2];
            for (MasterFilter& f : filters) {
                f.coef = v.chance(30) ? 1.0f : masterFilterCoef(v.param());
                f.stateLeft = v.state();
                f.stateRight = v.state();
            }
            StripSet actual = expected;
            MasterFilter filtersFast[2] = {filters[0], filters[1]};
            for (int block = 0; block < 3; ++block) {
                const uint32_t n = v.count();
                filterAndCompress(filters[0], filters[1], expected.compressors[0],
                                  expected.buffers.data(), n, Kernels::reference);
                filterAndCompress(filtersFast[0], filtersFast[1], actual.compressors[0],
                                  actual.buffers.data(), n, path);
                ASSERT_TRUE(expected == actual)
                    << name(path) << " trial " << trial << " block " << block;
                ASSERT_TRUE(sameBytes(filters, filtersFast)) << name(path) << " trial " << trial;
                v.fill(expected.buffers.data(), expected.buffers.size());
                actual.buffers = expected.buffers;
            }
        }
    }
}

// A random module: a few patches of random bytes (raw values above 128
// included) with random routes, notes, program changes, controllers and bends
// on random channels, and random master settings.
std::vector<uint8_t> randomModule(uint32_t seed) {
    using namespace fixtures;
    Values v(seed);
    // Mostly values in the ordinary 0..128 range; 10 percent are any byte, 7 percent are 64, and
    // the last 8 percent are shared between 0 and 127.
    auto byte = [&]() -> uint8_t {
        const uint32_t r = v.below(100);
        if (r < 75) return static_cast<uint8_t>(v.below(129));
        if (r < 85) return static_cast<uint8_t>(v.below(256));
        return r < 92 ? 64 : (v.chance(50) ? 0 : 127);
    };
    const uint32_t patchCount = 1 + v.below(5);
    std::vector<std::vector<uint8_t>> patches;
    for (uint32_t p = 0; p < patchCount; ++p) {
        VoiceBytes voice{};
        ChannelBytes channel{};
        for (uint8_t& b : voice) b = byte();
        for (uint8_t& b : channel) b = byte();
        // Set after the random fill so that these two bytes stay in the ranges 60..128 and
        // 40..128. Modules that render to silence would agree on any path and test little.
        voice[kEnv1 + 5] = static_cast<uint8_t>(60 + v.below(69));  // mostly audible
        channel[kGain] = static_cast<uint8_t>(40 + v.below(89));
        std::vector<Route> routes;
        for (uint32_t r = v.below(6); r > 0; --r) {
            routes.push_back({static_cast<uint8_t>(v.below(16)), static_cast<uint8_t>(v.below(129)),
                              static_cast<uint8_t>(v.below(80))});
        }
        patches.push_back(makePatch(voice, channel, static_cast<uint8_t>(1 + v.below(16)), routes));
    }
    ModuleData d = makeModuleData(patches);
    for (uint8_t& g : d.globalParams) g = byte();
    constexpr uint32_t kTicks = 96 * 6;  // three seconds at the default tempo
    for (uint32_t k = 1 + v.below(8); k > 0; --k) {
        // The same channel can be drawn more than once and then collects a further set of events,
        // so a module has between one and eight active channels.
        const int channel = static_cast<int>(v.below(16));
        ChannelEvents& ch = d.channels[channel];
        for (uint32_t i = 1 + v.below(20); i > 0; --i) {
            addNote(d, channel, v.below(kTicks), static_cast<uint8_t>(20 + v.below(90)),
                    static_cast<uint8_t>(1 + v.below(127)), 1 + v.below(200));
        }
        if (v.chance(50)) {
            // Programs stay below patchCount, so each change names one of the patches built above.
            ch.programs.push_back({v.below(kTicks), static_cast<uint8_t>(v.below(patchCount))});
        }
        for (auto& controller : ch.controllers) {
            if (v.chance(30))
                controller.push_back({v.below(kTicks), static_cast<uint8_t>(v.below(128))});
        }
        if (v.chance(30)) {
            ch.bends.push_back({v.below(kTicks), static_cast<uint8_t>(v.below(128)),
                                static_cast<uint8_t>(v.below(128))});
        }
    }
    for (ChannelEvents& ch : d.channels) {
        auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
        // The events were added in random time order. A stable sort keeps those of one tick in the
        // order they were added, which std::sort would leave to the standard library.
        std::stable_sort(ch.notes.begin(), ch.notes.end(), byTick);
        std::stable_sort(ch.programs.begin(), ch.programs.end(), byTick);
    }
    return makeModule(d);
}

// The render of a module's first three seconds, with some channels muted
// (bit ch of `muted`) and the strips' peaks kept: the output, then the 16 peaks.
std::vector<float> renderWith(const std::vector<uint8_t>& image, Kernels path, uint32_t chunk,
                              uint32_t muted, bool scribble = false) {
    auto engine = std::make_unique<SynthEngine>();
    engine->kernelPath = request(path);
    engine->mutedChannels = muted;
    float peaks[16] = {};
    engine->channelPeaks = peaks;
    OfflineRenderOptions options;
    options.lengthSamples = 3 * kSampleRate;
    options.seed = 1;
    options.chunk = chunk;
    std::vector<float> out;
    renderOffline(image.data(), image.size(), *engine, options,
                  [&](const float* s, uint32_t count) {
                      out.insert(out.end(), s, s + 2 * static_cast<size_t>(count));
                      // What a snapshot leaves out, filled with NaNs between render calls.
                      if (scribble) {
                          StateStretch stretches[kScratchStretches];
                          scratchStretches(stretches);
                          auto* bytes = reinterpret_cast<unsigned char*>(engine.get());
                          for (const StateStretch& st : stretches)
                              std::memset(bytes + st.offset, 0xFF, st.bytes);
                      }
                      return true;
                  });
    EXPECT_EQ(engine->kernels, path);
    out.insert(out.end(), peaks, peaks + 16);
    return out;
}

// The engine's scratch carries nothing from one render call to the next, so
// snapshots may leave it out: filled with NaNs after every call, it changes
// no sample on any path. Muted strips render through the muted mix, which
// is scratch too.
TEST(KernelPaths, ScratchCarriesNothingBetweenRenderCalls) {
    const uint32_t kMuted[] = {0, 0x0003, 0x00f0, 0xaaaa};
    for (uint32_t seed = 21; seed <= 24; ++seed) {
        const uint32_t muted = kMuted[seed - 21];
        const std::vector<uint8_t> image = randomModule(seed);
        const std::vector<float> expected = renderWith(image, Kernels::reference, 1000, muted);
        std::vector<Kernels> paths = fastPaths();
        paths.push_back(Kernels::reference);
        for (const Kernels path : paths) {
            const std::vector<float> actual = renderWith(image, path, 1000, muted, true);
            ASSERT_TRUE(sameBits(expected.data(), actual.data(), expected.size()))
                << "module " << seed << " (muted " << muted << ") on " << name(path) << ": "
                << firstDifference(expected.data(), actual.data(), expected.size());
        }
    }
}

TEST(KernelPaths, RandomModulesRenderTheSameOnEveryPath) {
    const uint32_t kChunks[] = {1411, 1000, 77, 256, 4096, 333};
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const std::vector<uint8_t> image = randomModule(seed);
        const uint32_t chunk = kChunks[seed % (sizeof kChunks / sizeof kChunks[0])];
        const uint32_t muted = seed % 3 == 0 ? Generator{seed}() & 0xFFFFu : 0u;
        const std::vector<float> expected = renderWith(image, Kernels::reference, chunk, muted);
        for (const Kernels path : fastPaths()) {
            const std::vector<float> actual = renderWith(image, path, chunk, muted);
            ASSERT_EQ(expected.size(), actual.size());
            ASSERT_TRUE(sameBits(expected.data(), actual.data(), expected.size()))
                << "module " << seed << " on " << name(path) << ": "
                << firstDifference(expected.data(), actual.data(), expected.size());
        }
    }
}

}  // namespace
