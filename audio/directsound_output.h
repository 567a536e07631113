// The sound card behind the ring device on Windows: DirectSound.
//
// Here the ring is DirectSound's own: a looping secondary buffer of 65536
// bytes, 16-bit stereo at 44100 Hz, created with DSBCAPS_GETCURRENTPOSITION2
// (the exact play position) and DSBCAPS_GLOBALFOCUS (audible while another
// window has the focus). Its play position is read with GetCurrentPosition,
// writes go through its Lock and Unlock, and a lost buffer is restored. The
// write cursor GetCurrentPosition gives beside it is where the device has
// taken the frames to: those between the two cursors are on their way out
// and may no longer be rewritten.
//
// The devices are those DirectSoundEnumerate lists, by their descriptions;
// the first of them, "Primary Sound Driver", is the system's default.
//
// The open runs on a thread of its own and is waited for at most as long as
// it is told to: an open that has not finished by then is given up (should
// it finish later it releases what it made), or left to go on, to be taken
// once it has finished: the caller goes on with the clock meanwhile, and the
// device then plays the ring's contents from where the clock stands. The
// release runs on a thread of its own the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

struct IDirectSound;
struct _GUID;

namespace viradaz {

struct RingDevice;
struct DirectSoundOutput;  // the DirectSound object and its two buffers
struct DirectSoundOpen;    // an open under way that nobody waits for

// Makes the DirectSound object for `device` (null: the default device). The
// system's is DirectSoundCreate; tests pass one of their own. Returns a COM
// result code.
using DirectSoundFactory = long (*)(const _GUID* device, IDirectSound** directSound);

// The HRESULT a lost buffer reports (DSERR_BUFFERLOST).
inline constexpr long kBufferLostResult = static_cast<long>(0x88780096u);

// Opens the output device described as `name` (empty: the default one)
// through `create` (null: the system's) with `window` for the cooperative
// level (null: the console's window, else the desktop's), clears the ring and
// plays it looping from offset 0. Null on failure or when the open has not
// finished within `limit`, with a short reason in `reason`; with `late`
// given, an open not finished in time goes on as *late.
DirectSoundOutput* openDirectSoundOutput(DirectSoundFactory create, const char* name, void* window,
                                         std::chrono::milliseconds limit, char* reason,
                                         uint32_t reasonSize,
                                         std::shared_ptr<DirectSoundOpen>* late = nullptr);
// An open that nobody waits for, to be taken once it has finished (a reopen);
// null when no thread can be started for it.
std::shared_ptr<DirectSoundOpen> beginDirectSoundOpen(DirectSoundFactory create, const char* name,
                                                      void* window);
// Whether a late open has finished (it may have failed).
bool directSoundOpenFinished(DirectSoundOpen& open);
// The device of a finished late open, playing the 65536 bytes at `ring`
// looping from `position`; null when the open or the start failed (what it
// made is released) or it has not finished.
DirectSoundOutput* takeDirectSoundOpen(DirectSoundOpen& open, const uint8_t* ring,
                                       uint32_t position);
// Gives a late open up: what it made is released, now or when it finishes.
void abandonDirectSoundOpen(DirectSoundOpen& open);

// Releases the secondary buffer, the primary buffer and the DirectSound
// object, in that order; true when that finished within `limit`.
bool releaseDirectSoundOutput(DirectSoundOutput* output, std::chrono::milliseconds limit);

// The ring calls, with DirectSound's result codes: 0 for success,
// kBufferLostResult for a lost buffer, anything else a failure.
// The play cursor and, when `writeCursor` is given, the write cursor.
long directSoundPosition(DirectSoundOutput& output, uint32_t& playCursor,
                         uint32_t* writeCursor = nullptr);
long directSoundLock(DirectSoundOutput& output, uint32_t offset, uint32_t bytes, void** first,
                     uint32_t* firstBytes, void** second, uint32_t* secondBytes);
long directSoundUnlock(DirectSoundOutput& output, void* first, uint32_t firstBytes, void* second,
                       uint32_t secondBytes);
// Restores a lost buffer and, once restored, has it play on looping.
long directSoundRestore(DirectSoundOutput& output);

}  // namespace viradaz
