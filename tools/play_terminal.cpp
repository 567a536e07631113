/*
 * Switches the terminal to raw keys and the alternate screen, and undoes both from normal code,
 * from signal handlers and at exit. enterTerminal stores the setup, opens a pipe, installs the
 * handlers and takes the terminal over. The handlers set a flag and write to the pipe, which wakes
 * a poll on signalFd; the loop then drains the pipe and reads endSignal and takeRedraw. rawActive
 * and screenActive record what still has to be undone, so a second restore does nothing.
 */
#include "tools/play_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace viradaz::ktz::play {

namespace {

const char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";  // alternate screen, no cursor
const char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";               // cursor back, normal screen

// Everything here is touched by the signal handlers too: plain values only.
TerminalSetup setup;
termios saved{};
volatile std::sig_atomic_t rawActive = 0;     // keyFd is in raw mode
volatile std::sig_atomic_t screenActive = 0;  // the alternate screen is on
volatile std::sig_atomic_t entered = 0;       // enterTerminal has run and leaveTerminal not
volatile std::sig_atomic_t caught = 0;        // the signal asking to end
volatile std::sig_atomic_t redraw = 0;
volatile std::sig_atomic_t leaving = 0;
int wakePipe[2] = {-1, -1};

void writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Wakes whoever polls the read end. The pipe is non-blocking, so a full one drops the byte, which
// loses nothing because unread bytes already make it readable. errno is kept for the code the
// signal interrupted.
void poke() {
    const int saved_errno = errno;
    if (wakePipe[1] >= 0) {
        const ssize_t ignored = write(wakePipe[1], "s", 1);
        static_cast<void>(ignored);
    }
    errno = saved_errno;
}

// Async-signal-safe: put the terminal back.
void restoreNow() {
    if (screenActive) {
        writeAll(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
        screenActive = 0;
    }
    if (rawActive) {
        tcsetattr(setup.keyFd, TCSANOW, &saved);
        rawActive = 0;
    }
}

// Async-signal-safe: take the terminal over.
void takeOverNow() {
    if (setup.rawKeys && setup.keyFd >= 0 && tcgetattr(setup.keyFd, &saved) == 0) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        rawActive = 1;  // first: a signal right now still restores
        if (tcsetattr(setup.keyFd, TCSANOW, &raw) != 0) rawActive = 0;
    }
    if (setup.screen) {
        screenActive = 1;
        writeAll(STDOUT_FILENO, kEnterScreen, sizeof kEnterScreen - 1);
    }
}

void onEnd(int sig) {
    if (leaving) {
        // Asked again while the run ends: leave at once, the terminal put back.
        restoreNow();
        _exit(128 + sig);
    }
    // The first ending signal is the one endSignal reports; later ones do not replace it.
    if (caught == 0) caught = sig;
    poke();
}

void onResize(int) {
    redraw = 1;
    poke();
}

// Ctrl-Z: hand the terminal back, stop, and take it over again when continued.
void onStop(int) {
    const int saved_errno = errno;
    const bool wasEntered = entered;
    restoreNow();
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    // The signal is blocked while its own handler runs, so without this the raise would stay
    // pending and the process would not stop here with its terminal restored.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
    if (wasEntered && !leaving) takeOverNow();
    redraw = 1;
    poke();
    errno = saved_errno;
}

void atExit() {
    leaveTerminal();
}

}  // namespace

void enterTerminal(const TerminalSetup& s) {
    setup = s;
    if (pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            // drainSignals reads until the pipe has nothing left, so a blocking read end would
            // hang it.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onEnd;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    action.sa_handler = onResize;
    sigaction(SIGWINCH, &action, nullptr);
    if (setup.rawKeys || setup.screen) {
        action.sa_handler = onStop;
        sigaction(SIGTSTP, &action, nullptr);
    }
    // Writing to a closed pipe now fails with an error, at which writeAll gives up, instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(atExit);
    entered = 1;
    takeOverNow();
}

void leaveTerminal() {
    leaving = 1;
    restoreNow();
    entered = 0;
}

int endSignal() {
    return caught;
}

bool takeRedraw() {
    const bool r = redraw != 0;
    redraw = 0;
    return r;
}

int signalFd() {
    return wakePipe[0];
}

void drainSignals() {
    char buf[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

void terminalSize(int& columns, int& lines) {
    columns = 80;
    lines = 24;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        columns = ws.ws_col;
        lines = ws.ws_row;
    }
}

// Builds the frame as one string so it is written in one go. Each row clears its own remainder and
// the end clears everything below, so leftovers of a longer frame vanish. The last row gets no
// line break, which would scroll a frame that fills the screen.
void drawLines(const std::vector<std::string>& lines) {
    if (!screenActive) return;
    std::string frame = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
        frame += lines[i];
        frame += "\x1b[K";
        if (i + 1 < lines.size()) frame += "\r\n";
    }
    frame += "\x1b[J";
    writeAll(STDOUT_FILENO, frame.data(), frame.size());
}

}  // namespace viradaz::ktz::play
