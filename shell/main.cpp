// viradaz: plays one KTZ module through the sound card.
//
// The run: load the file, open the player, start the audio output with the
// player's render callback, play, wait until the song is heard, say so, wait
// for one key, stop, let 100 ms out, close the output. With standard input not a terminal
// a byte read ends the wait, and at end of input the song plays once: until
// its events are over and the output has been silent for a second.
//
// Nothing waits on the sound device without a limit: its open and its close
// are bounded, a device that stops answering mid-song is replaced by the
// silent clock device until it answers again (the song keeps its time), and
// a signal ends the run within half a second whatever state it is in, with
// the terminal as it was found.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "audio/quiet_thread.h"
#include "engine/synth_engine.h"
#include "platform/console.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/printable.h"
#include "player/song_length.h"
#include "player/timeline.h"
#include "shell/heard_clock.h"
#include "viradaz/version.h"

namespace {

using namespace viradaz;

constexpr int64_t kSilenceToEndBytes = kBytesPerSecond;  // one second
constexpr auto kStopSilence = std::chrono::milliseconds(100);
constexpr int kStatusPeriodMs = 250;
constexpr int kBarWidth = 30;    // the progress bar at full width
constexpr int kMinBarWidth = 5;  // narrower than this, the bar is left out

constexpr const char* kHelp =
    "Usage: viradaz FILE\n"
    "Plays the KTZ module FILE through the default sound output until a key is\n"
    "pressed. Without a sound output, or when it stops answering, the song goes on\n"
    "silently, timed by the clock; a lost output is tried again every 2 seconds.\n"
    "With standard input not a terminal, a byte read ends the run, and at the end\n"
    "of the input the song plays once, to the end of its sound.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

using platform::messages;

// Writes one line of ours on standard error, below no status line.
void note(const std::string& text) {
    platform::clearStatus();
    std::fprintf(messages, "viradaz: %s\n", text.c_str());
    std::fflush(messages);
}

std::string minutesSeconds(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t s = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return text;
}

// "0:07 / 1:16 [#####-----]", cut to fit `width` columns without touching the
// last one, where a terminal would wrap: the bar narrows first, then goes.
std::string statusLineText(int32_t elapsedMs, int64_t totalMs, int width) {
    std::string line = minutesSeconds(elapsedMs) + " / " + minutesSeconds(totalMs);
    int room = width - 1;
    if (room < static_cast<int>(line.size())) return line.substr(0, room > 0 ? room : 0);
    int bar = room - static_cast<int>(line.size()) - 3;
    if (bar > kBarWidth) bar = kBarWidth;
    if (bar < kMinBarWidth) return line;
    int filled = bar;
    if (totalMs > 0 && elapsedMs < totalMs)
        filled = static_cast<int>((elapsedMs < 0 ? 0 : elapsedMs) * bar / totalMs);
    line += " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar - filled), '-');
    line += "]";
    return line;
}

// Everything the run owns lives until the process ends.
struct Run {
    std::vector<uint8_t> image;  // the module file's bytes
    SynthEngine engine;
    ModulePlayer player;
    AudioStream stream;
    HeardClock clock;                  // the stream's byte position as the player's sample
    std::atomic<int64_t> lengthMs{0};  // the song's length as the status line shows it
    int width = 80;                    // the terminal's columns
    uint32_t lossesNoted = 0;          // losses of the output reported so far
    uint32_t returnsNoted = 0;         // and its returns
    bool waitedFromStart = false;      // the output had not answered when the run began
};

// The song's length is the one every program shows (player/song_length.h):
// the audible end of the render `ktz render` makes, with seed 0 as it does,
// although this run seeds its engine freely (the end of a free-running render
// can differ by a few samples). Worked out by rendering the song on a spare
// thread at the lowest priority; until then the last event's time stands.
void measureLength(Run* run) {
    platform::lowerThreadPriority();
    std::unique_ptr<SynthEngine> engine(new (std::nothrow) SynthEngine);
    if (!engine) return;
    const SongLength length = measureSongLength(run->image.data(), run->image.size(), *engine);
    run->lengthMs.store(static_cast<int64_t>(length.endSample * 1000 / kSampleRate));
}

// The song time being heard, from the stream's position.
int32_t heardPlayTimeMs(Run& run) {
    return playTimeMs(run.player, heardSample(run.clock, getPosition(run.stream)));
}

void showStatus(Run& run) {
    if (!platform::statusLineShown()) return;
    platform::showStatusText(statusLineText(heardPlayTimeMs(run), run.lengthMs.load(), run.width));
}

// Opens the player and starts the output with its render callback; the one
// place the stream is started. False when not even the clock device could be
// opened.
bool startOutput(Run& run) {
    open(run.player, run.image.data(), run.image.size(), &run.engine);
    run.stream.deviceChoice = AudioDeviceChoice::automatic;
    if (!start(run.stream, renderAudio, &run.player)) return false;
    setVolume(run.stream, 1.0f);
    return true;
}

// Stops playback, lets 100 ms out and closes the output; a device that does
// not answer is left behind after a short wait.
void stopOutput(Run& run) {
    stop(run.player);
    std::this_thread::sleep_for(kStopSilence);
    close(run.stream);
}

void finish(Run& run) {
    platform::beginFinishing();
    stopOutput(run);
    platform::restoreConsole();
}

[[noreturn]] void exitOnSignal(Run& run) {
    finish(run);
    platform::leave(platform::interruptStatus());
}

// What every wait looks after between its polls: a note when the output is
// lost and when it answers again, the terminal's width and the status line.
void tend(Run& run, bool statusDue) {
    const uint32_t losses = run.stream.outputLosses.load();
    const uint32_t returns = run.stream.outputReturns.load();
    while (run.lossesNoted < losses || run.returnsNoted < returns) {
        if (run.lossesNoted <= run.returnsNoted) {
            ++run.lossesNoted;
            note("the audio output stopped answering; playing on silently");
        } else {
            ++run.returnsNoted;
            note(run.waitedFromStart && run.returnsNoted == 1
                     ? "the audio output answers; playing on"
                     : "the audio output answers again; playing on");
        }
        statusDue = true;
    }
    if (platform::takeResized()) {
        run.width = platform::terminalWidth();
        statusDue = true;
    }
    if (platform::takeRedraw()) statusDue = true;
    if (statusDue) showStatus(run);
}

enum class Wait { key, songOver, signal };

// Waits until the song is heard (the position reaches play's first sample).
bool waitUntilHeard(Run& run) {
    while (heardPlayTimeMs(run) < 0) {
        if (platform::interruptStatus() != 0) return false;
        tend(run, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for a key (or a byte, or for the song to end at end of input).
Wait waitForKey(Run& run) {
    bool inputOpen = true;
    auto nextStatus = std::chrono::steady_clock::now();
    for (;;) {
        if (platform::interruptStatus() != 0) return Wait::signal;
        auto now = std::chrono::steady_clock::now();
        bool statusDue = now >= nextStatus;
        if (statusDue) nextStatus = now + std::chrono::milliseconds(kStatusPeriodMs);
        tend(run, statusDue);
        if (!inputOpen && !run.player.playing.load() &&
            int64_t{getPosition(run.stream)} - run.stream.soundEnd.load() >= kSilenceToEndBytes)
            return Wait::songOver;
        int timeout = inputOpen ? kStatusPeriodMs : 20;
        platform::Input input = platform::waitForInput(timeout, inputOpen);
        if (input == platform::Input::key) return Wait::key;
        if (input == platform::Input::ended) inputOpen = false;  // end of input: play the song out
    }
}

}  // namespace

int main(int argc, char** argv) {
    void* window = platform::foregroundWindow();
    platform::binaryStandardStreams();
    if (argc < 2) {
        std::fputs("ViraDAZ 'file'", stdout);
        return -1;
    }
    const char* path = argv[1];
    if (std::strcmp(path, "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::strcmp(path, "--version") == 0) {
        std::printf("viradaz %s\n", VIRADAZ_VERSION);
        return 0;
    }
    static Run* run = new Run;  // never freed: the player and engine point into it
    LoadResult loaded = loadModuleFile(path, run->image);
    if (loaded.status == LoadStatus::kCannotOpen) {
        std::printf("Can't open %s\n", printable(path).c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "viradaz: %s\n", loaded.reason.c_str());
        return -1;
    }
    if (!loaded.ok()) {
        std::fprintf(stderr, "viradaz: %s\n", printable(describeLoadFailure(path, loaded)).c_str());
        return -1;
    }
    platform::setUpConsole();

    run->stream.window = window;
    if (!startOutput(*run)) {
        std::fprintf(messages, "viradaz: %s: the audio output could not be started\n",
                     printable(path).c_str());
        platform::leave(1);
    }
    if (run->stream.fallbackReason[0] != '\0')
        note(std::string("no audio output (") + run->stream.fallbackReason + "); playing silently");
    // An output that has not answered yet is waited for: that note stands for its loss.
    run->lossesNoted = run->stream.outputLosses.load();
    run->waitedFromStart = run->lossesNoted != 0;
    run->lengthMs.store(
        static_cast<int64_t>(walkTimeline(run->player.module).lastSample * 1000 / kSampleRate));
    if (platform::statusLineShown()) {
        run->width = platform::terminalWidth();
        startQuietThread([] { measureLength(run); }).detach();
    }
    platform::enterKeyMode();

    play(run->player);
    if (!waitUntilHeard(*run)) exitOnSignal(*run);
    std::fputs("now playing [press any key to exit]\n", stdout);
    std::fflush(stdout);
    Wait waited = waitForKey(*run);
    if (waited == Wait::signal) exitOnSignal(*run);
    finish(*run);
    platform::leave(0);
}
