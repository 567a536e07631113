// Checks exp2Float, log2Float, sinFloat and atanFloat against the C library's
// double functions, rounded once to float, for every one of the 2^32 float
// inputs, on all cores, and the lane forms of sin and atan (sinVector and
// atanVector four and eight wide, the eight-wide ones with AVX2 where the
// processor has it) against the scalar forms, with the share of the inputs
// that the lane forms leave to the scalar form; and the sine oscillator's
// lanes (sinSecondTurnCommon) over every float of their range, [2 pi, 4 pi). Prints each mismatch
// (up to a limit) and a summary line per function; exits 1 if any function has a mismatch or if the
// computed double strays from the reference double by the hard-case gate
// or more.
//
//   check_transcendental [-j THREADS] [--write-hard-cases FILE] [--write-test-cases FILE]
//                        [FUNCTION...]
//
// FUNCTION is exp2, log2, sin or atan (all four by default).
// --write-hard-cases writes units/transcendental_hard_cases.inc anew from this
// run: the inputs whose result without the table differs from the reference.
// It needs all four functions.
// --write-test-cases writes tests/data/transcendental_cases.txt anew: every
// input whose computed double lies within the gate of a float midpoint, the
// inputs where the rounding is closest to going the other way, with the
// reference result, for the test suite to pin.
//
// The reference is this machine's C library, so the check is meaningful on the
// platform the results are defined by (x86-64 Linux).
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "units/kernels.h"
#include "units/transcendental.h"
#include "units/transcendental_lanes.h"

using namespace viradaz;
namespace td = viradaz::transcendental_detail;

namespace {

// The reference calls go through pointers the optimiser cannot see through,
// so that no compiler narrows them into the float functions.
double (*volatile gExp2)(double) = std::exp2;
double (*volatile gLog2)(double) = std::log2;
double (*volatile gSin)(double) = std::sin;
double (*volatile gAtan)(double) = std::atan;

struct Function {
    const char* name;
    double (*reference)(double);
    float (*eval)(float, double&);
    float (*full)(float);
    bool odd;  // evaluated on |x|, the sign of x applied after
    // The W-lane forms in generic vectors, four and eight wide, where there are.
    void (*wide4)(const float*, float*) = nullptr;
    void (*wide8)(const float*, float*) = nullptr;
    // The eight-wide form without its redo: the lanes it leaves to the scalar
    // form, counted for |x| in [2^-12, commonEnd), its common path.
    uint32_t (*common8)(const float*, float*) = nullptr;
    uint32_t commonEnd = 0;
};

void sinWide4(const float* in, float* out) {
    sinVector<4>(in, out);
}
void atanWide4(const float* in, float* out) {
    atanVector<4>(in, out);
}
VIRADAZ_WIDE8_TARGET void sinWide8(const float* in, float* out) {
    sinVector<8>(in, out);
}
VIRADAZ_WIDE8_TARGET void atanWide8(const float* in, float* out) {
    atanVector<8>(in, out);
}
VIRADAZ_WIDE8_TARGET uint32_t sinCommon8(const float* in, float* out) {
    return sinVectorCommon<8>(in, out);
}
VIRADAZ_WIDE8_TARGET uint32_t atanCommon8(const float* in, float* out) {
    return atanVectorCommon<8>(in, out);
}
uint32_t sinCommon8Generic(const float* in, float* out) {
    return sinVectorCommon<8>(in, out);
}
uint32_t atanCommon8Generic(const float* in, float* out) {
    return atanVectorCommon<8>(in, out);
}
VIRADAZ_WIDE8_TARGET uint32_t sinTurn8(const float* in, float* out) {
    return sinSecondTurnCommon<8>(in, out);
}
uint32_t sinTurn8Generic(const float* in, float* out) {
    return sinSecondTurnCommon<8>(in, out);
}
uint32_t sinTurn4(const float* in, float* out) {
    return sinSecondTurnCommon<4>(in, out);
}

// Without AVX2 the eight-wide forms run as the compiler lowers them for SSE2.
void sinWide8Generic(const float* in, float* out) {
    sinVector<8>(in, out);
}
void atanWide8Generic(const float* in, float* out) {
    atanVector<8>(in, out);
}

float exp2Eval(float x, double& y) {
    return td::exp2Eval(x, y);
}
float log2Eval(float x, double& y) {
    return td::log2Eval(x, y);
}
float sinEval(float x, double& y) {
    return td::sinEval(x, y);
}
float atanEval(float x, double& y) {
    return td::atanEval(x, y);
}
float exp2Full(float x) {
    return exp2Float(x);
}
float log2Full(float x) {
    return log2Float(x);
}
float sinFull(float x) {
    return sinFloat(x);
}
float atanFull(float x) {
    return atanFloat(x);
}

struct Tally {
    uint64_t mismatches = 0;      // of the function as shipped
    uint64_t laneMismatches = 0;  // of the lane forms against the scalar form
    uint64_t laneRedo = 0;        // lanes the eight-wide form leaves to the scalar form...
    uint64_t laneCommon = 0;      // ...of these inputs on its common path
    uint64_t nearMidpoint = 0;    // inputs whose result consults the table
    uint64_t outsideGate = 0;     // raw mismatches the gate would not catch
    uint64_t maxUlps = 0;         // largest |y - reference| in units of the last bit
    uint32_t maxUlpsInput = 0;
    std::vector<std::pair<uint32_t, uint32_t>> rawMismatches;  // input, reference bits
    std::vector<std::pair<uint32_t, uint32_t>> closeCalls;     // within the gate of a midpoint
    std::vector<uint32_t> shown;
};

uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}

uint64_t ulpDistance(double a, double b) {
    // Distance on the ordered integer line of doubles.
    auto key = [](double v) {
        const int64_t i = std::bit_cast<int64_t>(v);
        return i < 0 ? INT64_MIN - i : i;
    };
    const int64_t ka = key(a), kb = key(b);
    return ka > kb ? uint64_t(ka) - uint64_t(kb) : uint64_t(kb) - uint64_t(ka);
}

// True when the double y (of either sign) lies within the gate of a float
// midpoint, on the grid of normal floats or, below it, of subnormal ones.
bool closeToMidpoint(double y) {
    const double a = std::fabs(y);
    if (!std::isfinite(a) || a == 0.0) return false;
    if (a >= 0x1p-126) return td::nearMidpoint(a);
    const double t = a * 0x1p149;  // in units of the smallest subnormal, exact
    const double mid = static_cast<double>(static_cast<int64_t>(t)) + 0.5;
    return ulpDistance(t, mid) <= td::kGate;
}

void checkRange(const Function& fn, uint64_t begin, uint64_t end, Tally& t) {
    for (uint64_t i = begin; i < end; ++i) {
        const uint32_t u = static_cast<uint32_t>(i);
        const float x = std::bit_cast<float>(u);
        const double ref = fn.reference(static_cast<double>(x));
        const uint32_t want = bitsOf(static_cast<float>(ref));
        double y;
        const uint32_t raw = bitsOf(fn.eval(x, y));
        const bool consults = std::strcmp(fn.name, "exp2") == 0
                                  ? (y < 0x1p-126 || td::nearMidpoint(y))
                                  : td::nearMidpoint(y);
        if (consults) ++t.nearMidpoint;
        if (closeToMidpoint(y)) t.closeCalls.emplace_back(u, want);
        if (raw != want) {
            t.rawMismatches.emplace_back(u, want);
            if (!consults) ++t.outsideGate;
        }
        // y is 1.0 where a special path gave the result without a double;
        // for sin and atan it lacks the sign of x.
        if (std::isfinite(ref) && std::isfinite(y) && (y != 1.0 || ref == 1.0)) {
            const uint64_t d = ulpDistance(y, fn.odd && std::signbit(x) ? -ref : ref);
            if (d > t.maxUlps || (d == t.maxUlps && d != 0 && u < t.maxUlpsInput)) {
                t.maxUlps = d;
                t.maxUlpsInput = u;
            }
        }
        const uint32_t got = bitsOf(fn.full(x));
        if (got != want) {
            ++t.mismatches;
            if (t.shown.size() < 20) t.shown.push_back(u);
        }
    }
    if (fn.common8) {
        for (uint64_t i = begin; i < end; i += 8) {
            float in[8], out[8];
            for (int l = 0; l < 8; ++l) in[l] = std::bit_cast<float>(static_cast<uint32_t>(i + l));
            const uint32_t redo = fn.common8(in, out);
            for (int l = 0; l < 8; ++l) {
                const uint32_t a = static_cast<uint32_t>(i + l) & td::kAbsMask;
                if (a < td::kTwoPowMinus12 || a >= fn.commonEnd) continue;
                ++t.laneCommon;
                if (redo & (1u << l)) ++t.laneRedo;
            }
        }
    }
    const std::pair<void (*)(const float*, float*), int> forms[] = {{fn.wide4, 4}, {fn.wide8, 8}};
    for (const auto& [form, width] : forms) {
        if (!form) continue;
        for (uint64_t i = begin; i < end; i += static_cast<uint64_t>(width)) {
            // In place, the harder case: the input must outlive the result.
            float in[8] = {}, out[8];
            for (int l = 0; l < width; ++l)
                in[l] = std::bit_cast<float>(static_cast<uint32_t>(i + l));
            std::memcpy(out, in, sizeof out);
            form(out, out);
            for (int l = 0; l < width; ++l)
                if (bitsOf(out[l]) != bitsOf(fn.full(in[l]))) {
                    ++t.laneMismatches;
                    if (t.shown.size() < 20) t.shown.push_back(static_cast<uint32_t>(i + l));
                }
        }
    }
}

// The four-lane result for x (in lane 2 of 4, beside three other inputs),
// or the scalar one where there is no four-lane form.
float lanesOf(const Function& fn, float x) {
    if (!fn.wide4) return fn.full(x);
    const float in[4] = {0.5f, -3.0f, x, 1e30f};
    float out[4];
    fn.wide4(in, out);
    return out[2];
}

Tally runFunction(const Function& fn, unsigned threads) {
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    constexpr uint64_t kTotal = uint64_t{1} << 32;
    std::atomic<uint64_t> next{0};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            for (;;) {
                const uint64_t begin = next.fetch_add(kChunk);
                if (begin >= kTotal) break;
                checkRange(fn, begin, begin + kChunk, tallies[k]);
            }
        });
    }
    for (auto& th : pool) th.join();
    Tally all;
    for (Tally& t : tallies) {
        all.mismatches += t.mismatches;
        all.laneMismatches += t.laneMismatches;
        all.laneRedo += t.laneRedo;
        all.laneCommon += t.laneCommon;
        all.nearMidpoint += t.nearMidpoint;
        all.outsideGate += t.outsideGate;
        if (t.maxUlps > all.maxUlps ||
            (t.maxUlps == all.maxUlps && t.maxUlpsInput < all.maxUlpsInput)) {
            all.maxUlps = t.maxUlps;
            all.maxUlpsInput = t.maxUlpsInput;
        }
        all.rawMismatches.insert(all.rawMismatches.end(), t.rawMismatches.begin(),
                                 t.rawMismatches.end());
        all.closeCalls.insert(all.closeCalls.end(), t.closeCalls.begin(), t.closeCalls.end());
        all.shown.insert(all.shown.end(), t.shown.begin(), t.shown.end());
    }
    std::sort(all.rawMismatches.begin(), all.rawMismatches.end());
    std::sort(all.closeCalls.begin(), all.closeCalls.end());
    std::sort(all.shown.begin(), all.shown.end());
    return all;
}

// `path` opened for writing, or null with the reason on standard error.
FILE* openForWriting(const char* path) {
    FILE* f = std::fopen(path, "w");
    if (!f) std::fprintf(stderr, "check_transcendental: cannot write %s\n", path);
    return f;
}

bool writeHardCases(const char* path, const std::vector<Function>& fns,
                    const std::vector<Tally>& tallies) {
    FILE* f = openForWriting(path);
    if (!f) return false;
    std::fprintf(f,
                 "// Generated by check_transcendental --write-hard-cases; do not edit by hand.\n"
                 "// Per function, the inputs whose reference result differs from the one\n"
                 "// computed without this table, sorted by bit pattern, and the reference\n"
                 "// result. Each table ends with the NaN pattern 0xFFFFFFFF, which never\n"
                 "// reaches a lookup.\n");
    const char* names[] = {"kExp2HardCases", "kLog2HardCases", "kSinHardCases", "kAtanHardCases"};
    for (size_t n = 0; n < fns.size(); ++n) {
        std::fprintf(f, "constexpr HardCase %s[] = {\n", names[n]);
        for (const auto& [in, out] : tallies[n].rawMismatches)
            std::fprintf(f, "    {0x%08Xu, 0x%08Xu},\n", in, out);
        std::fprintf(f, "    {0xFFFFFFFFu, 0xFFFFFFFFu},\n};\n");
    }
    return std::fclose(f) == 0;
}

bool writeTestCases(const char* path, const std::vector<Function>& fns,
                    const std::vector<Tally>& tallies) {
    FILE* f = openForWriting(path);
    if (!f) return false;
    std::fprintf(f,
                 "# Generated by check_transcendental --write-test-cases; do not edit by hand.\n"
                 "# Every input whose computed double lies within %u units of its last bit of\n"
                 "# the midpoint between two floats, with the reference result:\n"
                 "# function, input bits, result bits.\n",
                 td::kGate);
    for (size_t n = 0; n < fns.size(); ++n)
        for (const auto& [in, out] : tallies[n].closeCalls)
            std::fprintf(f, "%s 0x%08X 0x%08X\n", fns[n].name, in, out);
    return std::fclose(f) == 0;
}

// The sine oscillator's lanes, defined for [2 pi, 4 pi): every float there
// against the scalar form. True when they all agree.
bool checkSineTurnLanes() {
    const uint32_t first = bitsOf(6.2831855f), last = bitsOf(12.566371f);
    uint64_t mismatches = 0, redo = 0, inputs = 0;
    for (uint32_t u = first; u < last; u += 8) {
        float in[8], out[8], out4[8];
        for (uint32_t l = 0; l < 8; ++l) in[l] = std::bit_cast<float>(std::min(u + l, last - 1));
        const uint32_t r8 = (wide8Available() ? sinTurn8 : sinTurn8Generic)(in, out);
        redo += static_cast<uint64_t>(std::popcount(r8));
        td::redoLanes(r8, in, out, 8, sinFloat);
        for (int h = 0; h < 8; h += 4) {
            td::redoLanes(sinTurn4(in + h, out4 + h), in + h, out4 + h, 4, sinFloat);
        }
        for (int l = 0; l < 8; ++l) {
            const uint32_t want = bitsOf(sinFloat(in[l]));
            if (bitsOf(out[l]) != want || bitsOf(out4[l]) != want) {
                if (mismatches++ < 20)
                    std::printf("sin [2 pi, 4 pi) lanes mismatch: input 0x%08X\n", bitsOf(in[l]));
            }
        }
        inputs += 8;
    }
    std::printf(
        "sin   [2 pi, 4 pi) lanes: %llu mismatches over its %llu floats, %.3f%% redone "
        "by the scalar form\n",
        static_cast<unsigned long long>(mismatches), static_cast<unsigned long long>(last - first),
        100.0 * static_cast<double>(redo) / static_cast<double>(inputs));
    return mismatches == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Function> all = {
        {"exp2", gExp2, exp2Eval, exp2Full, false},
        {"log2", gLog2, log2Eval, log2Full, false},
        {"sin", gSin, sinEval, sinFull, true, sinWide4,
         wide8Available() ? sinWide8 : sinWide8Generic,
         wide8Available() ? sinCommon8 : sinCommon8Generic, td::kTwoPow10},
        {"atan", gAtan, atanEval, atanFull, true, atanWide4,
         wide8Available() ? atanWide8 : atanWide8Generic,
         wide8Available() ? atanCommon8 : atanCommon8Generic, td::kTwoPow26},
    };
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const char* hardCasePath = nullptr;
    const char* testCasePath = nullptr;
    std::vector<Function> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--write-hard-cases" && i + 1 < argc) {
            hardCasePath = argv[++i];
        } else if (arg == "--write-test-cases" && i + 1 < argc) {
            testCasePath = argv[++i];
        } else {
            auto it = std::find_if(all.begin(), all.end(),
                                   [&](const Function& f) { return arg == f.name; });
            if (it == all.end()) {
                std::fprintf(stderr,
                             "usage: check_transcendental [-j THREADS] [--write-hard-cases FILE] "
                             "[--write-test-cases FILE] [exp2|log2|sin|atan]...\n");
                return 2;
            }
            chosen.push_back(*it);
        }
    }
    if (chosen.empty()) chosen = all;
    if ((hardCasePath || testCasePath) && chosen.size() != all.size()) {
        std::fprintf(stderr, "check_transcendental: writing the cases needs all four functions\n");
        return 2;
    }
    bool clean = true;
    std::vector<Tally> tallies;
    const auto start = std::chrono::steady_clock::now();
    for (const Function& fn : chosen) {
        const auto t0 = std::chrono::steady_clock::now();
        Tally t = runFunction(fn, threads);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (uint32_t u : t.shown) {
            const float x = std::bit_cast<float>(u);
            std::printf(
                "%s mismatch: input 0x%08X (%.9g) gives 0x%08X, reference 0x%08X, four-lane form "
                "0x%08X\n",
                fn.name, u, double(x), bitsOf(fn.full(x)),
                bitsOf(static_cast<float>(fn.reference(double(x)))), bitsOf(lanesOf(fn, x)));
        }
        std::printf(
            "%-4s  %llu mismatches, %llu in the lane forms (which leave %.3f%% of their common "
            "path "
            "to the scalar form); %zu hard cases, %llu inputs near a "
            "midpoint, %llu outside "
            "the gate; largest distance from the reference double %llu units (input 0x%08X, gate "
            "%u); %.1f s\n",
            fn.name, static_cast<unsigned long long>(t.mismatches),
            static_cast<unsigned long long>(t.laneMismatches),
            t.laneCommon
                ? 100.0 * static_cast<double>(t.laneRedo) / static_cast<double>(t.laneCommon)
                : 0.0,
            t.rawMismatches.size(), static_cast<unsigned long long>(t.nearMidpoint),
            static_cast<unsigned long long>(t.outsideGate),
            static_cast<unsigned long long>(t.maxUlps), t.maxUlpsInput, td::kGate, secs);
        std::fflush(stdout);
        if (t.mismatches != 0 || t.laneMismatches != 0 || t.outsideGate != 0 ||
            t.maxUlps >= td::kGate)
            clean = false;
        tallies.push_back(std::move(t));
    }
    if (std::find_if(chosen.begin(), chosen.end(),
                     [](const Function& f) { return std::strcmp(f.name, "sin") == 0; }) !=
            chosen.end() &&
        !checkSineTurnLanes())
        clean = false;
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu function(s) over all 2^32 inputs on %u threads in %.1f s\n",
                clean ? "clean" : "NOT CLEAN", chosen.size(), threads, total);
    if (hardCasePath && !writeHardCases(hardCasePath, chosen, tallies)) return 2;
    if (testCasePath && !writeTestCases(testCasePath, chosen, tallies)) return 2;
    return clean ? 0 : 1;
}
