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
// silent clock device, and a signal ends the run within half a second
// whatever state it is in, with the terminal as it was found.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "engine/synth_engine.h"
#include "player/module_file.h"
#include "player/module_player.h"
#include "player/offline_render.h"
#include "player/timeline.h"
#include "shell/heard_clock.h"
#include "viradaz/version.h"

namespace {

using namespace viradaz;

constexpr int64_t kSilenceToEndBytes = kBytesPerSecond;  // one second
constexpr auto kStopSilence = std::chrono::milliseconds(100);
constexpr int kStatusPeriodMs = 250;
constexpr int kBarWidth = 30;         // the progress bar at full width
constexpr int kMinBarWidth = 5;       // narrower than this, the bar is left out
constexpr int kSignalExitMs = 400;    // a signal ends the run within this, whatever it waits on
constexpr int kSignalNoticeMs = 100;  // the main thread begins its orderly exit within this

constexpr const char* kHelp =
    "Usage: viradaz FILE\n"
    "Plays the KTZ module FILE through the default sound output until a key is\n"
    "pressed. Without a sound output, or when it stops answering, the song goes on\n"
    "silently, timed by the clock.\n"
    "With standard input not a terminal, a byte read ends the run, and at the end\n"
    "of the input the song plays once, to the end of its sound.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// Where our own messages go: standard error as the run found it. The sound
// libraries print diagnostics of their own on standard error, from their own
// threads and at any moment (a sound server that goes away makes them print
// the calls that failed), so descriptor 2 itself is pointed at /dev/null
// before any of them is loaded.
std::FILE* messages = stderr;
int messagesFd = STDERR_FILENO;

// The console as the run found it, restored on every way out. The flags are
// read by the signal handlers.
struct Console {
    bool keyboard = false;                       // standard input is a terminal
    volatile std::sig_atomic_t rawMode = 0;      // key mode is on and must be undone
    termios saved{};                             // the settings before key mode
    termios raw{};                               // key mode: no echo, no line editing
    bool statusLine = false;                     // our standard error is a terminal
    volatile std::sig_atomic_t statusShown = 0;  // a status line is on the screen
};

Console console;
volatile std::sig_atomic_t caughtSignal = 0;  // the first signal asking the run to end
volatile std::sig_atomic_t finishing = 0;     // set while the output closes
volatile std::sig_atomic_t resized = 0;       // the terminal's size changed
volatile std::sig_atomic_t redraw = 0;        // the run was continued: draw the status at once
int wakePipe[2] = {-1, -1};                   // written by the handlers, polled by the waits
int watchdogPipe[2] = {-1, -1};               // written by the exit handler, read by the watchdog

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};

void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void poke(int fd) {
    if (fd >= 0) writeAll(fd, "s", 1);
}

bool inForeground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// The terminal as it was found and no status line; safe in a signal handler.
// A run that is not in the foreground leaves the terminal to whoever is.
void restoreTerminalNow() {
    if (console.statusShown) writeAll(messagesFd, "\r\033[K", 4);
    if (console.rawMode && inForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
}

void onExitSignal(int sig) {
    int saved = errno;
    if (finishing) {
        // A second request while the output closes: leave at once.
        restoreTerminalNow();
        _exit(128 + sig);
    }
    if (caughtSignal == 0) caughtSignal = sig;
    poke(wakePipe[1]);
    poke(watchdogPipe[1]);
    errno = saved;
}

// Ctrl-Z: the terminal back to normal, then stop as the default action would;
// once continued, key mode again.
void onStopSignal(int) {
    int saved = errno;
    restoreTerminalNow();
    console.statusShown = 0;
    struct sigaction stopAction {
    }, ours{};
    stopAction.sa_handler = SIG_DFL;
    sigemptyset(&stopAction.sa_mask);
    sigaction(SIGTSTP, &stopAction, &ours);
    sigset_t stopOnly;
    sigemptyset(&stopOnly);
    sigaddset(&stopOnly, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stopOnly, nullptr);
    raise(SIGTSTP);  // the process stops here
    sigaction(SIGTSTP, &ours, nullptr);
    // An orphaned process group is not stopped at all: key mode stays on.
    if (console.rawMode && inForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &console.raw);
    redraw = 1;
    poke(wakePipe[1]);
    errno = saved;
}

// Continued (fg, or after any stop): the shell has put its own settings back.
void onContinue(int) {
    int saved = errno;
    if (console.rawMode && inForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &console.raw);
    redraw = 1;
    poke(wakePipe[1]);
    errno = saved;
}

void onResize(int) {
    int saved = errno;
    resized = 1;
    poke(wakePipe[1]);
    errno = saved;
}

// Blocks the handled signals on this thread while it lives.
struct SignalBlock {
    sigset_t previous{};
    explicit SignalBlock(bool all = false) {
        sigset_t set;
        sigemptyset(&set);
        if (all) {
            sigfillset(&set);
        } else {
            for (int sig : kHandledSignals) sigaddset(&set, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
};

// Ends the run on its own when a signal's orderly exit does not begin at once
// (the main thread may be waiting on a device that does not answer) or takes
// too long.
void watchdog() {
    char c = 0;
    while (read(watchdogPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSignalNoticeMs));
    if (finishing)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSignalExitMs - kSignalNoticeMs));
    restoreTerminalNow();
    _exit(128 + caughtSignal);
}

void makePipe(int fds[2]) {
    if (pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void installSignalHandlers() {
    makePipe(wakePipe);
    fcntl(wakePipe[0], F_SETFL, fcntl(wakePipe[0], F_GETFL) | O_NONBLOCK);
    makePipe(watchdogPipe);
    {
        SignalBlock quiet(true);  // the watchdog takes no signals
        std::thread(watchdog).detach();
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig : kHandledSignals) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    action.sa_handler = onExitSignal;
    for (int sig : kExitSignals) sigaction(sig, &action, nullptr);
    action.sa_handler = onStopSignal;
    sigaction(SIGTSTP, &action, nullptr);
    action.sa_handler = onContinue;
    sigaction(SIGCONT, &action, nullptr);
    action.sa_handler = onResize;
    sigaction(SIGWINCH, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the run unrestored
}

// Our messages keep standard error; the sound libraries' chatter goes nowhere.
void separateMessages() {
    int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return;
    std::FILE* file = fdopen(own, "w");
    if (!file) {
        ::close(own);
        return;
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        std::fclose(file);
        return;
    }
    std::fflush(stderr);
    dup2(null, STDERR_FILENO);
    ::close(null);
    messages = file;
    messagesFd = own;
}

void clearStatus() {
    if (!console.statusShown) return;
    std::fputs("\r\033[K", messages);
    std::fflush(messages);
    console.statusShown = 0;
}

void restoreConsole() {
    SignalBlock quiet;
    clearStatus();
    if (console.rawMode) {
        if (inForeground()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &console.saved);
        console.rawMode = 0;
    }
}

// Non-canonical input without echo; signals from the keyboard still work.
void enterKeyMode() {
    if (!console.keyboard) return;
    SignalBlock quiet;
    if (tcgetattr(STDIN_FILENO, &console.saved) != 0) return;
    console.raw = console.saved;
    console.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    console.raw.c_cc[VMIN] = 1;
    console.raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &console.raw) == 0) console.rawMode = 1;
}

// Writes one line of ours on standard error, below no status line.
void note(const std::string& text) {
    clearStatus();
    std::fprintf(messages, "viradaz: %s\n", text.c_str());
    std::fflush(messages);
}

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(messages);
    _exit(status);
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

int terminalWidth() {
    winsize size{};
    if (ioctl(messagesFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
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
    bool lostNoted = false;            // the lost output has been reported
};

// The song's length is that of its sound: the render ktz render makes, up to
// the end of its last sound. Worked out by rendering the song on a spare
// thread at the lowest priority; until then the length of the events stands.
void measureLength(Run* run) {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 19);
    std::unique_ptr<SynthEngine> engine(new (std::nothrow) SynthEngine);
    if (!engine) return;
    OfflineRenderOptions options;
    options.chunk = 4096;
    OfflineRenderResult result =
        renderOffline(run->image.data(), run->image.size(), *engine, options,
                      [](const float*, uint32_t) { return true; });
    uint64_t samples = result.samples;
    if (result.songEnded && samples >= kSilenceEndSamples &&
        samples < result.lastEventSample + options.tailSamples)
        samples -= kSilenceEndSamples;  // it ended on a silent second: not part of the song
    run->lengthMs.store(static_cast<int64_t>(samples * 1000 / kSampleRate));
}

// The song time being heard, from the stream's position.
int32_t heardPlayTimeMs(Run& run) {
    return playTimeMs(run.player, heardSample(run.clock, getPosition(run.stream)));
}

void showStatus(Run& run) {
    if (!console.statusLine) return;
    std::string line = statusLineText(heardPlayTimeMs(run), run.lengthMs.load(), run.width);
    std::fprintf(messages, "\r%s\033[K", line.c_str());
    std::fflush(messages);
    console.statusShown = 1;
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
    finishing = 1;
    stopOutput(run);
    restoreConsole();
}

[[noreturn]] void exitOnSignal(Run& run) {
    finish(run);
    leave(128 + caughtSignal);
}

// What every wait looks after between its polls: the note of an output that
// was lost, the terminal's width and the status line.
void tend(Run& run, bool statusDue) {
    if (run.stream.outputLost.load() && !run.lostNoted) {
        run.lostNoted = true;
        note("the audio output stopped answering; playing on silently");
        statusDue = true;
    }
    if (resized) {
        resized = 0;
        run.width = terminalWidth();
        statusDue = true;
    }
    if (redraw) {
        redraw = 0;
        statusDue = true;
    }
    if (statusDue) showStatus(run);
}

enum class Wait { key, songOver, signal };

// Waits until the song is heard (the position reaches play's first sample).
bool waitUntilHeard(Run& run) {
    while (heardPlayTimeMs(run) < 0) {
        if (caughtSignal) return false;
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
        if (caughtSignal) return Wait::signal;
        auto now = std::chrono::steady_clock::now();
        bool statusDue = now >= nextStatus;
        if (statusDue) nextStatus = now + std::chrono::milliseconds(kStatusPeriodMs);
        tend(run, statusDue);
        if (!inputOpen && !run.player.playing.load() &&
            int64_t{getPosition(run.stream)} - run.stream.soundEnd.load() >= kSilenceToEndBytes)
            return Wait::songOver;
        pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int timeout = inputOpen ? kStatusPeriodMs : 20;
        int ready = poll(fds, inputOpen ? 2 : 1, timeout);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            char drain[16];
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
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
        std::printf("Can't open %s\n", path);
        std::fflush(stdout);
        std::fprintf(stderr, "viradaz: %s\n", loaded.reason.c_str());
        return -1;
    }
    if (!loaded.ok()) {
        std::fprintf(stderr, "viradaz: %s\n", describeLoadFailure(path, loaded).c_str());
        return -1;
    }
    console.keyboard = isatty(STDIN_FILENO) == 1;
    console.statusLine = isatty(STDERR_FILENO) == 1;
    separateMessages();
    installSignalHandlers();
    std::atexit(restoreConsole);

    if (!startOutput(*run)) {
        std::fprintf(messages, "viradaz: %s: the audio output could not be started\n", path);
        leave(1);
    }
    if (run->stream.fallbackReason[0] != '\0')
        note(std::string("no audio output (") + run->stream.fallbackReason + "); playing silently");
    run->lengthMs.store(
        static_cast<int64_t>(walkTimeline(run->player.module).lastSample * 1000 / kSampleRate));
    if (console.statusLine) {
        run->width = terminalWidth();
        SignalBlock quiet(true);
        std::thread(measureLength, run).detach();
    }
    enterKeyMode();

    play(run->player);
    if (!waitUntilHeard(*run)) exitOnSignal(*run);
    std::fputs("now playing [press any key to exit]\n", stdout);
    std::fflush(stdout);
    Wait waited = waitForKey(*run);
    if (waited == Wait::signal) exitOnSignal(*run);
    finish(*run);
    leave(0);
}
