// AudioStream: streams rendered float samples through a looping 65536-byte
// ring of 16-bit stereo frames at 44100 Hz, filled by its own thread.
#pragma once

#include <cstdint>

namespace viradaz {

// Fills exactly `count` interleaved stereo samples at `buffer`.
using RenderCallback = void (*)(void* user, float* buffer, uint32_t count);

struct AudioStream;

// Starts the stream with `callback`; false when the device cannot be started.
bool start(AudioStream& stream, RenderCallback callback, void* user);
// Ends the fill thread and releases everything.
void close(AudioStream& stream);
// Index of the byte being heard within everything produced since start; negative until then.
int32_t getPosition(AudioStream& stream);
// Volume factor for the following fills (1.0 = full scale).
void setVolume(AudioStream& stream, float volume);
// Makes the fill thread fill at once.
void wake(AudioStream& stream);

}  // namespace viradaz
