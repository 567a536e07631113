// The shell on POSIX systems: a terminal in non-canonical mode for the key,
// signals for the requests to end the run, and a watchdog that ends it when
// the orderly exit does not come in time.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/platform.h"

namespace viradaz::platform {

std::FILE* messages = stderr;

namespace {

constexpr int kSignalExitMs = 400;    // a signal ends the run within this, whatever it waits on
constexpr int kSignalNoticeMs = 100;  // the main thread begins its orderly exit within this

// Our messages' descriptor. The sound libraries print diagnostics of their
// own on standard error, from their own threads and at any moment (a sound
// server that goes away makes them print the calls that failed), so
// descriptor 2 itself is pointed at /dev/null before any of them is loaded.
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

}  // namespace

void* foregroundWindow() {
    return nullptr;
}

void binaryOutput() {}

void setUpConsole() {
    console.keyboard = isatty(STDIN_FILENO) == 1;
    console.statusLine = isatty(STDERR_FILENO) == 1;
    separateMessages();
    installSignalHandlers();
    std::atexit(restoreConsole);
}

bool keyboardInput() {
    return console.keyboard;
}

bool statusLineShown() {
    return console.statusLine;
}

void clearStatus() {
    if (!console.statusShown) return;
    std::fputs("\r\033[K", messages);
    std::fflush(messages);
    console.statusShown = 0;
}

void showStatusText(const std::string& text) {
    std::fprintf(messages, "\r%s\033[K", text.c_str());
    std::fflush(messages);
    console.statusShown = 1;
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

int terminalWidth() {
    winsize size{};
    if (ioctl(messagesFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int interruptStatus() {
    return caughtSignal == 0 ? 0 : 128 + caughtSignal;
}

void beginFinishing() {
    finishing = 1;
}

bool takeResized() {
    if (!resized) return false;
    resized = 0;
    return true;
}

bool takeRedraw() {
    if (!redraw) return false;
    redraw = 0;
    return true;
}

Input waitForInput(int timeoutMs, bool watchInput) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(fds, watchInput ? 2 : 1, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        char drain[16];
        while (read(wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (ready <= 0 || !watchInput || fds[1].revents == 0) return Input::none;
    unsigned char c = 0;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) {
        if (console.keyboard) consumeKey(c);
        return Input::key;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Input::none;
    return Input::ended;
}

void lowestThreadPriority() {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 19);
}

void leave(int status) {
    std::fflush(stdout);
    std::fflush(messages);
    _exit(status);
}

}  // namespace viradaz::platform
