#include "effects/compressor.h"

#include <cmath>

#include "units/dsp.h"

namespace viradaz {

namespace {

constexpr float kPeakDecay = kCompressorPeakDecay;
constexpr float kRmsScale = kCompressorRmsScale;
constexpr float kMsToSamples = 44.1f;  // look-ahead milliseconds to samples
constexpr int32_t kLookaheadMax = kCompressorRing - 1;
constexpr uint32_t kBlock = kCompressorBlock;
constexpr uint32_t kWindowMask = kCompressorWindow - 1;

// A running sum of squares that rounding has taken below zero (or that an
// infinite input has made NaN) restarts from zero: the true sum of the
// window is never negative, so zero is the nearer value, and the level
// derived from it stays finite.
inline float keepSumValid(float sum) {
    return sum >= 0.0f ? sum : 0.0f;
}

inline float rmsLevel(float sum, float invThreshold) {
    // This is the root of the mean over 8192 squares: a steady 0.5 sums to 2048, whose root 45.25
    // scales back to 0.5.
    return (std::sqrt(sum) * kRmsScale) * invThreshold;
}

void detectPeakLinked(Compressor& c, const float* x, uint32_t count) {
    const float invT = c.invThreshold;
    float peak = c.peakLeft;
    for (uint32_t i = 0; i < count; ++i) {
        const float m = std::fabs((x[2 * i] + x[2 * i + 1]) * 0.5f);
        const float d = peak * kPeakDecay;
        // The follower jumps to a louder sample at once and otherwise decays, halving in about
        // 3465 samples.
        peak = m > d ? m : d;
        const float level = peak * invT;
        c.levels[2 * i] = level;
        c.levels[2 * i + 1] = level;
    }
    c.peakLeft = peak;
}

void detectPeakIndependent(Compressor& c, const float* x, uint32_t count) {
    const float invT = c.invThreshold;
    float peakL = c.peakLeft;
    float peakR = c.peakRight;
    for (uint32_t i = 0; i < count; ++i) {
        const float l = std::fabs(x[2 * i]);
        const float r = std::fabs(x[2 * i + 1]);
        const float dl = peakL * kPeakDecay;
        peakL = l > dl ? l : dl;
        const float dr = peakR * kPeakDecay;
        peakR = r > dr ? r : dr;
        c.levels[2 * i] = peakL * invT;
        c.levels[2 * i + 1] = peakR * invT;
    }
    c.peakLeft = peakL;
    c.peakRight = peakR;
}

void detectRmsLinked(Compressor& c, const float* x, uint32_t count) {
    const float invT = c.invThreshold;
    float sum = c.sumLeft;
    uint32_t wi = static_cast<uint32_t>(c.windowIndex) & kWindowMask;
    for (uint32_t i = 0; i < count; ++i) {
        const float m = (x[2 * i] + x[2 * i + 1]) * 0.5f;
        const float sq = m * m;
        // Slot wi holds the square from 8192 samples ago, which has to leave the sum before it is
        // overwritten.
        sum = keepSumValid((sum - c.window[wi]) + sq);
        c.window[wi] = sq;
        const float level = rmsLevel(sum, invT);
        c.levels[2 * i] = level;
        c.levels[2 * i + 1] = level;
        wi = (wi + 1u) & kWindowMask;
    }
    c.sumLeft = sum;
    c.windowIndex = static_cast<int32_t>(wi);
}

void detectRmsIndependent(Compressor& c, const float* x, uint32_t count) {
    const float invT = c.invThreshold;
    float sumL = c.sumLeft;
    float sumR = c.sumRight;
    uint32_t wi = static_cast<uint32_t>(c.windowIndex) & kWindowMask;
    for (uint32_t i = 0; i < count; ++i) {
        const float l = x[2 * i];
        const float r = x[2 * i + 1];
        const float sql = l * l;
        const float sqr = r * r;
        sumL = keepSumValid((sumL - c.window[2 * wi]) + sql);
        sumR = keepSumValid((sumR - c.window[2 * wi + 1]) + sqr);
        c.window[2 * wi] = sql;
        c.window[2 * wi + 1] = sqr;
        c.levels[2 * i] = rmsLevel(sumL, invT);
        c.levels[2 * i + 1] = rmsLevel(sumR, invT);
        wi = (wi + 1u) & kWindowMask;
    }
    c.sumLeft = sumL;
    c.sumRight = sumR;
    c.windowIndex = static_cast<int32_t>(wi);
}

// Look-ahead delay and smoothed gain for one channel (0 left, 1 right);
// returns the ring slot after the block.
int32_t gainStage(Compressor& c, float* x, uint32_t count, int32_t channel, float& gain) {
    const float invT = c.invThreshold;
    const float outScale = c.outputScale;
    const float ratio = c.ratioFactor;
    const float attack = c.attackCoef;
    const float release = c.releaseCoef;
    const int32_t last = c.lookaheadLast;
    int32_t index = c.lookaheadIndex;
    float g = gain;
    for (uint32_t i = 0; i < count; ++i) {
        float& slot = c.lookaheadRing[2 * index + channel];
        const float in = x[2 * i + channel];
        // The slot is read before it is refilled, so a sample comes back after lookaheadLast + 1
        // steps, at least one.
        const float y = slot * outScale;
        slot = in * invT;
        index = index + 1;
        // A shortened look-ahead can leave the index above last; testing with > rather than for
        // equality still wraps it at the next step.
        if (index > last) index = 0;
        const float v = c.levels[2 * i + channel];
        // Above 1.0 the steady output level is v / (1 + (v - 1) * ratio): v = 4 gives 1.6 at ratio
        // 0.5, and 1.0 at ratio 1, which is limiting.
        const float t = v < 1.0f ? 1.0f : 1.0f / (1.0f + (v - 1.0f) * ratio);
        const float k = t < g ? attack : release;
        g = g + k * (t - g);
        x[2 * i + channel] = y * g;
    }
    gain = g;
    return index;
}

void renderBlock(Compressor& c, float* buffer, uint32_t count) {
    if (independentSides(c)) {
        if (rmsDetector(c)) {
            detectRmsIndependent(c, buffer, count);
        } else {
            detectPeakIndependent(c, buffer, count);
        }
    } else if (rmsDetector(c)) {
        detectRmsLinked(c, buffer, count);
    } else {
        detectPeakLinked(c, buffer, count);
    }
    gainStage(c, buffer, count, 0, c.gainLeft);
    c.lookaheadIndex = gainStage(c, buffer, count, 1, c.gainRight);
}

}  // namespace

void init(Compressor&) {}

void setParams(Compressor& c, const float* params) {
    const uint32_t mode = static_cast<uint32_t>(toInt32(params[0]));
    const uint32_t stereo = static_cast<uint32_t>(toInt32(params[1]));
    // Mode 0 wraps to all ones and gives 5, which sets the bypass bit; mode 1 gives 0 for peak and
    // mode 2 gives 1 for RMS. A stereo value of 1 sets the independent bit.
    c.modeBits = static_cast<int32_t>(((mode - 1u) & 5u) + 2u * stereo);

    if (c.modeBits != c.lastModeBits) {
        c.lastModeBits = c.modeBits;
        c.peakLeft = 0.0f;
        c.peakRight = 0.0f;
        c.sumLeft = 0.0f;
        c.sumRight = 0.0f;
        // Linked RMS stores single squares and independent RMS stores pairs, so a switch would
        // misread old contents. Window and sums are cleared together because each sum must match
        // the squares later subtracted from it.
        for (float& w : c.window) w = 0.0f;
        c.gainLeft = 1.0f;
        c.gainRight = 1.0f;
    }

    // The ring holds kCompressorRing slots; longer look-aheads (a master
    // byte above 129) are cut to the ring, negative ones to a single slot.
    int32_t last = toInt32(params[3] * kMsToSamples);
    if (last < 0) last = 0;
    if (last > kLookaheadMax) last = kLookaheadMax;
    c.lookaheadLast = last;

    const float threshold = 8.0f * calcFreq(params[4] * kInv128);
    c.invThreshold = 1.0f / threshold;
    // With params[2] at 0 the threshold is multiplied back in, so quiet signals keep their level;
    // otherwise a signal at the threshold comes out at 1.0, before output gain.
    const float base = toInt32(params[2]) == 0 ? threshold : 1.0f;
    c.outputScale = base * pow2((params[8] - kCentre) * 0.0625f);
    c.ratioFactor = params[5] * kInv128;
    // A parameter of 0 gives 1, which reaches the target in one sample; 128 gives 2^-12, a far
    // slower approach.
    c.attackCoef = pow2((-12.0f * params[6]) * kInv128);
    c.releaseCoef = pow2((-16.0f * params[7]) * kInv128);
}

void render(Compressor& c, float* buffer, uint32_t count) {
    if (bypassed(c)) return;
    // The levels array holds one block; longer calls run in block-sized
    // pieces, which gives the same result as one pass.
    while (count > 0) {
        const uint32_t n = count < kBlock ? count : kBlock;
        renderBlock(c, buffer, n);
        buffer += 2 * n;
        count -= n;
    }
}

// Between two wraps of the ring index the slots are distinct, so each
// stretch is a plain element-wise loop.
void runLookahead(Compressor& c, const float* in, float* delayed, uint32_t count) {
    const float invT = c.invThreshold;
    const float outScale = c.outputScale;
    const int32_t last = c.lookaheadLast;
    int32_t index = c.lookaheadIndex;
    uint32_t i = 0;
    while (i < count) {
        uint32_t run = index <= last ? static_cast<uint32_t>(last + 1 - index) : 1u;
        if (run > count - i) run = count - i;
        float* ring = c.lookaheadRing + 2 * index;
        const float* x = in + 2 * i;
        float* y = delayed + 2 * i;
        for (uint32_t k = 0; k < 2 * run; ++k) {
            y[k] = ring[k] * outScale;
            ring[k] = x[k] * invT;
        }
        i += run;
        index += static_cast<int32_t>(run);
        if (index > last) index = 0;
    }
    c.lookaheadIndex = index;
}

}  // namespace viradaz
