// ktz play below its terminal: the keys, the screen, and the session driven
// through the scripted audio device, where every change must be heard at
// once and leave the samples after it exactly those of ktz render.
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "engine/synth_engine.h"
#include "ktz/play/control.h"
#include "ktz/play/keys.h"
#include "ktz/play/load.h"
#include "ktz/play/screen.h"
#include "ktz/play/session.h"
#include "platform/console.h"
#include "player/module.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "tests/fixtures.h"
#include "tests/golden_songs.h"

using namespace viradaz;
using namespace viradaz::ktz::play;

namespace {

// ---- keys -------------------------------------------------------------------

TEST(PlayKeys, SequencesAndCharacters) {
    const Key left{KeyKind::left, 0}, right{KeyKind::right, 0}, up{KeyKind::up, 0},
        down{KeyKind::down, 0}, home{KeyKind::home, 0}, esc{KeyKind::escape, 0},
        other{KeyKind::other, 0};
    auto ch = [](char c) { return Key{KeyKind::character, c}; };
    // Each case goes through the decoder as one string. An Escape or a sequence still open at the
    // end of the string is settled by a flush, so it too yields a key.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Key> keys;
    } cases[] = {
        {"plain keys", " q+-", {ch(' '), ch('q'), ch('+'), ch('-')}},
        {"arrows, CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {up, down, right, left}},
        {"arrows, SS3 (application mode)", "\x1bOA\x1bOD", {up, left}},
        {"arrows with a modifier", "\x1b[1;5C\x1b[1;2D", {right, left}},
        {"Home in its four forms", "\x1b[H\x1bOH\x1b[1~\x1b[7~", {home, home, home, home}},
        {"Home with a modifier", "\x1b[1;3~", {home}},
        {"other special keys", "\x1b[3~\x1b[5~\x1bOP\x1b[15~", {other, other, other, other}},
        {"Escape alone, flushed", "\x1b", {esc}},
        {"Escape twice", "\x1b\x1b", {esc, esc}},
        {"Alt with a key is the key", "\x1bq", {ch('q')}},
        {"a multi-byte character is one other key",
         "\xc3\xa9"
         "1\xe2\x82\xac"
         "2",
         {other, ch('1'), other, ch('2')}},
        {"an unfinished sequence, flushed", "\x1b[1;", {other}},
        {"a sequence too long to be a key",
         "\x1b[" + std::string(40, '1') + "A1",
         {other, ch('1')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Key> got = decodeKeys(c.bytes);
        // The sizes must agree before the loop indexes both lists; a missing key would otherwise
        // read past the end.
        ASSERT_EQ(got.size(), c.keys.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.keys[i].kind) << i;
            EXPECT_EQ(got[i].character, c.keys[i].character) << i;
        }
    }
}

#if defined(_WIN32)
// A console's key presses reach the decoder in their terminal form.
TEST(PlayKeys, ConsoleKeyPresses) {
    const Key left{KeyKind::left, 0}, right{KeyKind::right, 0}, up{KeyKind::up, 0},
        down{KeyKind::down, 0}, home{KeyKind::home, 0}, esc{KeyKind::escape, 0},
        other{KeyKind::other, 0};
    auto ch = [](char c) { return Key{KeyKind::character, c}; };
    // Each press is turned into terminal text and then decoded, so both halves are checked
    // together. A repeat count of 0 still means one press, a count of 3 gives three keys, and a
    // key without terminal text gives an empty list.
    struct Case {
        const char* what;
        unsigned virtualKey, character, repeat;
        std::vector<Key> keys;
    } cases[] = {
        {"a character", 'Q', 'q', 1, {ch('q')}},
        {"space, held down", VK_SPACE, ' ', 3, {ch(' '), ch(' '), ch(' ')}},
        {"no repeat count", '0', '0', 0, {ch('0')}},
        {"left", VK_LEFT, 0, 1, {left}},
        {"right", VK_RIGHT, 0, 1, {right}},
        {"up", VK_UP, 0, 1, {up}},
        {"down, held down", VK_DOWN, 0, 2, {down, down}},
        {"Home", VK_HOME, 0, 1, {home}},
        {"Escape", VK_ESCAPE, 0x1B, 1, {esc}},
        {"a character beyond ASCII", 'E', 0xE9, 1, {other}},
        {"another special key", VK_F5, 0, 1, {other}},
        {"a key with no terminal form", VK_PAUSE, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Key> got =
            decodeKeys(platform::consoleKeyText(c.virtualKey, c.character, c.repeat));
        EXPECT_EQ(got, c.keys);
    }
}
#endif

TEST(PlayKeys, ASequenceInPiecesIsOneKey) {
    KeyDecoder d;
    // An Escape byte may be the key itself or the start of a sequence, so feed gives nothing yet
    // and pending reports the open state. A caller ends the wait with flush.
    EXPECT_FALSE(d.feed(0x1b));
    EXPECT_TRUE(d.pending());
    EXPECT_FALSE(d.feed('['));
    EXPECT_FALSE(d.feed('1'));
    const auto k = d.feed('~');
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind, KeyKind::home);
    EXPECT_FALSE(d.pending());
    // The finished sequence left nothing behind, so a late flush must not invent a second key.
    EXPECT_FALSE(d.flush());
}

// ---- times, text and the screen ----------------------------------------------

TEST(PlayScreen, Clock) {
    // A missing value means the text must be refused. A lone number may exceed 59, but fields
    // after a colon may not, and a fraction is accepted in the last field: 1:02:03.5 is 3600 + 120
    // + 3.5 = 3723.5. One day, 86400 seconds, is the largest time accepted.
    struct Case {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"90", 90.0},
        {"1:30", 90.0},
        {"1:30.5", 90.5},
        {"1:02:03.5", 3723.5},
        {"0", 0.0},
        {"0.25", 0.25},
        {"86400", 86400.0},
        {"86401", std::nullopt},
        {"1:60", std::nullopt},
        {"1.5:00", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1::2", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"a", std::nullopt},
        {"1e3", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseClock(c.text), c.seconds);
    }
    EXPECT_EQ(clockText(0), "0:00.0");
    // The argument counts samples: this is 83.4 seconds and one sample. The text drops what is
    // below a tenth and does not round up.
    EXPECT_EQ(clockText(44100 * 83 + 4410 * 4 + 1), "1:23.4");
    EXPECT_EQ(clockText(uint64_t{44100} * 3723), "1:02:03.0");
}

TEST(PlayScreen, AMessageIsWrappedWhole) {
    const std::string text =
        "song.json: channels[2].notes[14].key: unknown key name \"H4\" (like C4, F#3 or Bb2, "
        "from C-1 to G9); playing the last good version";
    const std::vector<std::string> lines = wrapText(text, 40);
    ASSERT_GE(lines.size(), 3u);
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), 40u) << l;
        joined += (joined.empty() ? "" : " ") + l;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(wrapText(text, 20, 2).back().substr(17), "...");
}

TEST(PlayScreen, TextIsCutByColumnsAndControlsAreReplaced) {
    EXPECT_EQ(fitText("abc", 2), "ab");
    EXPECT_EQ(fitText("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
    EXPECT_EQ(fitText("a\x1b[31mb\n", 40), "a<U+001B>[31mb<U+000A>");
    EXPECT_EQ(fitText("\x1b]0;x\x07", 3), "<U+");
}

ScreenState fullState() {
    ScreenState s;
    s.name = "a rather long file name of a song that goes on and on.song.json";
    s.fileCount = 3;
    s.fileIndex = 1;
    s.position = 44100 * 75;
    s.length = 44100 * 200;
    s.loop = LoopMode::list;
    s.watching = true;
    s.voices = 16;
    s.masterPeak = 1.4f;
    s.clipped = 489;
    s.lastEvent = 44100 * 180;
    s.load = 0.03f;
    s.message = "song.json: 12:3: something is wrong; playing the last good version";
    s.messageIsError = true;
    for (int ch = 1; ch <= 16; ++ch) {
        ChannelRow r;
        r.channel = ch;
        r.peak = 1.0f / static_cast<float>(ch);
        r.muted = ch == 3;
        r.silent = ch == 3;
        r.solo = false;
        r.patch = ch == 2 ? "Deep Bass" : ch == 5 ? "A Patch With A Very Long Name Indeed" : "";
        s.channels.push_back(r);
    }
    return s;
}

// Counts the columns a line takes on a terminal. A colour sequence, from Escape to its closing m,
// takes none, and UTF-8 continuation bytes (binary 10xxxxxx) are skipped so that a multi-byte
// character counts once. Each character is taken to be one column wide.
int visibleColumns(const std::string& line) {
    int n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

TEST(PlayScreen, FitsEverySizeAndShowsAllChannelsIn80x24) {
    const ScreenState full = fullState();
    ScreenState help = full;
    help.help = true;
    struct Size {
        int width, height;
    } sizes[] = {{80, 24}, {132, 50}, {60, 12}, {40, 6}, {20, 3}, {80, 1}};
    for (const ScreenState& state : {full, help}) {
        for (const Size& z : sizes) {
            for (bool color : {false, true}) {
                SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height) +
                             (color ? " colour" : "") + (state.help ? " help" : ""));
                const auto lines = drawScreen(state, z.width, z.height, color);
                EXPECT_LE(static_cast<int>(lines.size()), z.height);
                EXPECT_FALSE(lines.empty());
                for (const std::string& l : lines) {
                    EXPECT_LE(visibleColumns(l), z.width) << l;
                    if (!color) {
                        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
                    }
                }
            }
        }
    }
    const auto lines = drawScreen(full, 80, 24, false);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    for (int ch = 1; ch <= 16; ++ch) {
        char row[8];
        std::snprintf(row, sizeof row, " %-3d", ch);
        EXPECT_NE(all.find(row), std::string::npos) << "channel " << ch;
    }
    EXPECT_NE(all.find("last good version"), std::string::npos);
    EXPECT_NE(all.find(" 3   M ["), std::string::npos) << "the mute mark";
    EXPECT_NE(all.find("1:15.0 / 3:20.0"), std::string::npos);
    EXPECT_NE(all.find("file 2 of 3"), std::string::npos);
    EXPECT_NE(all.find("peak +2.9 dB  clip 489"), std::string::npos) << all;
    EXPECT_NE(all.find("|"), std::string::npos) << "the last event on the bar";
    EXPECT_NE(all.find(" dB  Deep Bass\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" dB  A Patch With A V\n"), std::string::npos) << "a fifth of the width";
}

// ---- the session, on the scripted device ---------------------------------------

// A song of a few seconds: the busy golden song's bars six times over, with
// its sends, delays and reverb, so that it has a tail.
const std::vector<uint8_t>& song() {
    // Built once on first use and shared by the tests, which take it by constant reference.
    static const std::vector<uint8_t> image = [] {
        ModuleData one = golden::busySong();
        // The source of the repeats has to be a separate copy, because repeat empties its output
        // before it reads the events.
        ModuleData d = one;
        const uint32_t period = 96;
        auto repeat = [&](auto& out, const auto& events) {
            out.clear();
            for (uint32_t k = 0; k < 6; ++k)
                for (auto e : events) {
                    // Copy k is moved on by k times 96 ticks, so the sixth starts at tick 480.
                    // Whole passes are appended one after another, which keeps the ticks in order
                    // as long as the source's events lie within one period.
                    e.tick += k * period;
                    out.push_back(e);
                }
        };
        for (int ch = 0; ch < kChannels; ++ch) {
            // Notes and program changes are repeated; all other data stays as it was copied.
            repeat(d.channels[ch].notes, one.channels[ch].notes);
            repeat(d.channels[ch].programs, one.channels[ch].programs);
        }
        return fixtures::makeModule(d);
    }();
    return image;
}

// ktz render's samples: `samples` of them, or the whole render.
std::vector<float> reference(const std::vector<uint8_t>& image, std::optional<uint64_t> samples) {
    // The yardstick for the session tests: an offline render with seed 0, collected as interleaved
    // stereo, two floats per sample. With no sample count the render goes on to its own end, which
    // is how the length of the song is found.
    std::vector<float> out;
    auto engine = std::make_unique<SynthEngine>();
    OfflineRenderOptions options;
    options.seed = 0;
    options.lengthSamples = samples;
    renderOffline(image.data(), image.size(), *engine, options, [&](const float* s, uint32_t n) {
        out.insert(out.end(), s, s + 2 * size_t{n});
        return true;
    });
    return out;
}

// Makes a loaded file from an image in memory. The path is just a name, and the facts are worked
// out from the image.
LoadedFile fileOf(const std::vector<uint8_t>& image) {
    LoadedFile f;
    f.path = "test.ktz";
    f.image = image;
    f.facts = factsOf(image);
    return f;
}

// A session on the scripted device, and everything the device would play:
// `heard` holds the stream by index, later renders replacing what was taken back.
struct Rig {
    std::unique_ptr<AudioStream> stream = std::make_unique<AudioStream>();
    std::unique_ptr<Session> session = std::make_unique<Session>();
    std::vector<float> heard;
    int64_t base = 0;      // stream index of heard[0]
    uint32_t playPos = 0;  // the scripted play position, bytes
    int64_t played = 0;    // samples the device has played since the start
    // The controller's clock in tickUntil, which runs ahead of the real one.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

    static void record(void* user, float* buffer, uint32_t count) {
        Rig& r = *static_cast<Rig*>(user);
        // Must be read before the fill, which moves produced on. It is the stream index of the
        // buffer's first sample.
        const int64_t at = r.session->produced;
        fillCallback(r.session.get(), buffer, count);
        const auto from = static_cast<size_t>(2 * (at - r.base));
        // The record grows but does not shrink. After a change has moved produced back, the new
        // samples land on the same indexes and overwrite those that were taken back unheard.
        if (r.heard.size() < from + 2 * size_t{count}) r.heard.resize(from + 2 * size_t{count});
        std::copy(buffer, buffer + 2 * size_t{count}, r.heard.begin() + static_cast<long>(from));
    }

    Rig() {
        stream->deviceChoice = AudioDeviceChoice::scripted;
        // No thread fills the ring, so fills happen where play asks for them and the test does not
        // depend on timing.
        stream->runFillThread = false;
        stream->callbackSamples = 2 * kPieceSamples;  // as ktz play has it
        session->stream = stream.get();
        EXPECT_TRUE(start(*stream, record, this));
        std::lock_guard<std::mutex> guard(stream->lock);
        // What the start queued is taken back except for the margin, and the bytes are turned into
        // samples before they are subtracted. Base then marks the index where the first song will
        // begin. The lock is held because the stream's queue is being changed.
        session->produced -= discardQueued(*stream, kDiscardMarginBytes) / kFrameBytes;
        base = session->produced;
    }
    ~Rig() {
        // The session has to let go of its version before the stream is closed. That version must
        // still exist here, so tests declare it before the rig.
        switchTo(*session, nullptr, 0, true);
        close(*stream);
    }
    // The device plays `samples` on, in fills of at most 1024.
    void play(uint64_t samples) {
        while (samples > 0) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(samples, 1024));
            // A sample takes four bytes in the ring and the mask wraps the position at its end.
            // The new position is given to the device before the fill, which can then use the room
            // just played. A call for 30000 samples makes 29 steps of 1024 and one of 304.
            playPos = (playPos + 4 * n) & kRingMask;
            played += n;
            stream->device.scriptPosition = playPos;
            fillOnce(*stream);
            samples -= n;
        }
    }
    // The stream index being heard: the first sample produced is heard once
    // the device has played the margin kept before it.
    int64_t heardIndex() const { return base + played - kDiscardMarginBytes / 4; }
    // The heard samples from stream index `at`, `count` of them.
    std::vector<float> from(int64_t at, uint64_t count) const {
        // The index is turned into an offset from base, two floats per sample. The whole range
        // must already have been rendered and must not start before base, as the iterators are not
        // checked.
        const auto i = static_cast<size_t>(2 * (at - base));
        return {heard.begin() + static_cast<long>(i),
                heard.begin() + static_cast<long>(i + 2 * count)};
    }
};

// Cuts count samples out of an interleaved stereo render; at counts samples too, so sample 100
// starts at float 200.
std::vector<float> slice(const std::vector<float>& v, uint64_t at, uint64_t count) {
    return {v.begin() + static_cast<long>(2 * at), v.begin() + static_cast<long>(2 * (at + count))};
}

std::unique_ptr<Version> ready(const std::vector<uint8_t>& image) {
    // Kept across calls, so each version made here gets its own number and can be told apart in
    // what heardNow reports.
    static uint32_t generation = 0;
    auto v = makeVersion(fileOf(image), ++generation, 0);
    EXPECT_TRUE(v);
    // Waiting for the preparing thread keeps the tests from depending on how far it had got when a
    // seek or a change comes.
    v->preparer.join();  // snapshots all the way
    return v;
}

TEST(PlaySession, ChangesAreHeardAtOnceAndTheSamplesAfterThemAreTheRender) {
    // Six seconds, 264600 samples, reach past the furthest stretch compared below, which ends near
    // sample 130000.
    const std::vector<float> ref = reference(song(), 6 * 44100);
    auto v = ready(song());  // outlives the rig, which plays it to the end
    Rig rig;
    switchTo(*rig.session, v.get(), 0, true);
    rig.play(30000);
    // Nothing taken back lies in the past: the first stretch is the render's start.
    EXPECT_EQ(rig.from(rig.base, 20000), slice(ref, 0, 20000));

    // A seek: heard from the margin past the play position on, exactly.
    seekTo(*rig.session, 100000);
    // The seek has already moved produced back, so this is the stream index at which song sample
    // 100000 will lie.
    const int64_t seekPoint = rig.session->produced;
    EXPECT_LE(seekPoint - (rig.base + 30000), int64_t{kDiscardMarginBytes / 4} + 8)
        << "taken back from just past what the device has";
    rig.play(40000);
    EXPECT_EQ(rig.from(seekPoint, 30000), slice(ref, 100000, 30000));
    const Heard h = heardNow(*rig.session);
    ASSERT_TRUE(h.started);
    EXPECT_EQ(h.generation, v->generation);
    // The position reported is that of the sample being heard, not of the last one rendered: when
    // the device is 5000 samples past the seek point, it must read 105000.
    EXPECT_EQ(h.position, 100000 + static_cast<uint64_t>(rig.heardIndex() - seekPoint));

    // Volume and loop changes take back and render anew without a seam.
    const uint64_t songAt = songPosition(*rig.session);
    // The position rendered so far was noted just before this call. The change takes queued
    // samples back, so rendering resumes at an earlier song position than that.
    setVolume(*rig.session, 0.5f);
    const int64_t volumePoint = rig.session->produced;
    setLoopSong(*rig.session, true);
    rig.play(20000);
    const uint64_t volumeSong = 100000 + static_cast<uint64_t>(volumePoint - seekPoint);
    EXPECT_LT(volumeSong, songAt);
    // The samples match the full-volume render because the session does not scale them. The volume
    // is held as a gain in the stream, here 0.5 * 32768 = 16384.
    EXPECT_EQ(rig.from(volumePoint, 15000), slice(ref, volumeSong, 15000));
    EXPECT_EQ(rig.stream->volumeGain.load(), 0.5f * 32768.0f);
}

// Each piece's master peak is the largest magnitude of every sample of it,
// both sides: the meter reads the whole block. The clip count grows by the
// samples of the piece that the output clips at the volume played (here
// twice full, so that some do).
TEST(PlaySession, TheMasterMeterReadsEveryPieceWholeAndCountsWhatClips) {
    auto v = ready(song());
    Rig rig;
    setVolume(*rig.session, 2.0f);
    switchTo(*rig.session, v.get(), 0, true);
    rig.play(60000);
    const Session& s = *rig.session;
    ASSERT_GT(s.logCount, 50u);
    const float limit = 32600.5f / (2.0f * 32768.0f);
    uint64_t clipped = 0;
    for (uint32_t k = s.logCount; k-- > 0;) {
        const LogEntry& e = s.log[(s.logNext + kLogEntries - 1 - k) % kLogEntries];
        const std::vector<float> piece = rig.from(e.streamStart, e.count);
        float peak = 0.0f;
        for (float x : piece) peak = std::max(peak, std::fabs(x));
        ASSERT_EQ(e.masterPeak, peak) << "the piece at " << e.streamStart;
        for (size_t i = 0; i < piece.size(); i += 2)
            clipped += std::fabs(piece[i]) > limit || std::fabs(piece[i + 1]) > limit;
        if (k == s.logCount - 1) clipped = e.clipped;  // the oldest entry held: the count so far
        ASSERT_EQ(e.clipped, clipped) << "the piece at " << e.streamStart;
    }
    EXPECT_GT(clipped, 0u);
}

TEST(PlaySession, PauseHoldsThePositionAndResumesWithoutAGap) {
    const std::vector<float> ref = reference(song(), 6 * 44100);
    auto v = ready(song());  // outlives the rig, which plays it to the end
    Rig rig;
    switchTo(*rig.session, v.get(), 0, true);
    rig.play(50000);
    setPaused(*rig.session, true);
    const int64_t pausePoint = rig.session->produced;
    const uint64_t at = rig.session->pausedAt;
    // The song began at base with position 0, so its position at the pause must equal the number
    // of samples since then.
    EXPECT_EQ(at, static_cast<uint64_t>(pausePoint - rig.base)) << "nothing was skipped";
    rig.play(30000);
    const std::vector<float> fading = rig.from(pausePoint, kFadeSamples + 5000);
    for (uint32_t i = 0; i < kFadeSamples; ++i) {
        // The gain falls in equal steps from just under 1 to exactly 0 on the last sample; a fade
        // of four would run 0.75, 0.5, 0.25, 0. Floats are compared exactly, so the expression has
        // to stay in this form.
        const float gain = static_cast<float>(kFadeSamples - 1 - i) / kFadeSamples;
        ASSERT_EQ(fading[2 * i], ref[2 * (at + i)] * gain) << i;
        ASSERT_EQ(fading[2 * i + 1], ref[2 * (at + i) + 1] * gain) << i;
    }
    EXPECT_TRUE(std::all_of(fading.begin() + 2 * kFadeSamples, fading.end(),
                            [](float x) { return x == 0.0f; }));
    const Heard held1 = heardNow(*rig.session);
    rig.play(10000);
    const Heard held2 = heardNow(*rig.session);
    // Both readings, 10000 samples apart, must give the pause point. The fade plays song samples
    // beyond it, but they do not count as progress.
    EXPECT_EQ(held1.position, at);
    EXPECT_EQ(held2.position, at);
    EXPECT_EQ(held2.transport, Transport::paused);

    setPaused(*rig.session, false);
    const int64_t resumePoint = rig.session->produced;
    rig.play(30000);
    const std::vector<float> resumed = rig.from(resumePoint, 20000);
    for (uint32_t i = 0; i < kFadeSamples; ++i) {
        // The song resumes at the pause point, not after the fade, so the faded samples are heard
        // a second time. The gain now climbs from 1/kFadeSamples to exactly 1, and what follows is
        // the plain render.
        const float gain = static_cast<float>(i + 1) / kFadeSamples;
        ASSERT_EQ(resumed[2 * i], ref[2 * (at + i)] * gain) << i;
    }
    EXPECT_EQ(slice(resumed, kFadeSamples, 20000 - kFadeSamples),
              slice(ref, at + kFadeSamples, 20000 - kFadeSamples));
}

TEST(PlaySession, UnmutingBringsTheChannelBackExactly) {
    const std::vector<float> ref = reference(song(), 6 * 44100);
    auto v = ready(song());  // outlives the rig, which plays it to the end
    Rig rig;
    switchTo(*rig.session, v.get(), 0, true);
    rig.play(20000);
    // Bit 1 stands for channel index 1. The other channels play on, so the output must differ from
    // the full render but not fall silent.
    setMuted(*rig.session, 1u << 1);
    const int64_t mutePoint = rig.session->produced;
    const uint64_t mutedFrom = static_cast<uint64_t>(mutePoint - rig.base);
    rig.play(40000);
    EXPECT_NE(rig.from(mutePoint, 30000), slice(ref, mutedFrom, 30000));
    const Heard h = heardNow(*rig.session);
    EXPECT_EQ(h.channelPeaks[1], 0.0f) << "a muted channel's meter is empty";
    EXPECT_GT(h.channelPeaks[0], 0.0f);

    setMuted(*rig.session, 0);
    const int64_t unmutePoint = rig.session->produced;
    // The song keeps moving while the channel is muted, so the unmute point lies as far on in the
    // song as in the stream.
    const uint64_t heardFrom = mutedFrom + static_cast<uint64_t>(unmutePoint - mutePoint);
    rig.play(40000);
    // An exact match means the channel returns with the state it would have had without the mute,
    // including held notes and effect tails.
    EXPECT_EQ(rig.from(unmutePoint, 30000), slice(ref, heardFrom, 30000));
}

TEST(PlaySession, ASongEndsWhereKtzRenderEndsItAndLoopsExactly) {
    const std::vector<float> whole = reference(song(), std::nullopt);
    const uint64_t length = whole.size() / 2;
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        auto v = ready(song());
        Rig rig;
        setLoopSong(*rig.session, loop);
        switchTo(*rig.session, v.get(), 0, true);
        rig.play(2 * length + 30000);
        EXPECT_EQ(rig.from(rig.base, length), whole);
        const std::vector<float> after = rig.from(rig.base + static_cast<int64_t>(length), length);
        if (loop) {
            EXPECT_EQ(after, whole) << "the second time round";
        } else {
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float x) { return x == 0.0f; }));
            EXPECT_TRUE(reachedEnd(*rig.session));
            const Heard h = heardNow(*rig.session);
            EXPECT_EQ(h.transport, Transport::ended);
            EXPECT_EQ(h.position, length);
            v->measurer.join();
            EXPECT_EQ(v->length.load(), length) << "the length shown is where it ends";
        }
    }
}

// ---- the controller: keys and --watch --------------------------------------------

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device random;
        // Creating the directory returns false when the name is already taken, so the loop draws
        // another number until it has made a directory of its own.
        do {
            path = std::filesystem::temp_directory_path() /
                   ("ktz-play-test." + std::to_string(random()));
        } while (!std::filesystem::create_directory(path));
    }
    ~TempDir() {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Writes the file as editors save it, last written `mtimeSeconds` after a
// time an hour ago.
void writeFile(const std::filesystem::path& p, const std::string& text, int64_t mtimeSeconds) {
    // Fixed at the first call, so the times given to later writes differ by just the seconds asked
    // for, however fast the test runs. Offsets of about 1000 seconds stay in the past.
    static const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    const std::filesystem::path tmp = p.string() + ".new";
    // The unnamed stream is closed at the end of this statement. The text must be on disk before
    // the time is set, or the late write would change it again. The rename comes last, so a
    // watcher finds either the old file or the finished new one.
    std::ofstream(tmp) << text;
    std::filesystem::last_write_time(tmp, base + std::chrono::seconds(mtimeSeconds));
    std::filesystem::rename(tmp, p);
}

std::string songText(const std::string& note, double length) {
    // The raw text is broken off twice to insert the note and the length of the first note;
    // to_string writes 2 as 2.000000. The note goes in unescaped, so it must be a plain name such
    // as C4. Two versions that differ in this note alone give different sound.
    return R"({"ticksPerQuarter": 96, "tempo": [{"time": "1:1", "bpm": 120}],
  "patches": [{"name": "p", "program": 0, "osc1": {"mode": "sine", "volume": 128},
               "env1": {"attack": 0, "decay": 64, "sustain": 100, "release": 20}}],
  "channels": [{"channel": 1, "notes": [["1:1", ")" +
           note + R"(", )" + std::to_string(length) + R"(, 100], ["3:1", "C5", 4, 100]]},
               {"channel": 2, "notes": [["1:1", "C3", 8, 90]]}]})";
}

// Ticks the controller, 50 ms of its clock (rig.clock) a tick, until `done`,
// for at most three minutes. The device plays 10 ms a tick for the first
// second of sound and then waits: a new version takes over once the
// lowest-priority thread that prepares it is far enough, and on a loaded
// machine that thread gets next to no time (under the sanitizers, with four
// busy processes a core, close to a minute for this song).
template <typename F>
bool tickUntil(Controller& c, Rig& rig, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (i < 100) rig.play(441);
        rig.clock += std::chrono::milliseconds(50);
        c.tick(rig.clock);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(PlayControl, WatchPicksUpAnEditAndSurvivesABrokenOne) {
    TempDir dir;
    const auto path = dir.path / "edit.song.json";
    writeFile(path, songText("C4", 2), 1000);
    Rig rig;
    PlayOptions options;
    options.files = {path.string()};
    options.watch = true;
    Controller c(*rig.session, options);
    ASSERT_TRUE(c.begin());
    const uint32_t first = c.current()->generation;
    rig.play(44100);

    // A broken edit: the error is shown and the last good version plays on.
    writeFile(path, "{\"ticksPerQuarter\": 96, \"channels\": [", 1001);
    EXPECT_TRUE(tickUntil(c, rig, [&] { return !c.message().empty(); }));
    EXPECT_NE(c.message().find("edit.song.json"), std::string::npos) << c.message();
    EXPECT_NE(c.message().find("last good version"), std::string::npos) << c.message();
    // A version that failed to load must not replace the one playing, and the generation is what
    // tells them apart.
    EXPECT_EQ(c.current()->generation, first);
    const ScreenState s = c.screen();
    EXPECT_TRUE(s.messageIsError);
    EXPECT_EQ(s.transport, Transport::playing);

    // A good edit: the new version takes over from the same position.
    const uint64_t before = heardNow(*rig.session).position;
    writeFile(path, songText("E4", 2), 1002);
    ASSERT_TRUE(tickUntil(c, rig, [&] { return c.current()->generation != first; }));
    EXPECT_TRUE(c.message().empty() || !c.screen().messageIsError);
    const uint64_t after = songPosition(*rig.session);
    EXPECT_GE(after, before);
    // The upper bound of three seconds leaves room for the sound played while the edit was being
    // noticed and loaded; a restart from the beginning would fail the lower bound above.
    EXPECT_LT(after, before + 3 * 44100) << "it goes on from where it was";
    // What follows is the new song's render from there.
    const int64_t point = rig.session->produced;
    rig.play(20000);
    LoadedFile edited;
    std::vector<std::string> errors;
    // The edited file is loaded again here to obtain its image for an independent render.
    ASSERT_TRUE(loadFile(path.string(), edited, errors));
    // The render starts at the song's beginning, so equality from this point means the new version
    // sounds as if it had been playing all along. The extra 20000 samples cover the 10000
    // compared.
    const std::vector<float> ref = reference(edited.image, after + 20000);
    EXPECT_EQ(rig.from(point, 10000), slice(ref, after, 10000));
}

// --watch on a file that is broken at the start waits for a good save;
// a save that becomes a FIFO or disappears is shown while the last good
// version plays on; only the errors of the latest save stand at the end.
TEST(PlayControl, WatchWaitsForAGoodSaveAndSaysWhatBecameOfTheFile) {
    TempDir dir;
    const auto path = dir.path / "late.song.json";
    writeFile(path, "{\"channels\": [", 1000);
    Rig rig;
    PlayOptions options;
    options.files = {path.string()};
    options.watch = true;
    Controller c(*rig.session, options);
    c.holdWatchErrors = true;
    ASSERT_TRUE(c.begin()) << "it waits rather than giving up";
    EXPECT_EQ(c.current(), nullptr);
    EXPECT_NE(c.message().find("waiting for a good save"), std::string::npos) << c.message();
    EXPECT_FALSE(c.standingErrors().empty());
    EXPECT_EQ(c.exitStatus(), 1);
    EXPECT_NE(c.screen().name.find("late.song.json"), std::string::npos);

    writeFile(path, songText("C4", 2), 1001);
    ASSERT_TRUE(tickUntil(c, rig, [&] { return c.current() != nullptr; }));
    EXPECT_TRUE(c.standingErrors().empty());
    EXPECT_EQ(c.exitStatus(), 0);

    // A broken save stands until a good one follows.
    writeFile(path, "{\"channels\": [", 1002);
    EXPECT_TRUE(tickUntil(c, rig, [&] { return !c.standingErrors().empty(); }));
    writeFile(path, songText("D4", 2), 1003);
    EXPECT_TRUE(tickUntil(c, rig, [&] { return c.standingErrors().empty(); }));
    EXPECT_TRUE(c.takeErrors().empty()) << "held for the end, not printed on the way";

    // A FIFO in its place is refused at once, not waited on, and what plays
    // plays on.
#if !defined(_WIN32)
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(tickUntil(c, rig, [&] {
        return c.message().find("not a regular file") != std::string::npos;
    })) << c.message();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_NE(c.current(), nullptr);
#endif

    std::filesystem::remove(path);
    EXPECT_TRUE(tickUntil(c, rig, [&] {
        return c.message().find("the file is gone; playing the last good version") !=
               std::string::npos;
    })) << c.message();
    EXPECT_NE(c.current(), nullptr);
}

// A MIDI file plays as its import, with the patches named after the bank's.
TEST(PlayLoad, AMidiFileIsImportedAndItsPatchesNamed) {
    TempDir dir;
    const auto path = dir.path / "tune.mid";
    std::ofstream(path, std::ios::binary) << fixtures::tinyMidi();
    LoadedFile file;
    std::vector<std::string> errors;
    ASSERT_TRUE(loadFile(path.string(), file, errors)) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(file.kind, ktz::InputKind::midi);
    EXPECT_EQ(file.facts.channelsWithNotes, 1u);
    EXPECT_FALSE(file.facts.patchNames[0].empty());
}

// The bar and beat on the screen are the library's musical position: bars
// count from tick 0, so a song whose first event is a bar in starts in bar 2,
// and a time signature inside a bar starts the next one there.
TEST(PlayLoad, BarsAndBeatsAreTheLibrarysMusicalPosition) {
    ModuleData d = fixtures::makeModuleData();
    d.tempos = {{384, 500000, 4, 4}, {768, 400000, 3, 4}, {1000, 600000, 6, 8}};
    for (uint32_t tick : {384u, 500u, 768u, 1000u, 1100u, 1400u})
        fixtures::addNote(d, 0, tick, 60, 100, 10);
    const std::vector<uint8_t> image = fixtures::makeModule(d);
    const SongFacts facts = factsOf(image);
    Player p;
    ASSERT_TRUE(open(p, image.data(), image.size(), PlayerConfig{}));
    for (uint64_t sample = 0; sample < 200000; sample += 4999) {
        SCOPED_TRACE(sample);
        seek(p, sample);
        const MusicalPosition want = musicalPosition(p);
        const SongPlace got = placeAt(facts, sample);
        EXPECT_EQ(got.bar, want.place.bar);
        EXPECT_EQ(got.beat, want.place.beat);
        EXPECT_EQ(got.numerator, want.place.numerator);
        EXPECT_EQ(got.denominator, want.place.denominator);
        EXPECT_DOUBLE_EQ(got.bpm, 60e6 / want.tempo);
    }
    EXPECT_EQ(placeAt(facts, 0).bar, 2u);
}

TEST(PlayControl, MuteSoloAndLoopKeys) {
    TempDir dir;
    const auto path = dir.path / "keys.song.json";
    writeFile(path, songText("C4", 2), 1000);
    Rig rig;
    PlayOptions options;
    options.files = {path.string()};
    Controller c(*rig.session, options);
    ASSERT_TRUE(c.begin());
    auto press = [&](const std::string& bytes) {
        for (const Key& k : decodeKeys(bytes)) c.key(k);
    };
    struct Step {
        const char* keys;
        uint32_t mask;  // channels not heard
    } steps[] = {
        {"1", 0x0001},    {"2", 0x0003},  {"1", 0x0002},  {"g", 0x8002},
        {"g2", 0x0000},   {"s2", 0xFFFD}, {"s3", 0xFFF9}, {"1", 0xFFF9},
        {"s2s3", 0x0001}, {"1", 0x0000},  {"sx", 0x0000},  // not a channel key: solo is off again
        {"12s3", 0xFFFB}, {"!", 0x0000},                   // every channel heard again
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keys);
        press(step.keys);
        EXPECT_EQ(c.mutedMask(), step.mask);
        EXPECT_EQ(c.current()->playback.mutedChannels.load(), step.mask);
    }
    EXPECT_EQ(c.screen().loop, LoopMode::off);
    press("l");
    EXPECT_EQ(c.screen().loop, LoopMode::song);
    EXPECT_TRUE(rig.session->loopSong);
    press("l");
    EXPECT_EQ(c.screen().loop, LoopMode::list);
    EXPECT_FALSE(rig.session->loopSong);
    press("l");
    EXPECT_EQ(c.screen().loop, LoopMode::off);
    press("?");
    EXPECT_TRUE(c.screen().help);
    press("1");
    EXPECT_FALSE(c.screen().help) << "any key closes the help";
    EXPECT_EQ(c.mutedMask(), 0u) << "and does nothing else";
    press("q");
    EXPECT_TRUE(c.finished());
}

}  // namespace
