// Placeholder until the audio output lands.
#include "audio/audio_stream.h"

namespace viradaz {

struct AudioStream {};

bool start(AudioStream&, RenderCallback, void*) { return false; }
void close(AudioStream&) {}
int32_t getPosition(AudioStream&) { return -65536; }
void setVolume(AudioStream&, float) {}
void wake(AudioStream&) {}

}  // namespace viradaz
