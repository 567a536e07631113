// Compressor: feed-forward stereo compressor and limiter with look-ahead.
// Seventeen instances (sixteen channel strips and the master), each owning
// its whole record, ring and window included.
#pragma once

#include <cstdint>

namespace viradaz {

inline constexpr int32_t kCompressorBlock = 256;                   // levels: one block
inline constexpr int32_t kCompressorRing = 5700;                   // look-ahead ring pairs
inline constexpr int32_t kCompressorWindow = 8192;                 // RMS window samples
inline constexpr float kCompressorPeakDecay = 0.9998f;             // peak follower decay per sample
inline constexpr float kCompressorRmsScale = 0.0110485434560398f;  // 2^-6.5 = 1 / sqrt(8192)

struct Compressor {
    int32_t modeBits;        // CompressorModeBits
    int32_t lastModeBits;    // modeBits as of the last reset
    float invThreshold;      // 1 / threshold level, 1/8..128
    float ratioFactor;       // ratio / 128, 0..1
    float outputScale;       // applied to the threshold-normalised delayed signal
    float attackCoef;        // smoothing while the gain falls, 2^-12..1
    float releaseCoef;       // smoothing while the gain rises, 2^-16..1
    int32_t lookaheadLast;   // highest ring slot in use (L), 0..5699; delay is L + 1 samples
    int32_t lookaheadIndex;  // ring slot for the next sample, 0..L
    float gainLeft;          // smoothed gain, left, 0..1
    float gainRight;         // smoothed gain, right, 0..1
    float peakLeft;          // peak follower, left or mid
    float peakRight;         // peak follower, right
    int32_t windowIndex;     // RMS window slot for the next sample, 0..8191
    float sumLeft;           // running sum of squares, left or mid, never below 0
    float sumRight;          // running sum of squares, right, never below 0
    float levels[kCompressorBlock * 2];        // detector output of the block (left, right)
    float lookaheadRing[kCompressorRing * 2];  // look-ahead delay (left, right)
    float window[kCompressorWindow * 2];       // squared samples of the last 8192 samples
};

// The bits of modeBits.
enum CompressorModeBits : int32_t {
    kCompressorRms = 1,          // the RMS detector, else the peak follower
    kCompressorIndependent = 2,  // one detector per side, else one on the mid signal (linked)
    kCompressorBypass = 4,       // the compressor leaves the buffer and itself alone
};

inline bool bypassed(const Compressor& c) {
    return (c.modeBits & kCompressorBypass) != 0;
}
inline bool rmsDetector(const Compressor& c) {
    return (c.modeBits & kCompressorRms) != 0;
}
inline bool independentSides(const Compressor& c) {
    return (c.modeBits & kCompressorIndependent) != 0;
}

void init(Compressor& c);
// params: mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, outputGain.
// A lookahead beyond the ring (above 129 ms) is cut to the ring's 5700 slots.
void setParams(Compressor& c, const float* params);
// Processes `count` (1..256) interleaved stereo pairs in place.
void render(Compressor& c, float* buffer, uint32_t count);

// The look-ahead ring's part of the gain stage over `count` (1..256) pairs of
// `in`, both sides: `delayed` gets what leaves the ring times outputScale,
// the ring the input times invThreshold, and lookaheadIndex moves on. The
// lane forms (effects/compressor_lanes.h) run it ahead of the rest of the
// gain stage.
void runLookahead(Compressor& c, const float* in, float* delayed, uint32_t count);

}  // namespace viradaz
