#include "audio/directsound_output.h"

#include <windows.h>
// windows.h first: the sound headers build on it.
#include <mmsystem.h>
// mmsystem.h before dsound.h: the wave format is declared there.
#include <dsound.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/quiet_thread.h"
#include "audio/ring_device.h"

namespace viradaz {

struct DirectSoundOutput {
    IDirectSoundBuffer* secondaryBuffer = nullptr;  // the ring
    IDirectSoundBuffer* primaryBuffer = nullptr;    // used only to set the output format
    IDirectSound* device = nullptr;
};

namespace {

// The output format: 16-bit stereo PCM at 44100 Hz.
WAVEFORMATEX outputFormat() {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = kSampleRate;
    // PCM needs these fields to agree: 2 channels of 16 bits make a 4-byte frame, and 44100 frames
    // of 4 bytes make 176400 bytes per second.
    f.nAvgBytesPerSec = kBytesPerSecond;
    f.nBlockAlign = kFrameBytes;
    f.wBitsPerSample = 16;
    f.cbSize = 0;
    return f;
}

// The buffer descriptions are the short form without the trailing 3D
// algorithm: 20 bytes in a 32-bit program, 24 in a 64-bit one (the format
// pointer is 8 bytes there), which is what DirectSound accepts.
DSBUFFERDESC primaryDescription() {
    DSBUFFERDESC d{};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_CTRLVOLUME;  // 0x81
    // DirectSound requires a size of 0 and a null format for a primary buffer; its format is set
    // afterwards with SetFormat.
    d.dwBufferBytes = 0;
    d.dwReserved = 0;
    d.lpwfxFormat = nullptr;
    return d;
}

// Stores only the pointer, so `format` must stay alive until CreateSoundBuffer has been called
// with the description.
DSBUFFERDESC secondaryDescription(WAVEFORMATEX* format) {
    DSBUFFERDESC d{};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;  // 0x18000
    d.dwBufferBytes = kRingBytes;
    d.dwReserved = 0;
    d.lpwfxFormat = format;
    return d;
}

// Wraps DirectSoundCreate so that it fits DirectSoundFactory, which has no third parameter and
// uses the default calling convention.
long systemDirectSound(const GUID* device, IDirectSound** directSound) {
    return DirectSoundCreate(device, directSound, nullptr);
}

// `text` in the code page `page` (CP_UTF8, or CP_ACP: the one the command
// line comes in).
std::string narrow(const wchar_t* text, UINT page) {
    // With a length of -1 the size includes the terminator: "abc" gives 4, is converted into 4
    // bytes and then cut to 3. A size of 1 is an empty text and 0 a failure; both return an empty
    // string.
    const int size = WideCharToMultiByte(page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(page, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// One device DirectSoundEnumerate lists.
struct ListedDevice {
    bool isDefault = false;  // listed without a GUID: the system's default device
    GUID guid{};
    std::string name;       // its description, in UTF-8
    std::string localName;  // the same in the command line's code page
};

// Called by DirectSound once per device while listDevices is running, with `user` pointing to its
// vector. TRUE asks for the next device, so an entry without a description is skipped and the
// listing goes on.
BOOL CALLBACK onListedDevice(GUID* guid, const wchar_t* description, const wchar_t*, void* user) {
    if (!description) return TRUE;
    ListedDevice d;
    d.isDefault = guid == nullptr;
    if (guid) d.guid = *guid;
    d.name = narrow(description, CP_UTF8);
    d.localName = narrow(description, CP_ACP);
    try {
        static_cast<std::vector<ListedDevice>*>(user)->push_back(std::move(d));
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

// The enumeration calls back before it returns, so `devices` is filled by then. `code` keeps the
// result for the caller's error text.
bool listDevices(std::vector<ListedDevice>& devices, long& code) {
    devices.clear();
    code = DirectSoundEnumerateW(onListedDevice, &devices);
    return SUCCEEDED(code);
}

// Cuts the text to fit `reasonSize`, terminator included. A code of 0 means there is no result
// code to show, and the suffix is left out.
void setReason(char* reason, uint32_t reasonSize, const char* text, long code) {
    if (!reason || reasonSize == 0) return;
    if (code != 0)
        std::snprintf(reason, reasonSize, "%s (error 0x%08lX)", text,
                      static_cast<unsigned long>(code));
    else
        std::snprintf(reason, reasonSize, "%s", text);
}

// The window for the cooperative level: the one given, else the console's,
// else the desktop's (a console without a window of its own has none).
HWND cooperativeWindow(void* window) {
    if (window) return static_cast<HWND>(window);
    if (HWND console = GetConsoleWindow()) return console;
    return GetDesktopWindow();
}

// Also accepts a half-opened output: whatever openDevice did not create is still null and is
// skipped. The struct itself is freed too, so the pointer must not be used afterwards.
void releaseAll(DirectSoundOutput* output) {
    if (output->secondaryBuffer) output->secondaryBuffer->Release();
    if (output->primaryBuffer) output->primaryBuffer->Release();
    if (output->device) output->device->Release();
    delete output;
}

// Everything that may wait on the sound system.
bool openDevice(DirectSoundOutput& out, DirectSoundFactory create, const std::string& name,
                void* window, char* reason, uint32_t reasonSize) {
    GUID chosen{};
    const GUID* device = nullptr;
    if (!name.empty()) {
        std::vector<ListedDevice> devices;
        long code = 0;
        if (!listDevices(devices, code)) {
            setReason(reason, reasonSize, "the sound devices cannot be listed", code);
            return false;
        }
        const ListedDevice* found = nullptr;
        for (const ListedDevice& d : devices)
            if (d.name == name || d.localName == name) {
                found = &d;
                break;
            }
        if (!found) {
            char text[160];
            std::snprintf(text, sizeof text, "no output device named \"%.120s\"", name.c_str());
            setReason(reason, reasonSize, text, 0);
            return false;
        }
        if (!found->isDefault) {
            chosen = found->guid;
            device = &chosen;
        }
    }
    long hr = create(device, &out.device);
    if (FAILED(hr) || !out.device) {
        out.device = nullptr;
        setReason(reason, reasonSize, "no sound device", hr);
        return false;
    }
    hr = out.device->SetCooperativeLevel(cooperativeWindow(window), DSSCL_PRIORITY);
    if (FAILED(hr)) {
        setReason(reason, reasonSize, "the sound device refused the cooperative level", hr);
        return false;
    }
    DSBUFFERDESC primary = primaryDescription();
    hr = out.device->CreateSoundBuffer(&primary, &out.primaryBuffer, nullptr);
    if (FAILED(hr) || !out.primaryBuffer) {
        out.primaryBuffer = nullptr;
        setReason(reason, reasonSize, "cannot create the primary sound buffer", hr);
        return false;
    }
    WAVEFORMATEX format = outputFormat();
    DSBUFFERDESC secondary = secondaryDescription(&format);
    hr = out.device->CreateSoundBuffer(&secondary, &out.secondaryBuffer, nullptr);
    if (FAILED(hr) || !out.secondaryBuffer) {
        out.secondaryBuffer = nullptr;
        setReason(reason, reasonSize, "cannot create the sound buffer", hr);
        return false;
    }
    out.primaryBuffer->SetFormat(&format);  // the device may keep its own: that is fine
    return true;
}

// Fills the whole buffer from `ring` (null: silence) and plays it looping
// from `position`.
bool playFrom(DirectSoundOutput& out, const uint8_t* ring, uint32_t position, char* reason,
              uint32_t reasonSize) {
    void* first = nullptr;
    void* second = nullptr;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    long hr = out.secondaryBuffer->Lock(0, 0, &first, &firstBytes, &second, &secondBytes,
                                        DSBLOCK_ENTIREBUFFER);
    if (FAILED(hr)) {
        setReason(reason, reasonSize, "cannot clear the sound buffer", hr);
        return false;
    }
    if (ring) {
        const DWORD firstCopy = first ? std::min<DWORD>(firstBytes, kRingBytes) : 0;
        const DWORD secondCopy = second ? std::min<DWORD>(secondBytes, kRingBytes - firstCopy) : 0;
        if (first) std::memcpy(first, ring, firstCopy);
        if (second) std::memcpy(second, ring + firstCopy, secondCopy);
    } else {
        if (first) std::memset(first, 0, firstBytes);
        if (second) std::memset(second, 0, secondBytes);
    }
    hr = out.secondaryBuffer->Unlock(first, firstBytes, second, secondBytes);
    if (FAILED(hr)) {
        setReason(reason, reasonSize, "cannot clear the sound buffer", hr);
        return false;
    }
    if (position != 0) {
        hr = out.secondaryBuffer->SetCurrentPosition(position);
        if (FAILED(hr)) {
            setReason(reason, reasonSize, "cannot place the sound buffer's play position", hr);
            return false;
        }
    }
    hr = out.secondaryBuffer->Play(0, 0, DSBPLAY_LOOPING);
    if (FAILED(hr)) {
        setReason(reason, reasonSize, "cannot start the sound buffer", hr);
        return false;
    }
    return true;
}

}  // namespace

// One side of a hand-over between a caller that waits with a limit and a
// thread that may never return: whoever is last frees it. A caller that
// stopped waiting either gave the open up or left it to be taken later.
struct DirectSoundOpen {
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false;   // the thread is done
    bool abandoned = false;  // the caller stopped waiting and wants nothing of it
    bool deferred = false;   // the caller stopped waiting and takes it once finished
    // Set only if the caller is still waiting; it then belongs to the caller.
    DirectSoundOutput* output = nullptr;
    // The thread writes its reason here and not into the caller's buffer, which may be gone after
    // a timeout.
    char reason[160] = {};
};

namespace {

// Starts the open on a thread of its own; `deferred`: nobody waits for it.
std::shared_ptr<DirectSoundOpen> startOpen(DirectSoundFactory create, const char* name,
                                           void* window, bool deferred) {
    if (!create) create = systemDirectSound;
    auto task = std::make_shared<DirectSoundOpen>();
    task->deferred = deferred;
    startQuietThread([task, create, device = std::string(name ? name : ""), window] {
        auto* output = new (std::nothrow) DirectSoundOutput;
        char why[sizeof task->reason] = "not enough memory";
        bool ok = output && openDevice(*output, create, device, window, why, sizeof why);
        // Played at once for a caller that waits; one that takes it later
        // plays it from where its ring stands then.
        bool waited = false;
        if (ok) {
            std::lock_guard<std::mutex> guard(task->mutex);
            waited = !task->abandoned && !task->deferred;
        }
        if (ok && waited) ok = playFrom(*output, nullptr, 0, why, sizeof why);
        if (!ok && output) {
            releaseAll(output);
            output = nullptr;
        }
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> guard(task->mutex);
            abandoned = task->abandoned;
            task->output = abandoned ? nullptr : output;
            std::memcpy(task->reason, why, sizeof why);
            task->finished = true;
        }
        task->condition.notify_all();
        // Too late: the caller went on without it.
        if (abandoned && output) releaseAll(output);
    }).detach();
    return task;
}

}  // namespace

DirectSoundOutput* openDirectSoundOutput(DirectSoundFactory create, const char* name, void* window,
                                         std::chrono::milliseconds limit, char* reason,
                                         uint32_t reasonSize,
                                         std::shared_ptr<DirectSoundOpen>* late) {
    if (late) late->reset();
    std::shared_ptr<DirectSoundOpen> task;
    try {
        task = startOpen(create, name, window, false);
    } catch (...) {
        setReason(reason, reasonSize, "cannot start a thread for the sound output", 0);
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(task->mutex);
    if (!task->condition.wait_for(guard, limit, [&] { return task->finished; })) {
        if (late) {
            task->deferred = true;
            *late = task;
            setReason(reason, reasonSize,
                      "the sound device has not answered yet, and is waited for", 0);
        } else {
            task->abandoned = true;
            setReason(reason, reasonSize, "the sound device did not answer", 0);
        }
        return nullptr;
    }
    if (!task->output) setReason(reason, reasonSize, task->reason, 0);
    return task->output;
}

std::shared_ptr<DirectSoundOpen> beginDirectSoundOpen(DirectSoundFactory create, const char* name,
                                                      void* window) {
    try {
        return startOpen(create, name, window, true);
    } catch (...) {
        return nullptr;
    }
}

bool directSoundOpenFinished(DirectSoundOpen& open) {
    std::lock_guard<std::mutex> guard(open.mutex);
    return open.finished;
}

DirectSoundOutput* takeDirectSoundOpen(DirectSoundOpen& open, const uint8_t* ring,
                                       uint32_t position) {
    DirectSoundOutput* output = nullptr;
    {
        std::lock_guard<std::mutex> guard(open.mutex);
        if (!open.finished) return nullptr;
        output = std::exchange(open.output, nullptr);
    }
    if (output && !playFrom(*output, ring, position, nullptr, 0)) {
        releaseAll(output);
        output = nullptr;
    }
    return output;
}

void abandonDirectSoundOpen(DirectSoundOpen& open) {
    DirectSoundOutput* output = nullptr;
    {
        std::lock_guard<std::mutex> guard(open.mutex);
        open.abandoned = true;
        output = std::exchange(open.output, nullptr);
    }
    if (output) releaseAll(output);
}

bool releaseDirectSoundOutput(DirectSoundOutput* output, std::chrono::milliseconds limit) {
    if (!output) return true;
    auto task = std::make_shared<DirectSoundOpen>();
    try {
        startQuietThread([task, output] {
            releaseAll(output);
            {
                std::lock_guard<std::mutex> guard(task->mutex);
                task->finished = true;
            }
            task->condition.notify_all();
        }).detach();
    } catch (...) {
        releaseAll(output);
        return true;
    }
    std::unique_lock<std::mutex> guard(task->mutex);
    return task->condition.wait_for(guard, limit, [&] { return task->finished; });
}

// On failure neither cursor is written, so the caller's values stay as they were.
long directSoundPosition(DirectSoundOutput& output, uint32_t& playCursor, uint32_t* writeCursor) {
    DWORD play = 0;
    DWORD write = 0;
    long hr = output.secondaryBuffer->GetCurrentPosition(&play, writeCursor ? &write : nullptr);
    if (SUCCEEDED(hr)) {
        playCursor = static_cast<uint32_t>(play);
        if (writeCursor) *writeCursor = static_cast<uint32_t>(write);
    }
    return hr;
}

// A stretch that passes the end of the ring comes back as two regions: 1024 bytes from offset
// 65024 give 512 up to the end and 512 from offset 0. Otherwise the second is null with 0 bytes.
long directSoundLock(DirectSoundOutput& output, uint32_t offset, uint32_t bytes, void** first,
                     uint32_t* firstBytes, void** second, uint32_t* secondBytes) {
    DWORD a = 0;
    DWORD b = 0;
    long hr = output.secondaryBuffer->Lock(offset, bytes, first, &a, second, &b, 0);
    *firstBytes = static_cast<uint32_t>(a);
    *secondBytes = static_cast<uint32_t>(b);
    return hr;
}

// Expects the pointers directSoundLock returned, unchanged; the sizes tell DirectSound how much
// was written in each region.
long directSoundUnlock(DirectSoundOutput& output, void* first, uint32_t firstBytes, void* second,
                       uint32_t secondBytes) {
    return output.secondaryBuffer->Unlock(first, firstBytes, second, secondBytes);
}

// Restore brings back the buffer's memory but not its contents, so earlier samples have to be
// written again to be heard. The result returned is that of Restore.
long directSoundRestore(DirectSoundOutput& output) {
    long hr = output.secondaryBuffer->Restore();
    // A buffer that was lost may have stopped: play on (a playing one is unaffected).
    if (SUCCEEDED(hr)) output.secondaryBuffer->Play(0, 0, DSBPLAY_LOOPING);
    return hr;
}

// The list is reset first, so after a failure it holds no names from an earlier call.
bool listOutputDevices(OutputDeviceList& list, char* reason, uint32_t reasonSize) {
    list = OutputDeviceList{};
    std::vector<ListedDevice> devices;
    long code = 0;
    if (!listDevices(devices, code)) {
        setReason(reason, reasonSize, "DirectSoundEnumerate failed", code);
        return false;
    }
    for (const ListedDevice& d : devices) {
        // The size before the push is the index this name is about to get; a default device listed
        // first gives 0. Later default entries do not change it.
        if (d.isDefault && list.defaultIndex < 0)
            list.defaultIndex = static_cast<int>(list.names.size());
        list.names.push_back(d.name);
    }
    return true;
}

}  // namespace viradaz
