// The engine's exp2, log2, sin and atan (units/transcendental.h) against their
// reference, the C library's double functions on x86-64 Linux rounded once to
// float. dev/check_transcendental.cpp proves all 2^32 inputs; these
// tests pin the special values, the inputs whose rounding is closest to going
// the other way (tests/data/transcendental_cases.txt, written by that tool), and
// a large sample. On other platforms the pinned bits and the sample's digest
// still hold, since the functions use no library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "units/dsp.h"
#include "units/transcendental.h"
#include "units/transcendental_lanes.h"

using namespace viradaz;

namespace {

enum Fn { kExp2, kLog2, kSin, kAtan, kFunctionCount };
constexpr const char* kNames[kFunctionCount] = {"exp2", "log2", "sin", "atan"};
float (*const kScalar[kFunctionCount])(float) = {exp2Float, log2Float, sinFloat, atanFloat};

#if defined(__GLIBC__) && defined(__x86_64__)
constexpr bool kHaveReference = true;
#else
constexpr bool kHaveReference = false;
#endif
// Called through pointers so that no compiler narrows them to the float functions.
double (*volatile gReference[kFunctionCount])(double) = {std::exp2, std::log2, std::sin, std::atan};

uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}
float floatOf(uint32_t u) {
    return std::bit_cast<float>(u);
}

uint32_t reference(int fn, float x) {
    return bitsOf(static_cast<float>(gReference[fn](static_cast<double>(x))));
}

// The four-lane form of sin or atan over `in`, four at a time, in place.
std::vector<float> lanesInPlace(int fn, std::vector<float> v) {
    v.resize((v.size() + 3) / 4 * 4, 0.0f);
    for (size_t i = 0; i < v.size(); i += 4) {
        if (fn == kSin) sinVector<4>(&v[i], &v[i]);
        if (fn == kAtan) atanVector<4>(&v[i], &v[i]);
    }
    return v;
}

struct Special {
    uint32_t input;
    uint32_t result[kFunctionCount];  // exp2, log2, sin, atan
};

// The reference results; the default NaN of x86 is 0xFFC00000.
constexpr Special kSpecials[] = {
    {0x00000000u, {0x3F800000u, 0xFF800000u, 0x00000000u, 0x00000000u}},  // +0
    {0x80000000u, {0x3F800000u, 0xFF800000u, 0x80000000u, 0x80000000u}},  // -0
    {0x00000001u, {0x3F800000u, 0xC3150000u, 0x00000001u, 0x00000001u}},  // smallest subnormal
    {0x80000001u, {0x3F800000u, 0xFFC00000u, 0x80000001u, 0x80000001u}},  // its negative
    {0x007FFFFFu, {0x3F800000u, 0xC2FC0000u, 0x007FFFFFu, 0x007FFFFFu}},  // largest subnormal
    {0x807FFFFFu, {0x3F800000u, 0xFFC00000u, 0x807FFFFFu, 0x807FFFFFu}},  // its negative
    {0x00800000u, {0x3F800000u, 0xC2FC0000u, 0x00800000u, 0x00800000u}},  // smallest normal
    {0x80800000u, {0x3F800000u, 0xFFC00000u, 0x80800000u, 0x80800000u}},  // its negative
    {0x7F7FFFFFu, {0x7F800000u, 0x43000000u, 0xBF0599B3u, 0x3FC90FDBu}},  // largest finite
    {0xFF7FFFFFu, {0x00000000u, 0xFFC00000u, 0x3F0599B3u, 0xBFC90FDBu}},  // its negative
    {0x7F800000u, {0x7F800000u, 0x7F800000u, 0xFFC00000u, 0x3FC90FDBu}},  // +inf
    {0xFF800000u, {0x00000000u, 0xFFC00000u, 0xFFC00000u, 0xBFC90FDBu}},  // -inf
    {0x7FC00000u, {0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u}},  // quiet NaN
    {0xFFC00000u, {0xFFC00000u, 0xFFC00000u, 0xFFC00000u, 0xFFC00000u}},  // negative quiet NaN
    {0x7FC12345u, {0x7FC12345u, 0x7FC12345u, 0x7FC12345u, 0x7FC12345u}},  // NaN with payload
    {0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},  // every payload bit
    {0x7F800001u, {0x7FC00001u, 0x7FC00001u, 0x7FC00001u, 0x7FC00001u}},  // signalling NaN
    {0xFF812345u, {0xFFC12345u, 0xFFC12345u, 0xFFC12345u, 0xFFC12345u}},  // negative, payload
    {0x3F800000u, {0x40000000u, 0x00000000u, 0x3F576AA4u, 0x3F490FDBu}},  // 1
    {0xBF800000u, {0x3F000000u, 0xFFC00000u, 0xBF576AA4u, 0xBF490FDBu}},  // -1
    {0x3F000000u, {0x3FB504F3u, 0xBF800000u, 0x3EF57744u, 0x3EED6338u}},  // 0.5
    {0x40000000u, {0x40800000u, 0x3F800000u, 0x3F68C7B7u, 0x3F8DB70Du}},  // 2
    {0x3F7FFFFFu, {0x3FFFFFFFu, 0xB3B8AA3Cu, 0x3F576AA4u, 0x3F490FDAu}},  // 1 - 2^-24
    {0x3F800001u, {0x40000001u, 0x3438AA3Au, 0x3F576AA6u, 0x3F490FDCu}},  // 1 + 2^-23
    {0x42FE0000u, {0x7F000000u, 0x40DFA34Eu, 0x3F78FE49u, 0x3FC80DD8u}},  // 127
    {0x42FFFFFFu, {0x7F7FFFA7u, 0x40E00000u, 0x3F389646u, 0x3FC80FDCu}},  // just below 128
    {0x43000000u, {0x7F800000u, 0x40E00000u, 0x3F3895EDu, 0x3FC80FDCu}},  // 128
    {0xC2FC0000u, {0x00800000u, 0xFFC00000u, 0xBEA8F48Fu, 0xBFC80BCCu}},  // -126
    {0xC3150000u, {0x00000001u, 0xFFC00000u, 0x3F798293u, 0xBFC833F0u}},  // -149
    {0xC3158000u, {0x00000001u, 0xFFC00000u, 0x3F766D12u, 0xBFC834ACu}},  // -149.5
    {0xC3160000u, {0x00000000u, 0xFFC00000u, 0x3F370224u, 0xBFC83567u}},  // -150: a tie, to 0
    {0xC3160001u, {0x00000000u, 0xFFC00000u, 0x3F370171u, 0xBFC83567u}},  // just below -150
    {0xC3170000u, {0x00000000u, 0xFFC00000u, 0xBE4F0061u, 0xBFC836DAu}},  // -151
    {0xC3170001u, {0x00000000u, 0xFFC00000u, 0xBE4F044Cu, 0xBFC836DAu}},  // just below -151
    {0x32800000u, {0x3F800000u, 0xC1D00000u, 0x32800000u, 0x32800000u}},  // 2^-26
    {0xB2800000u, {0x3F800000u, 0xFFC00000u, 0xB2800000u, 0xB2800000u}},  // -2^-26
    {0x397FFFFFu, {0x3F80058Cu, 0xC1400000u, 0x397FFFFFu, 0x397FFFFFu}},  // just below 2^-12
    {0x39800000u, {0x3F80058Cu, 0xC1400000u, 0x39800000u, 0x39800000u}},  // 2^-12
    {0xB9800000u, {0x3F7FF4E9u, 0xFFC00000u, 0xB9800000u, 0xB9800000u}},  // -2^-12
    {0x447FFFFFu, {0x7F800000u, 0x41200000u, 0xBE22665Fu, 0x3FC8EFDBu}},  // just below 2^10
    {0x44800000u, {0x7F800000u, 0x41200000u, 0xBE225693u, 0x3FC8EFDBu}},  // 2^10
    {0xC4800000u, {0x00000000u, 0xFFC00000u, 0x3E225693u, 0xBFC8EFDBu}},  // -2^10
    {0x4C7FFFFFu, {0x7F800000u, 0x41D00000u, 0xBF7629EAu, 0x3FC90FDBu}},  // just below 2^26
    {0x4C800000u, {0x7F800000u, 0x41D00000u, 0x3ED76DD7u, 0x3FC90FDBu}},  // 2^26
    {0x3FC90FDBu, {0x403E1FBAu, 0x3F26C874u, 0x3F800000u, 0x3F807F4Cu}},  // pi/2
    {0x40490FDBu, {0x410D331Du, 0x3FD3643Au, 0xB3BBBD2Eu, 0x3FA19DC5u}},  // pi
    {0x40C90FDBu, {0x429BC2AFu, 0x4029B21Du, 0x343BBD2Eu, 0x3FB4DC0Bu}},  // 2 pi
    {0x41490FDBu, {0x45BD8AA8u, 0x4069B21Du, 0x34BBBD2Eu, 0x3FBEE5BEu}},  // 4 pi
    {0xC0490FDBu, {0x3DE8118Du, 0xFFC00000u, 0x33BBBD2Eu, 0xBFA19DC5u}},  // -pi
    {0x5A000000u, {0x7F800000u, 0x42540000u, 0xBF595336u, 0x3FC90FDBu}},  // 2^53
    {0x7E967699u, {0x7F800000u, 0x42FC776Fu, 0x3F7D39E2u, 0x3FC90FDBu}},  // 1e38
};

TEST(Transcendental, SpecialValues) {
    std::vector<float> inputs;
    for (const Special& c : kSpecials) inputs.push_back(floatOf(c.input));
    for (int fn = 0; fn < kFunctionCount; ++fn) {
        const std::vector<float> lanes = lanesInPlace(fn, inputs);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Special& c = kSpecials[i];
            const uint32_t want = c.result[fn];
            EXPECT_EQ(bitsOf(kScalar[fn](inputs[i])), want)
                << kNames[fn] << " of 0x" << std::hex << c.input;
            if (fn == kSin || fn == kAtan) {
                EXPECT_EQ(bitsOf(lanes[i]), want)
                    << kNames[fn] << " lanes of 0x" << std::hex << c.input;
            }
            if (kHaveReference) {
                EXPECT_EQ(reference(fn, inputs[i]), want)
                    << "table entry for " << kNames[fn] << " of 0x" << std::hex << c.input;
            }
        }
    }
}

// The inputs whose computed double lies closest to a float midpoint.
TEST(Transcendental, CloseCallsOfTheExhaustiveRun) {
    std::ifstream file(VIRADAZ_SOURCE_DIR "/tests/data/transcendental_cases.txt");
    ASSERT_TRUE(file) << "tests/data/transcendental_cases.txt is missing";
    std::vector<float> inputs[kFunctionCount];
    std::vector<uint32_t> wants[kFunctionCount];
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        uint32_t input = 0, want = 0;
        fields >> name >> std::hex >> input >> want;
        int fn = 0;
        while (fn < kFunctionCount && name != kNames[fn]) ++fn;
        ASSERT_TRUE(fn < kFunctionCount && fields) << "bad line: " << line;
        inputs[fn].push_back(floatOf(input));
        wants[fn].push_back(want);
    }
    for (int fn = 0; fn < kFunctionCount; ++fn) {
        EXPECT_GT(inputs[fn].size(), 0u) << kNames[fn];
        const std::vector<float> lanes = lanesInPlace(fn, inputs[fn]);
        for (size_t i = 0; i < inputs[fn].size(); ++i) {
            const float x = inputs[fn][i];
            EXPECT_EQ(bitsOf(kScalar[fn](x)), wants[fn][i])
                << kNames[fn] << " of 0x" << std::hex << bitsOf(x);
            if (fn == kSin || fn == kAtan) {
                EXPECT_EQ(bitsOf(lanes[i]), wants[fn][i])
                    << kNames[fn] << " lanes of 0x" << std::hex << bitsOf(x);
            }
            if (kHaveReference) {
                EXPECT_EQ(reference(fn, x), wants[fn][i])
                    << "file entry for " << kNames[fn] << " of 0x" << std::hex << bitsOf(x);
            }
        }
    }
}

// Random bit patterns, then arguments of the kind the engine passes: setParams
// exponents, reverb bases, oscillator and LFO phases times 2 pi, overdrive
// inputs. Deterministic on every platform (raw mt19937 words, float arithmetic).
std::vector<float> sample(int fn) {
    constexpr int kRandom = 1 << 20, kEngine = 1 << 18;
    std::mt19937 gen(0x7A11u + static_cast<uint32_t>(fn));
    std::vector<float> v;
    v.reserve(kRandom + kEngine);
    for (int i = 0; i < kRandom; ++i) v.push_back(floatOf(static_cast<uint32_t>(gen())));
    auto uniform = [&](float lo, float hi) {
        const float unit = static_cast<float>(gen() >> 8) * 0x1p-24f;
        return lo + (hi - lo) * unit;
    };
    for (int i = 0; i < kEngine; ++i) {
        const uint32_t phase = static_cast<uint32_t>(gen());
        switch (fn) {
            case kExp2:
                v.push_back(uniform(-24.0f, 24.0f));
                break;
            case kLog2:
                v.push_back(uniform(0.0f, 2.0f));
                break;
            case kSin:
                v.push_back(i % 2 ? phaseToFloat(phase) * kTwoPi
                                  : (phaseToFloat(phase) - 1.0f) * kTwoPi);
                break;
            default:
                v.push_back(uniform(-64.0f, 64.0f));
                break;
        }
    }
    return v;
}

// FNV-1a, 64 bits, over the result bits, low byte first.
uint64_t digest(const std::vector<uint32_t>& results) {
    uint64_t h = 14695981039346656037ull;
    for (uint32_t r : results) {
        for (int b = 0; b < 4; ++b) {
            h ^= (r >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

TEST(Transcendental, LargeSampleMatchesTheReference) {
    // The digests of the reference results of each sample.
    constexpr uint64_t kDigests[kFunctionCount] = {0xF908276AB1F058E8ull, 0x8BE0F4E3D649DAEEull,
                                                   0x9FC13290CD04A2E4ull, 0x67548150958CEC7Eull};
    for (int fn = 0; fn < kFunctionCount; ++fn) {
        const std::vector<float> in = sample(fn);
        std::vector<uint32_t> results(in.size());
        int reported = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            results[i] = bitsOf(kScalar[fn](in[i]));
            if (kHaveReference && results[i] != reference(fn, in[i]) && ++reported <= 10)
                ADD_FAILURE() << kNames[fn] << " of 0x" << std::hex << bitsOf(in[i]) << " gives 0x"
                              << results[i] << ", reference 0x" << reference(fn, in[i]);
        }
        EXPECT_EQ(digest(results), kDigests[fn])
            << kNames[fn] << " digest 0x" << std::hex << digest(results);
    }
}

TEST(Transcendental, FourLanesGiveTheScalarBits) {
    for (int fn : {kSin, kAtan}) {
        std::vector<float> in = sample(fn);
        // Special values among ordinary ones, at every lane position.
        for (size_t i = 0; i < std::size(kSpecials); ++i)
            in[i * 5 % 4096] = floatOf(kSpecials[i].input);
        const std::vector<float> inPlace = lanesInPlace(fn, in);
        std::vector<float> separate(in.size());
        for (size_t i = 0; i + 4 <= in.size(); i += 4) {
            if (fn == kSin) sinVector<4>(&in[i], &separate[i]);
            if (fn == kAtan) atanVector<4>(&in[i], &separate[i]);
        }
        int reported = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const uint32_t want = bitsOf(kScalar[fn](in[i]));
            if ((bitsOf(inPlace[i]) != want || bitsOf(separate[i]) != want) && ++reported <= 10)
                ADD_FAILURE() << kNames[fn] << " lanes of 0x" << std::hex << bitsOf(in[i]);
        }
    }
}

}  // namespace
