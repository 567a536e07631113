#include "ktz/levels.h"

#include <cmath>
#include <cstdio>

#include "authoring/inspect.h"
#include "engine/patch_layout.h"
#include "ktz/report.h"

namespace viradaz::ktz {

namespace {

constexpr uint64_t kStretchGap = kSampleRate / 10;

}  // namespace

void LevelMeter::add(const float* samples, uint32_t count, uint64_t at) {
    for (uint32_t i = 0; i < count; ++i) {
        const float l = std::fabs(samples[2 * i]), r = std::fabs(samples[2 * i + 1]);
        const float m = l > r ? l : r;
        if (m > peak) peak = m;
        if (!(m > limit)) continue;
        const uint64_t t = at + i;
        if ((clipped == 0 || t - lastClip > kStretchGap) && stretches.size() < kClipTimesShown)
            stretches.push_back(t);
        lastClip = t;
        ++clipped;
    }
}

std::string dbfsText(float peak) {
    if (!(peak > 0.0f)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}

std::string clipText(const LevelMeter& meter, const char* what) {
    if (meter.clipped == 0) return "";
    std::string text =
        ", " + plural(meter.clipped, "sample", "samples") + " " + what + " (first at ";
    for (size_t i = 0; i < meter.stretches.size(); ++i)
        text += (i ? ", " : "") + authoring::formatDuration(meter.stretches[i]);
    return text + ")";
}

}  // namespace viradaz::ktz
