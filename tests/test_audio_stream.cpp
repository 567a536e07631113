// The fill logic of the AudioStream, driven by the scripted ring device.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "engine/pcm.h"

using namespace viradaz;

namespace {

// Renders a running ramp: float k of everything produced is (k mod 64 + 1) / 32768,
// which converts to the integer k mod 64 + 1 at volume 1.
struct Recorder {
    std::vector<uint32_t> counts;             // sample count of every call
    uint32_t floats = 0;                      // floats produced so far
    float constant = 0.0f;                    // used instead of the ramp when not 0
    uint32_t silentFrom = UINT32_MAX;         // floats from this index on are 0
    AudioStream* volumeDuringFill = nullptr;  // when set, each call changes the volume to 0.5
};

void recordRamp(void* user, float* buffer, uint32_t count) {
    auto& r = *static_cast<Recorder*>(user);
    r.counts.push_back(count);
    for (uint32_t i = 0; i < 2 * count; ++i, ++r.floats) {
        float ramp = static_cast<float>(r.floats % 64 + 1) / 32768.0f;
        buffer[i] = r.floats >= r.silentFrom ? 0.0f : r.constant != 0.0f ? r.constant : ramp;
    }
    if (r.volumeDuringFill) setVolume(*r.volumeDuringFill, 0.5f);
}

int16_t ringSample(const AudioStream& s, uint32_t byteOffset) {
    const uint8_t* p = s.device.ring + (byteOffset & kRingMask);
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

class ScriptedStream : public ::testing::Test {
protected:
    void SetUp() override {
        stream = std::make_unique<AudioStream>();
        stream->deviceChoice = AudioDeviceChoice::scripted;
        stream->runFillThread = false;
        ASSERT_TRUE(start(*stream, recordRamp, &rec));
    }
    void TearDown() override { close(*stream); }

    void fillAt(uint32_t position) {
        stream->device.scriptPosition = position;
        fillOnce(*stream);
    }
    // The ring holds the ramp from ring offset `from` on, `bytes` long, starting at ramp index `k`.
    void expectRamp(uint32_t from, uint32_t bytes, uint32_t k) {
        for (uint32_t b = 0; b < bytes; b += 2, ++k)
            ASSERT_EQ(ringSample(*stream, from + b), static_cast<int16_t>(k % 64 + 1))
                << "at ring offset " << ((from + b) & kRingMask);
    }

    std::unique_ptr<AudioStream> stream;
    Recorder rec;
};

}  // namespace

TEST(Pcm, ConversionValues) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        float gain;
        int16_t expected;
    } cases[] = {
        {0.5f, 32768.0f, 16384},        {0.99f, 32768.0f, 32440},         {1.0f, 32768.0f, 32600},
        {-1.0f, 32768.0f, -32600},      {0.000015f, 32768.0f, 0},         {1.0f, 16384.0f, 16384},
        {2.5f / 32768.0f, 32768.0f, 2},  // ties go to even
        {3.5f / 32768.0f, 32768.0f, 4}, {-2.5f / 32768.0f, 32768.0f, -2}, {1e30f, 32768.0f, 32600},
        {-inf, 32768.0f, -32600},       {std::nanf(""), 32768.0f, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(convertSample(c.x, c.gain), c.expected) << c.x;
    // Within the limits, the rounding is nearbyint's: a stride over the bit
    // patterns of both signs, the halves and the subnormals included.
    for (uint32_t bits = 0; bits < 0x46FEB000u; bits += 997) {  // 0x46FEB000 is 32600
        for (const uint32_t sign : {0u, 0x80000000u}) {
            const float x = std::bit_cast<float>(bits | sign);
            ASSERT_EQ(convertSample(x, 1.0f), static_cast<int16_t>(std::nearbyint(x))) << x;
            const float half = std::floor(x) + 0.5f;
            if (std::fabs(half) < 32600.0f) {
                ASSERT_EQ(convertSample(half, 1.0f), static_cast<int16_t>(std::nearbyint(half)))
                    << half;
            }
        }
    }
}

TEST_F(ScriptedStream, StartsSilentWithTheInitialPosition) {
    for (uint32_t b = 0; b < kRingBytes; ++b) ASSERT_EQ(stream->device.ring[b], 0);
    EXPECT_EQ(stream->writePos, 0u);
    EXPECT_EQ(stream->bytesWritten, -65536);
    EXPECT_EQ(stream->volumeGain.load(), 32768.0f);
    EXPECT_EQ(getPosition(*stream), -65536);
}

TEST_F(ScriptedStream, FirstFillAndTheNextBoundary) {
    fillAt(1000);  // 1000 rounds down to 992 bytes = 248 samples
    ASSERT_EQ(rec.counts, std::vector<uint32_t>{248});
    EXPECT_EQ(stream->writePos, 992u);
    EXPECT_EQ(stream->bytesWritten, -65536 + 992);
    expectRamp(0, 992, 0);
    EXPECT_EQ(ringSample(*stream, 992), 0);

    // Not past the next 32-byte boundary (1024): no callback and no lock.
    uint32_t locks = stream->device.lockCount;
    fillAt(1020);
    fillAt(992);
    EXPECT_EQ(rec.counts.size(), 1u);
    EXPECT_EQ(stream->device.lockCount, locks);

    fillAt(1024);
    EXPECT_EQ(rec.counts.back(), 8u);
    expectRamp(992, 32, 496);
}

TEST_F(ScriptedStream, FillAcrossTheEndOfTheRingUsesTwoRegions) {
    fillAt(65000);  // writePos 64992
    fillAt(200);    // from 64992 over the end up to 192: 544 + 192 bytes
    ASSERT_EQ(rec.counts.size(), 2u);
    EXPECT_EQ(rec.counts[1], (544u + 192u) / 4u);
    EXPECT_EQ(stream->regions.firstBytes, 544u);
    EXPECT_EQ(stream->regions.secondBytes, 192u);
    EXPECT_EQ(stream->writePos, 192u);
    // Region 2 continues with the floats right after region 1's.
    expectRamp(64992, 544 + 192, 64992 / 2);
    EXPECT_EQ(stream->bytesWritten, -65536 + 64992 + 736);
}

TEST_F(ScriptedStream, AFillInPiecesWritesWhatOneCallWould) {
    stream->callbackSamples = 100;
    fillAt(65000);  // writePos 64992
    fillAt(200);    // 736 bytes over the end of the ring: 184 samples in calls of 100 and 84
    ASSERT_GE(rec.counts.size(), 2u);
    EXPECT_EQ(rec.counts[rec.counts.size() - 2], 100u);
    EXPECT_EQ(rec.counts.back(), 84u);
    expectRamp(64992, 544 + 192, 64992 / 2);
}

TEST_F(ScriptedStream, SoundEndFollowsTheLastNonZeroSample) {
    // The sound stops inside region 1 (100 floats = 200 bytes into the fill),
    // then inside region 2 (300 floats = 600 bytes, past region 1's 544).
    for (uint32_t tail : {100u, 300u}) {
        rec = Recorder{};
        rec.silentFrom = 64992 / 2 + tail;
        ASSERT_TRUE(start(*stream, recordRamp, &rec));
        EXPECT_EQ(stream->soundEnd.load(), -65536);
        fillAt(65000);
        EXPECT_EQ(stream->soundEnd.load(), 64992);
        fillAt(200);
        EXPECT_EQ(stream->soundEnd.load(), 64992 + static_cast<int32_t>(2 * tail));
        fillAt(4096);  // silence moves nothing
        EXPECT_EQ(stream->soundEnd.load(), 64992 + static_cast<int32_t>(2 * tail));
    }
}

TEST_F(ScriptedStream, VolumeTakesEffectAtTheNextFill) {
    rec.constant = 1.0f;
    rec.volumeDuringFill = stream.get();  // changed while the first fill renders
    fillAt(64);
    EXPECT_EQ(ringSample(*stream, 0), 32600);
    EXPECT_EQ(ringSample(*stream, 62), 32600);
    fillAt(128);
    EXPECT_EQ(ringSample(*stream, 64), 16384);
    EXPECT_EQ(ringSample(*stream, 126), 16384);
}

TEST_F(ScriptedStream, PositionTurnsZeroWhenTheFirstProducedByteIsHeard) {
    stream->device.scriptPosition = 4000;
    EXPECT_EQ(getPosition(*stream), -65536 + 4000);
    // 16384 bytes or more past the last fill (writePos 0): the answer is held.
    stream->device.scriptPosition = 16384;
    EXPECT_EQ(getPosition(*stream), -65536 + 4000);
    stream->device.scriptPosition = 16380;
    EXPECT_EQ(getPosition(*stream), -65536 + 16380);

    // One whole turn of the ring in fills of 4096 bytes.
    for (uint32_t p = 4096; p < kRingBytes; p += 4096) fillAt(p);
    stream->device.scriptPosition = 65532;
    EXPECT_EQ(getPosition(*stream), -4);
    fillAt(0);
    EXPECT_EQ(stream->bytesWritten, 0);
    EXPECT_EQ(getPosition(*stream), 0);
    stream->device.scriptPosition = 400;
    EXPECT_EQ(getPosition(*stream), 400);

    // A failed read keeps the previous reading; a lost one is not restored here.
    stream->device.failReads = 1;
    EXPECT_EQ(getPosition(*stream), 400);
    stream->device.lost = true;
    stream->device.scriptPosition = 800;
    EXPECT_EQ(getPosition(*stream), 400);
    EXPECT_EQ(stream->device.restoreCount, 0u);
}

TEST_F(ScriptedStream, ADiscardedStretchIsRenderedAgainAndHeardNext) {
    fillAt(4096);
    stream->device.scriptPosition = 8000;
    const int32_t heard = getPosition(*stream);
    const uint32_t floatsBefore = rec.floats;
    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(stream->lock);
        // The play position is also the taken one; 100 bytes of margin round up to 128.
        dropped = discardQueued(*stream, 100);
    }
    EXPECT_EQ(dropped, (4096u - 8000u - 128u) & kRingMask);
    EXPECT_EQ(stream->writePos, 8128u);
    EXPECT_EQ(getPosition(*stream), heard) << "held until the next fill";

    // The next fill renders everything from the margin up to the play position anew.
    fillAt(8000);
    EXPECT_EQ(rec.counts.back(), (kRingBytes - 128u) / 4u);
    EXPECT_EQ(getPosition(*stream), heard) << "the position runs on without a jump";
    expectRamp(8128, kRingBytes - 128, floatsBefore);
    stream->device.scriptPosition = 8400;
    EXPECT_EQ(getPosition(*stream), heard + 400);

    // Nothing is queued beyond a margin of more than what is left.
    std::lock_guard<std::mutex> guard(stream->lock);
    EXPECT_EQ(discardQueued(*stream, kRingBytes), 0u);
    EXPECT_EQ(stream->writePos, 8000u);

    // From a play position between two fill steps, what is kept still ends on one.
    stream->device.scriptPosition = 8404;
    EXPECT_EQ(discardQueued(*stream), (8000u - 8416u) & kRingMask);
    EXPECT_EQ(stream->writePos, 8416u);
}

TEST_F(ScriptedStream, LostBufferPaths) {
    // Lost at the position read: restored, read again, and the fill goes on.
    stream->device.loseReads = 1;
    fillAt(512);
    EXPECT_EQ(stream->device.restoreCount, 1u);
    ASSERT_EQ(rec.counts, std::vector<uint32_t>{128});
    expectRamp(0, 512, 0);

    // Lost at the lock: the stretch is skipped but counted, then the position
    // is read again; it has not moved, so nothing more happens.
    stream->device.loseLocks = 1;
    fillAt(1024);
    EXPECT_EQ(stream->device.restoreCount, 2u);
    EXPECT_EQ(rec.counts.size(), 1u);
    EXPECT_EQ(stream->writePos, 1024u);
    EXPECT_EQ(stream->bytesWritten, -65536 + 1024);
    EXPECT_EQ(ringSample(*stream, 512), 0);

    // Any other lock failure: rendered, then dropped.
    stream->device.failLocks = 1;
    fillAt(1536);
    EXPECT_EQ(rec.counts.size(), 2u);
    EXPECT_EQ(ringSample(*stream, 1024), 0);
    EXPECT_EQ(stream->writePos, 1536u);

    // A failed read leaves the previous position in effect: nothing to fill.
    stream->device.failReads = 1;
    fillAt(2048);
    EXPECT_EQ(rec.counts.size(), 2u);
    fillAt(2048);
    EXPECT_EQ(rec.counts.back(), 128u);
    expectRamp(1536, 512, 128 * 2 * 2);
}

// A device whose position has stood still for lostAfterMs, or that reports
// its end, gives way to the clock at the position reached: the song keeps
// its time and the ring its contents. A shorter stall changes nothing.
TEST_F(ScriptedStream, StalledOrEndedDeviceGivesWayToTheClock) {
    using std::chrono::milliseconds;
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "ended" : "stalled");
        rec = Recorder{};
        ASSERT_TRUE(start(*stream, recordRamp, &rec));
        stream->device.scriptKeepsTime = true;  // as a sound card
        fillAt(8192);
        fillAt(9000);  // heard up to 9000, written up to 8992
        const int32_t before = getPosition(*stream);
        const size_t fills = rec.counts.size();

        // Standing still for less than the limit: the device stays, nothing is filled.
        stream->cursorMovedAt = std::chrono::steady_clock::now() - milliseconds(9000);
        fillOnce(*stream);
        ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::scripted);
        EXPECT_FALSE(stream->outputLost.load());
        EXPECT_EQ(getPosition(*stream), before);
        // Nor does a pause of the whole process (Ctrl-Z): the fill thread did not look.
        stream->cursorMovedAt = stream->lastWatchAt =
            std::chrono::steady_clock::now() - milliseconds(60000);
        fillOnce(*stream);
        ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::scripted);

        const auto givenUpFrom = std::chrono::steady_clock::now();
        if (ended)
            stream->device.scriptEnded = true;
        else
            stream->cursorMovedAt = stream->clockMark = givenUpFrom - milliseconds(10001);
        fillOnce(*stream);
        ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
        EXPECT_EQ(stream->device.kind, RingDeviceKind::clock);
        EXPECT_TRUE(stream->outputLost.load());
        // The song goes on from where it would be had the device played on:
        // the time it stood still (none for the device that ended at once) is
        // rendered and dropped, and the position moves on by as much.
        const int32_t frozen = ended ? 0 : 10001 * 4 * 441 / 10;
        int32_t after = getPosition(*stream);
        // What the clock has moved since the fill began (a slow build renders slowly).
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - givenUpFrom);
        const auto slack = static_cast<int32_t>(took.count() * 4 * 441 / 10000) + 4 * 441;
        EXPECT_GE(after, before + frozen - 32);
        EXPECT_LE(after, before + frozen + slack) << "past the song's time";
        const int32_t rendered = static_cast<int32_t>(rec.floats) - 8992 / 2;  // two bytes each
        EXPECT_LE(rendered, (after - before) / 2);
        EXPECT_GE(rendered, (after - before - slack) / 2) << "less rendered than caught up";
        if (ended) {
            EXPECT_EQ(rec.counts.size(), fills);
        }
        expectRamp(0, 8992, 0);

        // The clock moves the position on from there, and the fills follow it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (getPosition(*stream) < before + 4096 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        fillOnce(*stream);
        EXPECT_GE(getPosition(*stream), before + 4096);
        EXPECT_GT(rec.counts.size(), fills);
        expectRamp(0, 8992, 0);
    }
}

// A device that stood still, and the clock went on: once the song lags the
// clock by kLagCatchUpMs or more, the time it lags is rendered and dropped,
// so the song goes on where the clock says; a shorter hold is just a hold.
TEST_F(ScriptedStream, ASongBehindTheClockIsMovedOn) {
    for (const int stoodMs : {static_cast<int>(kLagCatchUpMs) / 2, 3000}) {
        SCOPED_TRACE(stoodMs);
        rec = Recorder{};
        ASSERT_TRUE(start(*stream, recordRamp, &rec));
        stream->device.scriptKeepsTime = true;  // as a sound card
        fillAt(8192);
        fillAt(9000);
        const int32_t before = getPosition(*stream);
        const uint32_t floats = rec.floats;
        stream->cursorMovedAt -= std::chrono::milliseconds(stoodMs);
        stream->clockMark -= std::chrono::milliseconds(stoodMs);
        const auto from = std::chrono::steady_clock::now();
        fillAt(9000 + 1024);
        const int32_t moved = getPosition(*stream) - before;
        EXPECT_EQ(static_cast<int32_t>(rec.floats - floats) * 2, moved) << "caught up unrendered";
        const int32_t caught = moved - 1024;
        if (stoodMs < static_cast<int>(kLagCatchUpMs)) {
            EXPECT_EQ(caught, 0);
        } else {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - from);
            EXPECT_GE(caught, stoodMs * 4 * 441 / 10 - 1024 - 32);
            EXPECT_LE(caught, (stoodMs + 50 + static_cast<int>(took.count())) * 4 * 441 / 10);
        }
    }
}

// A device that plays on, but slower than the clock (a starved sound server
// or process): the song keeps within kLagCatchUpMs of the clock, in real time.
TEST_F(ScriptedStream, ASlowDeviceKeepsTheClock) {
    stream->device.scriptKeepsTime = true;
    fillAt(4096);
    const int32_t first = getPosition(*stream);
    const auto from = std::chrono::steady_clock::now();
    uint32_t at = 4096;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        at += 4 * 441;  // 10 ms a fill: half the clock's pace
        fillAt(at);
    }
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - from)
                               .count();
    const auto byClock = static_cast<int32_t>(elapsedUs * 441 * 4 / 10000);
    const int32_t moved = getPosition(*stream) - first;
    EXPECT_LE(moved, byClock + 4 * 441) << "ahead of the clock";
    EXPECT_GE(moved, byClock - static_cast<int32_t>(kLagCatchUpMs) * 4 * 441 / 10 - 4 * 441)
        << "the song fell behind the clock";
    EXPECT_EQ(static_cast<int32_t>(rec.floats) * 2, moved + 4096) << "caught up unrendered";
}

// A lost device is opened again every reopenEveryMs beside the clock; an
// attempt that fails waits a whole period for the next; one that succeeds
// takes the ring over from where the clock stands, so the position and the
// samples go on without a gap or a repeat. It can be lost and found again.
TEST_F(ScriptedStream, LostDeviceIsOpenedAgainAndPlaysOn) {
    using std::chrono::milliseconds;
    auto periodPassed = [&] {
        stream->reopenTriedAt = std::chrono::steady_clock::now() - milliseconds(kReopenEveryMs + 1);
    };
    fillAt(8192);
    for (uint32_t loss = 1; loss <= 2; ++loss) {
        SCOPED_TRACE(loss);
        stream->device.scriptEnded = true;
        fillOnce(*stream);
        ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
        EXPECT_EQ(stream->outputLosses.load(), loss);

        // Not yet a period since the loss: no attempt.
        fillOnce(*stream);
        EXPECT_FALSE(stream->reopenBegun);
        // The device does not answer: the clock stays, and the next try is a period away.
        stream->device.scriptAnswers = false;
        periodPassed();
        fillOnce(*stream);
        EXPECT_TRUE(stream->reopenBegun);
        fillOnce(*stream);
        EXPECT_FALSE(stream->reopenBegun);
        fillOnce(*stream);
        EXPECT_FALSE(stream->reopenBegun);
        EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
        EXPECT_TRUE(stream->outputLost.load());

        // It answers: from the next fill on it plays from the clock's position.
        stream->device.scriptAnswers = true;
        periodPassed();
        fillOnce(*stream);
        const int32_t before = getPosition(*stream);
        fillOnce(*stream);
        ASSERT_EQ(stream->deviceKind.load(), RingDeviceKind::scripted);
        const uint32_t produced = rec.floats;
        EXPECT_FALSE(stream->outputLost.load());
        EXPECT_EQ(stream->outputReturns.load(), loss);
        const uint32_t at = stream->device.scriptPosition.load();
        const int32_t after = getPosition(*stream);
        EXPECT_GE(after, before);
        EXPECT_LE(after, before + 4 * 4410) << "more than 100 ms past the clock's position";
        // The fills go on from there: the ring holds the ramp without a gap.
        const uint32_t from = stream->writePos;
        fillAt(at + 4096);
        EXPECT_EQ(getPosition(*stream), after + 4096);
        const uint32_t bytes = (((at + 4096) & ~31u) - from) & kRingMask;
        EXPECT_EQ(rec.floats - produced, bytes / 2);
        expectRamp(from, bytes, rec.floats - bytes / 2);
    }
}

TEST(AudioStream, FillThreadWakesAndEndsOnClose) {
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        uint32_t calls = 0;
        uint32_t lastCount = 0;
    } w;
    auto stream = std::make_unique<AudioStream>();
    stream->deviceChoice = AudioDeviceChoice::scripted;
    ASSERT_TRUE(start(
        *stream,
        [](void* user, float* buffer, uint32_t count) {
            auto& ww = *static_cast<Waiter*>(user);
            std::memset(buffer, 0, count * 2 * sizeof(float));
            std::lock_guard<std::mutex> g(ww.m);
            ++ww.calls;
            ww.lastCount = count;
            ww.cv.notify_all();
        },
        &w));
    stream->device.scriptPosition = 8192;
    wake(*stream);
    {
        std::unique_lock<std::mutex> g(w.m);
        ASSERT_TRUE(w.cv.wait_for(g, std::chrono::seconds(5), [&] { return w.calls > 0; }));
        EXPECT_EQ(w.lastCount, 2048u);
    }
    close(*stream);
    EXPECT_FALSE(stream->thread.joinable());
    EXPECT_EQ(getPosition(*stream), stream->lastPosition);  // reads no device after close
}

TEST(AudioStream, NeverStartedStreamReportsTheInitialPosition) {
    auto stream = std::make_unique<AudioStream>();
    EXPECT_EQ(getPosition(*stream), -65536);
    close(*stream);  // nothing to release
    EXPECT_EQ(getPosition(*stream), -65536);
}

TEST(AudioStream, ClockDeviceAdvancesThePosition) {
    auto stream = std::make_unique<AudioStream>();
    stream->deviceChoice = AudioDeviceChoice::clock;
    ASSERT_TRUE(start(
        *stream,
        [](void*, float* buffer, uint32_t count) {
            std::memset(buffer, 0, count * 2 * sizeof(float));
        },
        nullptr));
    EXPECT_EQ(stream->deviceKind.load(), RingDeviceKind::clock);
    int32_t first = getPosition(*stream);
    int32_t now = first;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (now < first + 4410 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int32_t next = getPosition(*stream);
        ASSERT_GE(next, now);
        now = next;
    }
    EXPECT_GE(now, first + 4410);
    close(*stream);
}

TEST(AudioStream, CloseWaitsForAFillThatOutlastsOneSecond) {
    struct Slow {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        std::atomic<bool> finished{false};
    } slow;
    auto stream = std::make_unique<AudioStream>();
    stream->deviceChoice = AudioDeviceChoice::scripted;
    ASSERT_TRUE(start(
        *stream,
        [](void* user, float* buffer, uint32_t count) {
            auto& s = *static_cast<Slow*>(user);
            std::memset(buffer, 0, count * 2 * sizeof(float));
            {
                std::lock_guard<std::mutex> g(s.m);
                s.entered = true;
            }
            s.cv.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1150));
            s.finished = true;
        },
        &slow));
    stream->device.scriptPosition = 4096;
    wake(*stream);
    {
        std::unique_lock<std::mutex> g(slow.m);
        ASSERT_TRUE(slow.cv.wait_for(g, std::chrono::seconds(5), [&] { return slow.entered; }));
    }
    testing::internal::CaptureStderr();
    close(*stream);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(slow.finished);
    EXPECT_NE(said.find("has not ended after 1 s"), std::string::npos) << said;
}
