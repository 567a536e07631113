// Compressor: feed-forward stereo compressor and limiter with look-ahead.
// Seventeen instances (sixteen channel strips and the master), each owning
// its whole record, ring and window included.
#pragma once

#include <cstdint>

namespace viradaz {

inline constexpr int32_t kCompressorBlock = 256;     // levels: one block
inline constexpr int32_t kCompressorRing = 5700;     // look-ahead ring pairs
inline constexpr int32_t kCompressorWindow = 8192;   // RMS window samples

struct Compressor {
    int32_t modeBits;      // bit 0 RMS (else peak); bit 1 independent (else linked); bit 2 bypass
    int32_t lastModeBits;  // modeBits as of the last reset
    float invThreshold;    // 1 / threshold level
    float ratioFactor;     // 0..1
    float outputScale;     // applied to the threshold-normalised delayed signal
    float attackCoef;      // smoothing while the gain falls
    float releaseCoef;     // smoothing while the gain rises
    int32_t lookaheadLast; // highest ring slot in use (L); delay is L + 1 samples
    int32_t lookaheadIndex;  // ring slot for the next sample, 0..L
    float gainLeft;        // smoothed gain, left
    float gainRight;       // smoothed gain, right
    float peakLeft;        // peak follower, left or mid
    float peakRight;       // peak follower, right
    int32_t windowIndex;   // RMS window slot for the next sample, 0..8191
    float sumLeft;         // running sum of squares, left or mid
    float sumRight;        // running sum of squares, right
    float levels[kCompressorBlock * 2];        // detector output of the block (left, right)
    float lookaheadRing[kCompressorRing * 2];  // look-ahead delay (left, right)
    float window[kCompressorWindow * 2];       // squared samples of the last 8192 samples
};

void init(Compressor& c);
// params: mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, outputGain.
void setParams(Compressor& c, const float* params);
// Processes `count` (1..256) interleaved stereo pairs in place.
void render(Compressor& c, float* buffer, uint32_t count);

}  // namespace viradaz
