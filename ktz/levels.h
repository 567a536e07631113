// How loud a render is and where it clips: the peak of the floats and the
// samples the output cannot hold, counted as a sample (a left/right pair)
// where either side goes beyond what the output keeps (the 16-bit output
// clips at +-32600; 32-bit floats hold any value, but full scale is 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viradaz::ktz {

inline constexpr uint32_t kClipTimesShown = 3;  // the first stretches of clipping named

struct LevelMeter {
    float limit = 32600.5f / 32768.0f;  // magnitudes beyond this clip; 1.0 for float output
    float peak = 0.0f;                  // largest magnitude
    uint64_t clipped = 0;               // samples with a side beyond `limit`
    // Where the first stretches of clipping begin (samples of the output),
    // a stretch ending after a tenth of a second without clipping.
    std::vector<uint64_t> stretches;
    uint64_t lastClip = 0;

    // `count` interleaved stereo samples, the first at output sample `at`.
    void add(const float* samples, uint32_t count, uint64_t at);
};

// "+3.2 dBFS", "-0.4 dBFS", "-inf dBFS".
std::string dbfsText(float peak);
// ", 489 samples clipped (first at 0:03.214, 0:05.100)", or "" when none are.
std::string clipText(const LevelMeter& meter, const char* what = "clipped");

}  // namespace viradaz::ktz
