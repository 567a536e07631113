// The sound card behind the ring device, through PortAudio.
//
// The stream's callback copies frames from the ring at its copy position and
// publishes when the first of them will be heard, as a time of the monotonic
// clock; the play position is read from that alone, so a position read never
// calls into the sound library and never waits on a sound server.
//
// A sound server can stop answering at any moment, in the middle of any call.
// So nothing here ever waits on the library without a limit:
// - the open runs on a thread of its own; when it has not finished within
//   the limit, it is given up, and should it finish later it closes again;
// - the release first detaches the ring (from then on the callback plays
//   zeros and touches nothing else), then closes the stream on a thread of
//   its own and waits for that at most as long as it is told to.
// The link's memory belongs to whichever of those threads ends last, so a
// thread stuck in the library for good holds nothing the caller still uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace viradaz {

struct RingDevice;
struct PortAudioOutput;  // the open stream and what its callback shares
struct PortAudioOpen;    // an open under way on a thread of its own

// Opens the output device named in `device.outputName` (the default one when
// it is empty) at 44100 Hz, 16-bit stereo, playing the ring of `device` from
// offset 0. Null on failure or when the open has not finished within
// `limit`, with a short reason in `reason`.
PortAudioOutput* openPortAudioOutput(RingDevice& device, std::chrono::milliseconds limit,
                                     char* reason, uint32_t reasonSize);

// The same in steps, for an open that nobody may wait for (a reopen while
// the fill thread goes on): begin starts the open on its own thread (null
// when no thread can be started); finished tells, without waiting, whether
// it is done; take then hands over the stream, not yet playing the ring (it
// plays zeros), or null with the reason; attach makes it play the ring from
// absolute frame `startFrame` on, which is also where its play position
// starts. An open given up with abandon closes what it opened by itself.
std::shared_ptr<PortAudioOpen> beginPortAudioOpen(RingDevice& device);

// A stream that renders in its callback instead of playing a ring (an
// instrument, heard a buffer after it renders): `render` fills `frames`
// interleaved 16-bit stereo frames at `out` on the stream's thread, told
// whether the device ran short since the last call. Opened in steps as
// above (attach makes it render; before, and once released, it plays zeros
// without calling `render`), with `latency` seconds of buffer asked for.
using PortAudioRender = void (*)(void* user, int16_t* out, unsigned long frames, bool underflow);
struct PortAudioRendering {
    const char* outputName = "";  // the device by name; "" for the default one
    double latency = 0.010;       // seconds
    PortAudioRender render = nullptr;
    void* user = nullptr;  // passed to render
};
std::shared_ptr<PortAudioOpen> beginPortAudioOpen(const PortAudioRendering& rendering);
// What an open stream reports: seconds from a callback to its first frame
// being heard, and the name of the device it plays on.
double portAudioLatency(const PortAudioOutput& output);
const char* portAudioDeviceName(const PortAudioOutput& output);
bool portAudioOpenFinished(PortAudioOpen& open);
PortAudioOutput* takePortAudioOpen(PortAudioOpen& open, char* reason, uint32_t reasonSize);
void abandonPortAudioOpen(PortAudioOpen& open);
void attachPortAudioOutput(PortAudioOutput& output, uint64_t startFrame);

// Detaches the ring and closes the stream; true when the close finished within
// `limit`. The link is gone either way: a close still under way goes on alone.
bool releasePortAudioOutput(PortAudioOutput* output, std::chrono::milliseconds limit);

// Absolute index of the frame being heard now; 0 before the first callback.
// Never decreases. Called under the stream's lock only.
uint64_t portAudioHeardFrame(PortAudioOutput& output);

// Absolute index of the frame after the last one the callback may have
// taken from the ring: the end of its last buffer plus one buffer more, which
// a callback may be copying right now. False (and nothing known) before the
// first callback has copied from the ring: its buffer size is not known yet.
bool portAudioTakenFrame(PortAudioOutput& output, uint64_t& frame);

// True once the stream has stopped for good (its sound server went away).
bool portAudioEnded(const PortAudioOutput& output);

}  // namespace viradaz
