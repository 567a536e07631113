// The sample being heard, from the audio stream's position.
//
// The stream reports the byte being heard, in bytes of 16-bit stereo frames,
// as a signed 32-bit value that wraps after 2^32 bytes; the player counts its
// samples modulo 2^32. The clock follows the byte position across its wraps
// and gives the sample index the player's play time needs.
#pragma once

#include <cstdint>

#include "audio/audio_stream.h"

namespace viradaz {

struct HeardClock {
    int32_t lastPosition = kInitialPosition;  // the stream position seen last, in bytes
    int64_t bytes = kInitialPosition;         // the same, unwrapped
};

// The index, modulo 2^32, of the sample being heard at stream position
// `position` (getPosition). Positions must be read at least once per 2^31
// bytes (3.4 hours), as they always are.
inline uint32_t heardSample(HeardClock& clock, int32_t position) {
    clock.bytes += static_cast<int32_t>(static_cast<uint32_t>(position) -
                                        static_cast<uint32_t>(clock.lastPosition));
    clock.lastPosition = position;
    return static_cast<uint32_t>(clock.bytes >> 2);  // 4 bytes a sample, rounded down
}

}  // namespace viradaz
