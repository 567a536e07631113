// The DirectSound ring device, driven by stand-ins for DirectSound's objects:
// what it asks of DirectSound when it opens, how the fill writes into the
// buffer DirectSound hands out, the lost-buffer paths (which the real thing
// seldom shows) and every failure of the open, which must fall back to the
// clock with everything released.
#if defined(_WIN32)

#include <windows.h>
// windows.h first: the sound headers build on it.
#include <mmsystem.h>
// mmsystem.h before dsound.h: the wave format is declared there.
#include <dsound.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"

using namespace viradaz;

namespace {

constexpr HRESULT kInvalidCall = static_cast<HRESULT>(0x88780032u);  // DSERR_INVALIDCALL

struct Script;

// What a buffer was asked and how it answers.
struct FakeBuffer : IDirectSoundBuffer {
    Script* script = nullptr;
    std::string name;             // "primary" or "secondary"
    DSBUFFERDESC description{};   // as created
    WAVEFORMATEX format{};        // the format of the description, copied
    WAVEFORMATEX setFormat{};     // what SetFormat was given
    std::vector<uint8_t> memory;  // the ring
    DWORD playCursor = 0;
    DWORD writeCursor = 0;
    bool lost = false;
    int loseReads = 0, loseLocks = 0, failLocks = 0;  // that many next calls report it
    int restores = 0, plays = 0, locks = 0, unlocks = 0;
    DWORD placedAt = 0;  // what SetCurrentPosition was given last
    DWORD playFlags = 0, lockFlags = 0;
    std::vector<std::pair<void*, DWORD>> unlocked;  // the regions of every unlock

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSBCAPS) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD play, LPDWORD write) override {
        if (loseReads > 0 && --loseReads >= 0) lost = true;
        if (lost) return DSERR_BUFFERLOST;
        *play = playCursor;
        if (write) *write = writeCursor;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX, DWORD, LPDWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVolume(LPLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPan(LPLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Initialize(LPDIRECTSOUND, LPCDSBUFFERDESC) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* first, LPDWORD firstBytes,
                                   LPVOID* second, LPDWORD secondBytes, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Play(DWORD a, DWORD b, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) override {
        placedAt = position;
        playCursor = position;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX f) override {
        setFormat = *f;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetVolume(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPan(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID first, DWORD firstBytes, LPVOID second,
                                     DWORD secondBytes) override {
        ++unlocks;
        unlocked.push_back({first, firstBytes});
        unlocked.push_back({second, secondBytes});
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore() override {
        ++restores;
        lost = false;
        return DS_OK;
    }
};

// Where the open goes wrong, if anywhere.
enum class Failure { none, create, cooperativeLevel, primary, secondary, clear, play };

struct FakeDevice : IDirectSound {
    Script* script = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC d, LPLPDIRECTSOUNDBUFFER out,
                                                IUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER,
                                                   LPLPDIRECTSOUNDBUFFER) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override;
    HRESULT STDMETHODCALLTYPE Compact() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return E_NOTIMPL; }
};

struct Script {
    Failure failure = Failure::none;
    // While set, DirectSoundCreate does not return: a device that does not answer.
    bool holdCreate = false;
    std::mutex holdMutex;
    std::condition_variable holdDone;
    FakeDevice device;
    FakeBuffer primary, secondary;
    HWND window = nullptr;
    DWORD level = 0;
    int created = 0;                 // objects handed out
    const GUID* askedFor = nullptr;  // the device the factory was asked for
    std::vector<std::string> freed;  // Release calls, in order
};

Script* script = nullptr;  // the one the factory hands out

long createFake(const GUID* device, IDirectSound** out) {
    {
        std::unique_lock<std::mutex> hold(script->holdMutex);
        script->holdDone.wait(hold, [] { return !script->holdCreate; });
    }
    script->askedFor = device;
    if (script->failure == Failure::create) return DSERR_NODRIVER;
    ++script->created;
    *out = &script->device;
    return DS_OK;
}

ULONG FakeBuffer::Release() {
    script->freed.push_back(name);
    return 0;
}

ULONG FakeDevice::Release() {
    script->freed.push_back("device");
    return 0;
}

HRESULT FakeDevice::SetCooperativeLevel(HWND window, DWORD level) {
    script->window = window;
    script->level = level;
    return script->failure == Failure::cooperativeLevel ? DSERR_INVALIDPARAM : DS_OK;
}

HRESULT FakeDevice::CreateSoundBuffer(LPCDSBUFFERDESC d, LPLPDIRECTSOUNDBUFFER out,
                                      IUnknown* outer) {
    EXPECT_EQ(outer, nullptr);
    bool primary = (d->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0;
    if (script->failure == (primary ? Failure::primary : Failure::secondary))
        return DSERR_OUTOFMEMORY;
    FakeBuffer& b = primary ? script->primary : script->secondary;
    b.description = *d;
    if (d->lpwfxFormat) b.format = *d->lpwfxFormat;
    b.memory.assign(d->dwBufferBytes, 0xAA);  // not silent until cleared
    ++script->created;
    *out = &b;
    return DS_OK;
}

HRESULT FakeBuffer::Lock(DWORD offset, DWORD bytes, LPVOID* first, LPDWORD firstBytes,
                         LPVOID* second, LPDWORD secondBytes, DWORD flags) {
    ++locks;
    lockFlags = flags;
    if (script->failure == Failure::clear) return kInvalidCall;
    if (loseLocks > 0 && --loseLocks >= 0) lost = true;
    if (lost) return DSERR_BUFFERLOST;
    if (failLocks > 0 && --failLocks >= 0) return kInvalidCall;
    if (flags & DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = static_cast<DWORD>(memory.size());
    }
    // As DirectSound does: a stretch past the end continues at offset 0.
    DWORD run = static_cast<DWORD>(memory.size()) - offset;
    *first = memory.data() + offset;
    *firstBytes = bytes < run ? bytes : run;
    *second = bytes > run ? memory.data() : nullptr;
    *secondBytes = bytes > run ? bytes - run : 0;
    return DS_OK;
}

HRESULT FakeBuffer::Play(DWORD a, DWORD b, DWORD flags) {
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    ++plays;
    playFlags = flags;
    return script->failure == Failure::play ? DSERR_PRIOLEVELNEEDED : DS_OK;
}

struct Renders {
    std::vector<uint32_t> counts;  // sample count of every call
};

void renderHalf(void* user, float* buffer, uint32_t count) {
    static_cast<Renders*>(user)->counts.push_back(count);
    for (uint32_t i = 0; i < 2 * count; ++i) buffer[i] = 0.5f;  // 16384 at volume 1
}

void* const kWindow = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234));

int16_t sampleAt(const FakeBuffer& b, uint32_t offset) {
    return static_cast<int16_t>(
        static_cast<uint16_t>(b.memory[offset] | (b.memory[offset + 1] << 8)));
}

class DirectSoundDevice : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_unique<Script>();
        fake->device.script = fake->primary.script = fake->secondary.script = fake.get();
        fake->primary.name = "primary";
        fake->secondary.name = "secondary";
        script = fake.get();
        stream = std::make_unique<AudioStream>();
        stream->runFillThread = false;
        stream->device.createDirectSound = createFake;
    }
    void TearDown() override {
        answer();
        close(*stream);
        script = nullptr;
    }
    // A held DirectSoundCreate returns now.
    void answer() {
        {
            std::lock_guard<std::mutex> hold(fake->holdMutex);
            fake->holdCreate = false;
        }
        fake->holdDone.notify_all();
    }
    // Waits (a while at most) for the open beside the clock to finish.
    bool openFinished() {
        for (int i = 0; i < 2000; ++i) {
            if (stream->device.directSoundOpening &&
                directSoundOpenFinished(*stream->device.directSoundOpening))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // A window of the test's: without one the device asks for the desktop's,
    // which Wine may take a while to make.
    bool startWith(AudioDeviceChoice choice, void* window = kWindow) {
        stream->deviceChoice = choice;
        stream->window = window;
        return start(*stream, renderHalf, &renders);
    }
    void fillAt(DWORD position) {
        fake->secondary.playCursor = position;
        fillOnce(*stream);
    }

    std::unique_ptr<Script> fake;
    std::unique_ptr<AudioStream> stream;
    Renders renders;
};

}  // namespace

TEST_F(DirectSoundDevice, OpensWithTheFixedDescriptionsAndClosesInOrder) {
    void* window = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5678));
    ASSERT_TRUE(startWith(AudioDeviceChoice::automatic, window));
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::directSound);
    EXPECT_STREQ(stream->fallbackReason, "");
    EXPECT_EQ(fake->window, static_cast<HWND>(window));
    EXPECT_EQ(fake->level, static_cast<DWORD>(DSSCL_PRIORITY));

    // The short description, without the 3D algorithm: 24 bytes in a 64-bit program.
    const DSBUFFERDESC& p = fake->primary.description;
    EXPECT_EQ(p.dwSize, sizeof(DSBUFFERDESC1));
    EXPECT_EQ(p.dwFlags, 0x81u);
    EXPECT_EQ(p.dwBufferBytes, 0u);
    EXPECT_EQ(p.dwReserved, 0u);
    EXPECT_EQ(p.lpwfxFormat, nullptr);
    const DSBUFFERDESC& s = fake->secondary.description;
    EXPECT_EQ(s.dwSize, sizeof(DSBUFFERDESC1));
    EXPECT_EQ(s.dwFlags, 0x18000u);
    EXPECT_EQ(s.dwBufferBytes, 65536u);
    EXPECT_EQ(s.dwReserved, 0u);
    for (const WAVEFORMATEX* f : {&fake->secondary.format, &fake->primary.setFormat}) {
        EXPECT_EQ(f->wFormatTag, 1);
        EXPECT_EQ(f->nChannels, 2);
        EXPECT_EQ(f->nSamplesPerSec, 44100u);
        EXPECT_EQ(f->nAvgBytesPerSec, 176400u);
        EXPECT_EQ(f->nBlockAlign, 4);
        EXPECT_EQ(f->wBitsPerSample, 16);
        EXPECT_EQ(f->cbSize, 0);
    }
    // Cleared whole, then played looping.
    EXPECT_EQ(fake->secondary.lockFlags, static_cast<DWORD>(DSBLOCK_ENTIREBUFFER));
    EXPECT_EQ(fake->secondary.unlocks, 1);
    EXPECT_EQ(std::vector<uint8_t>(65536, 0), fake->secondary.memory);
    EXPECT_EQ(fake->secondary.plays, 1);
    EXPECT_EQ(fake->secondary.playFlags, static_cast<DWORD>(DSBPLAY_LOOPING));
    EXPECT_EQ(getPosition(*stream), kInitialPosition);

    ASSERT_TRUE(close(*stream));
    EXPECT_EQ(fake->freed, (std::vector<std::string>{"secondary", "primary", "device"}));
}

TEST_F(DirectSoundDevice, FillsDirectSoundsBufferBehindThePlayCursor) {
    ASSERT_TRUE(startWith(AudioDeviceChoice::output));
    fillAt(60003);  // whole 32-byte steps: 60000 bytes, 15000 samples
    fillAt(4000);   // across the end of the ring: two regions
    ASSERT_EQ(renders.counts, (std::vector<uint32_t>{15000, 2384}));
    const FakeBuffer& b = fake->secondary;
    for (uint32_t at : {0u, 59998u, 60000u, 65534u}) EXPECT_EQ(sampleAt(b, at), 16384) << at;
    // The second fill unlocked both regions DirectSound handed out.
    ASSERT_GE(b.unlocked.size(), 2u);
    const auto& last = b.unlocked;
    EXPECT_EQ(last[last.size() - 2],
              std::make_pair(static_cast<void*>(const_cast<uint8_t*>(b.memory.data()) + 60000),
                             DWORD{5536}));
    EXPECT_EQ(
        last[last.size() - 1],
        std::make_pair(static_cast<void*>(const_cast<uint8_t*>(b.memory.data())), DWORD{4000}));
    EXPECT_EQ(getPosition(*stream), 4000);  // the first byte produced was heard a ring ago
}

TEST_F(DirectSoundDevice, TakesBackWhatLiesPastTheWriteCursor) {
    // DirectSound has the frames from the play cursor to the write cursor:
    // everything rendered from the write cursor (rounded up to a whole fill
    // step) on can be rendered anew.
    const struct {
        DWORD play, write;
        uint32_t dropped;  // bytes taken back
    } cases[] = {
        {4000, 5764, 32000 - 5792},  // 10 ms ahead
        {4000, 4000, 32000 - 4000},  // the cursors together
        {31000, 31990, 0},           // what is queued is taken, up to the step it ends in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        SetUp();
        ASSERT_TRUE(startWith(AudioDeviceChoice::output));
        EXPECT_EQ(fake->askedFor, nullptr) << "the default device";
        fillAt(32000);
        fake->secondary.playCursor = c.play;
        fake->secondary.writeCursor = c.write;
        const int32_t before = stream->bytesWritten;
        {
            std::lock_guard<std::mutex> guard(stream->lock);
            EXPECT_EQ(discardQueued(*stream), c.dropped);
        }
        EXPECT_EQ(stream->writePos, 32000u - c.dropped);
        EXPECT_EQ(stream->bytesWritten, before - static_cast<int32_t>(c.dropped));
        TearDown();
    }
    // Across the end of the ring.
    SetUp();
    ASSERT_TRUE(startWith(AudioDeviceChoice::output));
    fillAt(60000);
    fillAt(2048);
    fake->secondary.playCursor = 64000;
    fake->secondary.writeCursor = 228;
    {
        std::lock_guard<std::mutex> guard(stream->lock);
        EXPECT_EQ(discardQueued(*stream), 2048u - 256u);
    }
    EXPECT_EQ(stream->writePos, 256u);
}

TEST_F(DirectSoundDevice, LostBufferIsRestoredAndPlaysOn) {
    ASSERT_TRUE(startWith(AudioDeviceChoice::output));
    FakeBuffer& b = fake->secondary;

    // Lost at the position read: restored, played again, read again, filled.
    b.loseReads = 1;
    fillAt(3200);
    EXPECT_EQ(b.restores, 1);
    EXPECT_EQ(b.plays, 2);
    EXPECT_EQ(renders.counts, (std::vector<uint32_t>{800}));

    // Lost at the lock: restored; the stretch is skipped (not rendered) yet counted.
    b.loseLocks = 1;
    fillAt(6400);
    EXPECT_EQ(b.restores, 2);
    EXPECT_EQ(b.plays, 3);
    EXPECT_EQ(renders.counts, (std::vector<uint32_t>{800}));
    EXPECT_EQ(stream->writePos, 6400u);
    EXPECT_EQ(stream->bytesWritten, -65536 + 6400);

    // Any other failure of the lock: rendered, dropped, unlocked with no regions.
    b.failLocks = 1;
    fillAt(9600);
    EXPECT_EQ(renders.counts, (std::vector<uint32_t>{800, 800}));
    EXPECT_EQ(b.restores, 2);
    EXPECT_EQ(b.unlocked.back(), std::make_pair(static_cast<void*>(nullptr), DWORD{0}));
    EXPECT_EQ(sampleAt(b, 6400), 0);
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::directSound);
}

TEST_F(DirectSoundDevice, EveryFailedOpenReleasesWhatItMadeAndFallsBackToTheClock) {
    const struct {
        Failure failure;
        const char* reason;  // the start of the one-line note's reason
        int created;
    } cases[] = {
        {Failure::create, "no sound device", 0},
        {Failure::cooperativeLevel, "the sound device refused the cooperative level", 1},
        {Failure::primary, "cannot create the primary sound buffer", 1},
        {Failure::secondary, "cannot create the sound buffer", 2},
        {Failure::clear, "cannot clear the sound buffer", 3},
        {Failure::play, "cannot start the sound buffer", 3},
    };
    for (const auto& c : cases) {
        SetUp();
        fake->failure = c.failure;
        ASSERT_TRUE(startWith(AudioDeviceChoice::automatic)) << c.reason;
        EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock) << c.reason;
        EXPECT_EQ(std::string(stream->fallbackReason).rfind(c.reason, 0), 0u)
            << stream->fallbackReason;
        EXPECT_EQ(fake->created, c.created) << c.reason;
        EXPECT_EQ(fake->freed.size(), static_cast<size_t>(c.created)) << c.reason;
        close(*stream);

        // Asked for the sound card alone, the start fails.
        fake->freed.clear();
        fake->created = 0;
        EXPECT_FALSE(startWith(AudioDeviceChoice::output)) << c.reason;
        EXPECT_EQ(fake->freed.size(), static_cast<size_t>(c.created)) << c.reason;
        TearDown();
    }
}

// A sound card that has not answered within a moment: the stream goes on with
// the clock at once, saying so, and once DirectSound answers its buffer takes
// the clock's ring and plays on from the clock's position. Closed before it
// answers, the open releases what it made when it does.
TEST_F(DirectSoundDevice, LateAnswerTakesOverFromTheClock) {
    fake->holdCreate = true;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(startWith(AudioDeviceChoice::automatic));
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              kDeviceAnswerLimit + std::chrono::seconds(1));
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
    EXPECT_EQ(std::string(stream->fallbackReason).rfind("the sound device has not answered yet", 0),
              0u)
        << stream->fallbackReason;
    EXPECT_EQ(stream->outputLosses.load(), 1u);
    fillOnce(*stream);
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);

    answer();
    ASSERT_TRUE(openFinished());
    EXPECT_EQ(fake->secondary.plays, 0) << "played before it was taken over";
    for (uint32_t i = 0; i < kRingBytes; ++i) stream->device.ring[i] = static_cast<uint8_t>(i * 7);
    const uint32_t written = stream->writePos;  // the clock's fills wrote up to here
    fillOnce(*stream);
    ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::directSound);
    EXPECT_EQ(stream->outputReturns.load(), 1u);
    const FakeBuffer& b = fake->secondary;
    EXPECT_EQ(b.plays, 1);
    EXPECT_EQ(b.playFlags, static_cast<DWORD>(DSBPLAY_LOOPING));
    // It plays on from the clock's position, and what lies ahead of it is the ring's.
    EXPECT_EQ(b.placedAt, stream->playCursor);
    for (uint32_t at = stream->playCursor; at != written; at = (at + 1) & kRingMask)
        ASSERT_EQ(b.memory[at], static_cast<uint8_t>(at * 7)) << at;
    close(*stream);
    EXPECT_EQ(fake->freed, (std::vector<std::string>{"secondary", "primary", "device"}));

    SetUp();
    fake->holdCreate = true;
    ASSERT_TRUE(startWith(AudioDeviceChoice::automatic));
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
    close(*stream);
    answer();
    for (int i = 0; i < 2000 && fake->freed.size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fake->freed, (std::vector<std::string>{"secondary", "primary", "device"}));
    EXPECT_EQ(fake->secondary.plays, 0);
}

#endif  // _WIN32
