// viradaz: plays one KTZ module through the sound card.
//
// The run: load the file, open the player, start the audio output with the
// player's render callback, play, wait until the song is heard, say so, wait
// for one key, stop, let 100 ms of silence out, close the output. With
// standard input not a terminal a byte read ends the wait, and at end of input
// the song plays once: until its events are over and the output has been
// silent for a second.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "engine/synth_engine.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/timeline.h"
#include "shell/heard_clock.h"

namespace {

using namespace viradaz;

constexpr int64_t kSilenceToEndBytes = kBytesPerSecond;  // one second
constexpr auto kStopSilence = std::chrono::milliseconds(100);
constexpr int kStatusPeriodMs = 250;
constexpr int kBarWidth = 30;
constexpr auto kStallLimit = std::chrono::seconds(3);  // no movement this long: the output died

// The console as the run found it, restored on every way out.
struct Console {
    bool keyboard = false;     // standard input is a terminal
    bool rawMode = false;      // the terminal is switched and must be restored
    termios saved{};           // its settings before the switch
    bool statusLine = false;   // standard error is a terminal: show the status line
    bool statusShown = false;  // a status line is on the screen
};

Console console;
volatile std::sig_atomic_t caughtSignal = 0;
volatile std::sig_atomic_t finishing = 0;  // set while the output closes
int wakePipe[2] = {-1, -1};                // written by the signal handler, polled by the waits

void onSignal(int sig) {
    if (finishing) {
        // A second request while the output closes: leave at once, console restored.
        if (console.statusShown) {
            ssize_t ignored = write(STDERR_FILENO, "\r\033[K", 4);
            (void)ignored;
        }
        if (console.rawMode) tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
        _exit(128 + sig);
    }
    if (caughtSignal == 0) caughtSignal = sig;
    int saved = errno;
    if (wakePipe[1] >= 0) {
        ssize_t ignored = write(wakePipe[1], "s", 1);
        (void)ignored;
    }
    errno = saved;
}

void installSignalHandlers() {
    if (pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the run unrestored
}

void restoreConsole() {
    if (console.statusShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        console.statusShown = false;
    }
    if (console.rawMode) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &console.saved);
        console.rawMode = false;
    }
}

// Non-canonical input without echo; signals from the keyboard still work.
void enterKeyMode() {
    if (!console.keyboard || tcgetattr(STDIN_FILENO, &console.saved) != 0) return;
    termios raw = console.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    console.rawMode = true;  // set first: a signal right now still restores
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) console.rawMode = false;
}

// One more byte of a key already begun, if it follows within a moment.
bool nextKeyByte(unsigned char& c) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) return false;
    return read(STDIN_FILENO, &c, 1) == 1;
}

// Reads the rest of a key whose first byte was `first`: the whole escape
// sequence of a special key, or the whole of a multi-byte character.
void consumeKey(unsigned char first) {
    unsigned char c = 0;
    if (first == 0x1B) {
        if (!nextKeyByte(c)) return;  // Escape alone
        if (c == '[') {
            // Control sequence: parameters and intermediates up to a final byte.
            for (int i = 0; i < 32 && nextKeyByte(c); ++i)
                if (c >= 0x40 && c <= 0x7E) return;
        } else if (c == 'O') {
            nextKeyByte(c);  // SS3: one more byte (F1..F4, keypad)
        }
        return;
    }
    int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    for (int i = 0; i < more && nextKeyByte(c); ++i) {
    }
}

std::string minutesSeconds(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t s = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return text;
}

void showStatus(int32_t elapsedMs, int64_t totalMs) {
    if (!console.statusLine) return;
    int filled = kBarWidth;
    if (totalMs > 0 && elapsedMs < totalMs)
        filled = static_cast<int>((elapsedMs < 0 ? 0 : elapsedMs) * kBarWidth / totalMs);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    std::fprintf(stderr, "\r%s / %s [%s]\033[K", minutesSeconds(elapsedMs).c_str(),
                 minutesSeconds(totalMs).c_str(), bar.c_str());
    std::fflush(stderr);
    console.statusShown = true;
}

// Everything the run owns lives until the process ends.
struct Run {
    std::vector<uint8_t> image;  // the module file's bytes
    SynthEngine engine;
    ModulePlayer player;
    AudioStream stream;
    HeardClock clock;  // the stream's byte position as the player's sample
};

// The song time being heard, from the stream's position.
int32_t heardPlayTimeMs(Run& run) {
    return playTimeMs(run.player, heardSample(run.clock, getPosition(run.stream)));
}

// Stops playback, lets 100 ms of silence out and closes the output.
void finish(Run& run) {
    finishing = 1;
    stop(run.player);
    std::this_thread::sleep_for(kStopSilence);
    close(run.stream);
    restoreConsole();
}

[[noreturn]] void exitOnSignal(Run& run) {
    finish(run);
    std::fflush(stdout);
    std::_Exit(128 + caughtSignal);
}

enum class Wait { key, songOver, signal, stalled };

// Notices an output whose play position has stopped moving.
struct StallWatch {
    int32_t lastPosition = kInitialPosition;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

    bool stalled(AudioStream& stream) {
        int32_t position = getPosition(stream);
        auto now = std::chrono::steady_clock::now();
        if (position != lastPosition) {
            lastPosition = position;
            since = now;
        }
        return now - since > kStallLimit;
    }
};

// Waits for a key (or a byte, or for the song to end at end of input).
Wait waitForKey(Run& run, int64_t totalMs) {
    bool inputOpen = true;
    StallWatch watch;
    auto nextStatus = std::chrono::steady_clock::now();
    for (;;) {
        if (caughtSignal) return Wait::signal;
        if (watch.stalled(run.stream)) return Wait::stalled;
        auto now = std::chrono::steady_clock::now();
        if (now >= nextStatus) {
            showStatus(heardPlayTimeMs(run), totalMs);
            nextStatus = now + std::chrono::milliseconds(kStatusPeriodMs);
        }
        if (!inputOpen && !run.player.playing.load() &&
            int64_t{getPosition(run.stream)} - run.stream.soundEnd.load() >= kSilenceToEndBytes)
            return Wait::songOver;
        pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int timeout = inputOpen ? kStatusPeriodMs : 20;
        int ready = poll(fds, inputOpen ? 2 : 1, timeout);
        if (ready <= 0 || !inputOpen || fds[1].revents == 0) continue;
        unsigned char c = 0;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1) {
            if (console.keyboard) consumeKey(c);
            return Wait::key;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        inputOpen = false;  // end of input: play the song out
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("ViraDAZ 'file'", stdout);
        return -1;
    }
    const char* path = argv[1];
    static Run* run = new Run;  // never freed: the player and engine point into it
    LoadResult loaded = loadModuleFile(path, run->image);
    if (loaded.status == LoadStatus::kCannotOpen) {
        std::printf("Can't open %s\n", path);
        return -1;
    }
    if (!loaded.ok()) {
        std::fprintf(stderr, "viradaz: %s\n", describeLoadFailure(path, loaded).c_str());
        return -1;
    }
    console.keyboard = isatty(STDIN_FILENO) == 1;
    console.statusLine = isatty(STDERR_FILENO) == 1;
    installSignalHandlers();
    std::atexit(restoreConsole);

    run->stream.deviceChoice = AudioDeviceChoice::automatic;
    open(run->player, run->image.data(), run->image.size(), &run->engine);
    if (start(run->stream, renderAudio, &run->player)) setVolume(run->stream, 1.0f);
    if (run->stream.deviceKind == RingDeviceKind::none) {
        std::fprintf(stderr, "viradaz: %s: the audio output could not be started\n", path);
        return 1;
    }
    if (run->stream.fallbackReason[0] != '\0')
        std::fprintf(stderr, "viradaz: no audio output (%s); playing silently\n",
                     run->stream.fallbackReason);
    int64_t totalMs =
        static_cast<int64_t>(walkTimeline(run->player.module).lastSample * 1000 / kSampleRate);
    enterKeyMode();

    play(run->player);
    StallWatch watch;
    Wait waited = Wait::key;
    while (heardPlayTimeMs(*run) < 0) {
        if (caughtSignal) exitOnSignal(*run);
        if (watch.stalled(run->stream)) {
            waited = Wait::stalled;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waited != Wait::stalled) {
        std::fputs("now playing [press any key to exit]\n", stdout);
        std::fflush(stdout);
        waited = waitForKey(*run, totalMs);
    }
    if (waited == Wait::signal) exitOnSignal(*run);
    if (waited == Wait::stalled) {
        // A device that stopped playing may not close either: leave it to the system.
        stop(run->player);
        restoreConsole();
        std::fprintf(stderr, "viradaz: %s: the audio output stopped playing\n", path);
        std::fflush(stdout);
        std::_Exit(1);
    }
    finish(*run);
    return 0;
}
