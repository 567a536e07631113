// The console on POSIX systems: a terminal in non-canonical mode for the
// keys, the status line or the alternate screen, signals for the requests to
// end the run, and a watchdog that ends it when the orderly exit does not
// come in time.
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
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace viradaz::platform {

std::FILE* messages = stderr;

namespace {

constexpr int kSignalExitMs = 400;    // a signal ends the run within this, whatever it waits on
constexpr int kSignalNoticeMs = 100;  // the main thread begins its orderly exit within this

const char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, no cursor
const char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";               // cursor back, normal screen

// Our messages' descriptor. The sound libraries print diagnostics of their
// own on standard error, from their own threads and at any moment (a sound
// server that goes away makes them print the calls that failed), so
// descriptor 2 itself is pointed at /dev/null before any of them is loaded.
int messagesFd = STDERR_FILENO;

// The console as the run found it, restored on every way out. The flags are
// read by the signal handlers.
struct Console {
    int keyFd = STDIN_FILENO;                     // where the keys come from; -1: nowhere
    bool keyboard = false;                        // keyFd is a terminal
    volatile std::sig_atomic_t rawMode = 0;       // key mode is on and must be undone
    termios saved{};                              // the settings before key mode
    termios raw{};                                // key mode: no echo, no line editing
    bool statusLine = false;                      // our standard error is a terminal
    volatile std::sig_atomic_t statusShown = 0;   // a status line is on the screen
    bool screen = false;                          // standard output is a terminal
    volatile std::sig_atomic_t screenWanted = 0;  // enterScreen ran, restoreConsole not
    volatile std::sig_atomic_t screenActive = 0;  // the alternate screen is on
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
    return tcgetpgrp(console.keyFd) == getpgrp();
}

// The terminal as it was found, no status line and no screen of ours; safe
// in a signal handler. A run that is not in the foreground leaves the
// terminal settings to whoever is.
void restoreTerminalNow() {
    if (console.statusShown) writeAll(messagesFd, "\r\033[K", 4);
    if (console.screenActive) {
        console.screenActive = 0;
        writeAll(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
    }
    if (console.rawMode && inForeground()) tcsetattr(console.keyFd, TCSANOW, &console.saved);
}

// The terminal taken over again after a stop: key mode, and the screen when
// the run has one; safe in a signal handler.
void takeOverTerminalNow() {
    // An orphaned process group is not stopped at all: key mode stays on.
    if (console.rawMode && inForeground()) tcsetattr(console.keyFd, TCSANOW, &console.raw);
    if (console.screenWanted && !console.screenActive && !finishing) {
        console.screenActive = 1;
        writeAll(STDOUT_FILENO, kEnterScreen, sizeof kEnterScreen - 1);
    }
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
    takeOverTerminalNow();
    redraw = 1;
    poke(wakePipe[1]);
    errno = saved;
}

// Continued (fg, or after any stop): the shell has put its own settings back.
void onContinue(int) {
    int saved = errno;
    takeOverTerminalNow();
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
    pollfd p{console.keyFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) return false;
    return read(console.keyFd, &c, 1) == 1;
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

void binaryStandardStreams() {}

bool escapeTerminal(int fd) {
    return isatty(fd) != 0;
}

int terminalColumns(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

void setUpConsole(const ConsoleSetup& setup) {
    if (setup.keysFromTerminal) console.keyFd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    console.keyboard = console.keyFd >= 0 && isatty(console.keyFd) == 1;
    console.statusLine = isatty(STDERR_FILENO) == 1;
    console.screen = isatty(STDOUT_FILENO) == 1;
    if (setup.ownMessages) separateMessages();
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
    console.screenWanted = 0;
    if (console.screenActive) {
        console.screenActive = 0;
        writeAll(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
    }
    if (console.rawMode) {
        if (inForeground()) tcsetattr(console.keyFd, TCSAFLUSH, &console.saved);
        console.rawMode = 0;
    }
}

// Non-canonical input without echo; signals from the keyboard still work.
void enterKeyMode() {
    if (!console.keyboard) return;
    SignalBlock quiet;
    if (tcgetattr(console.keyFd, &console.saved) != 0) return;
    console.raw = console.saved;
    console.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    console.raw.c_cc[VMIN] = 1;
    console.raw.c_cc[VTIME] = 0;
    if (tcsetattr(console.keyFd, TCSANOW, &console.raw) == 0) console.rawMode = 1;
}

bool screenAvailable() {
    return console.screen;
}

void enterScreen() {
    if (!console.screen || console.screenWanted) return;
    SignalBlock quiet;
    console.screenWanted = 1;
    console.screenActive = 1;
    writeAll(STDOUT_FILENO, kEnterScreen, sizeof kEnterScreen - 1);
}

void drawScreen(const std::vector<std::string>& lines) {
    if (!console.screenActive) return;
    std::string frame = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
        frame += lines[i];
        frame += "\x1b[K";
        if (i + 1 < lines.size()) frame += "\r\n";
    }
    frame += "\x1b[J";
    writeAll(STDOUT_FILENO, frame.data(), frame.size());
}

void screenSize(int& columns, int& lines) {
    columns = 80;
    lines = 24;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns = size.ws_col;
        lines = size.ws_row;
    }
}

int terminalWidth() {
    const int columns = terminalColumns(messagesFd);
    return columns > 0 ? columns : 80;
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

Input waitForInput(int timeoutMs, bool watchInput, std::string* keys) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {console.keyFd, POLLIN, 0}};
    int ready = poll(fds, watchInput ? 2 : 1, timeoutMs);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        char drain[16];
        while (read(wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (ready <= 0 || !watchInput || fds[1].revents == 0) return Input::none;
    unsigned char bytes[64];
    ssize_t got = read(console.keyFd, bytes, keys ? sizeof bytes : 1);
    if (got > 0) {
        if (keys)
            keys->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(got));
        else if (console.keyboard)
            consumeKey(bytes[0]);
        return Input::key;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Input::none;
    return Input::ended;
}

void lowerThreadPriority() {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 19);
}

void leave(int status) {
    std::fflush(stdout);
    std::fflush(messages);
    _exit(status);
}

}  // namespace viradaz::platform
