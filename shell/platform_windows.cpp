// The shell on Windows: the console's input mode for the key, console
// control events (Ctrl-C, Ctrl-Break, the console window closed, log-off,
// shut-down) for the requests to end the run, and the console modes put back
// on every way out.
#include <windows.h>
// windows.h first: the rest builds on it.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/platform.h"

namespace viradaz::platform {

std::FILE* messages = stderr;

namespace {

constexpr DWORD kSignalExitMs = 400;    // a request ends the run within this, whatever it waits on
constexpr DWORD kSignalNoticeMs = 100;  // the main thread begins its orderly exit within this

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

// The console as the run found it, restored on every way out. The handler of
// the control events runs on a thread of its own and reads it.
struct Console {
    HANDLE input = nullptr;                // standard input
    bool keyboard = false;                 // standard input is a console
    DWORD savedInputMode = 0;              // its mode before key mode
    std::atomic<bool> keyMode{false};      // key mode is on and must be undone
    HANDLE error = nullptr;                // standard error
    bool statusLine = false;               // standard error is a console
    DWORD savedErrorMode = 0;              // its mode before we asked for escape sequences
    bool errorModeChanged = false;         // that mode must be put back
    bool escapes = false;                  // the console understands "\033[K"
    std::atomic<bool> statusShown{false};  // a status line is on the screen
    std::atomic<int> statusLength{0};      // its length, for consoles without escapes
    int lastWidth = 80;                    // the width takeResized saw last
};

Console console;
std::atomic<int> interrupt{0};       // the exit status the first request asked for
std::atomic<bool> finishing{false};  // set while the output closes
HANDLE wakeEvent = nullptr;          // set by the control handler, waited on by the waits

// Standard input that is not a console: one byte read on a thread of its own.
enum InputState : int { kWaiting, kByte, kEnded };
std::atomic<int> inputState{kWaiting};
HANDLE inputEvent = nullptr;  // manual reset: set once the read has ended
bool readerStarted = false;

void writeError(const char* text, DWORD size) {
    DWORD written = 0;
    if (console.error) WriteFile(console.error, text, size, &written, nullptr);
}

// Clears the status line: with escapes the rest of the line, else blanks.
void eraseStatusNow() {
    if (!console.statusShown.exchange(false)) return;
    if (console.escapes) {
        writeError("\r\033[K", 4);
        return;
    }
    std::string blank(static_cast<size_t>(console.statusLength.load()) + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    writeError(blank.data(), static_cast<DWORD>(blank.size()));
}

// The console modes as they were found and no status line; safe on any thread.
void restoreConsoleNow() {
    eraseStatusNow();
    if (console.keyMode.exchange(false)) {
        FlushConsoleInputBuffer(console.input);
        SetConsoleMode(console.input, console.savedInputMode);
    }
    if (console.errorModeChanged) SetConsoleMode(console.error, console.savedErrorMode);
}

int statusFor(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return 128 + 2;  // as SIGINT
        case CTRL_BREAK_EVENT:
            return 128 + 3;  // as SIGQUIT, the other key that ends a run
        case CTRL_CLOSE_EVENT:
            return 128 + 1;  // as SIGHUP: the terminal went away
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return 128 + 15;  // as SIGTERM
        default:
            return 0;
    }
}

// Runs on a thread the system starts for the event. It wakes the main
// thread, gives it a moment to begin its orderly exit and the exit a moment
// to finish, then ends the process itself, console restored.
BOOL WINAPI onControlEvent(DWORD event) {
    int status = statusFor(event);
    if (status == 0) return FALSE;
    if (finishing.load()) {
        // A second request while the output closes: leave at once.
        restoreConsoleNow();
        _exit(status);
    }
    int none = 0;
    interrupt.compare_exchange_strong(none, status);
    if (wakeEvent) SetEvent(wakeEvent);
    Sleep(kSignalNoticeMs);
    if (finishing.load()) Sleep(kSignalExitMs - kSignalNoticeMs);
    restoreConsoleNow();
    _exit(interrupt.load());
}

// Virtual keys that yield neither a character nor a key code of their own.
bool modifierKey(WORD key) {
    switch (key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_LMENU:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

// Takes the console's pending events; true when one of them is a key press.
bool readConsoleKeys(bool& failed) {
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (!ReadConsoleInputW(console.input, records, 32, &count)) {
        failed = true;
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        const INPUT_RECORD& r = records[i];
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        if (r.Event.KeyEvent.uChar.UnicodeChar != 0 ||
            !modifierKey(r.Event.KeyEvent.wVirtualKeyCode))
            return true;
    }
    return false;
}

void readOneByte() {
    char c = 0;
    DWORD got = 0;
    BOOL ok = console.input && ReadFile(console.input, &c, 1, &got, nullptr);
    inputState.store(ok && got == 1 ? kByte : kEnded);
    SetEvent(inputEvent);
}

}  // namespace

void* foregroundWindow() {
    return GetForegroundWindow();
}

void binaryOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void setUpConsole() {
    console.input = GetStdHandle(STD_INPUT_HANDLE);
    if (console.input == INVALID_HANDLE_VALUE) console.input = nullptr;
    console.error = GetStdHandle(STD_ERROR_HANDLE);
    if (console.error == INVALID_HANDLE_VALUE) console.error = nullptr;
    DWORD mode = 0;
    console.keyboard = console.input && GetConsoleMode(console.input, &mode);
    console.statusLine = console.error && GetConsoleMode(console.error, &console.savedErrorMode);
    if (console.statusLine) {
        if (console.savedErrorMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
            console.escapes = true;
        } else if (SetConsoleMode(console.error,
                                  console.savedErrorMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            console.escapes = true;
            console.errorModeChanged = true;
        }
        console.lastWidth = terminalWidth();
    }
    wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    inputEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onControlEvent, TRUE);
    std::atexit(restoreConsole);
}

bool keyboardInput() {
    return console.keyboard;
}

bool statusLineShown() {
    return console.statusLine;
}

void clearStatus() {
    std::fflush(messages);
    eraseStatusNow();
}

void showStatusText(const std::string& text) {
    std::fflush(messages);
    std::string line = "\r" + text;
    if (console.escapes) {
        line += "\033[K";
    } else {
        int pad = console.statusLength.load() - static_cast<int>(text.size());
        if (pad > 0) line.append(static_cast<size_t>(pad), ' ');
    }
    writeError(line.data(), static_cast<DWORD>(line.size()));
    console.statusLength.store(static_cast<int>(text.size()));
    console.statusShown.store(true);
}

void restoreConsole() {
    std::fflush(messages);
    restoreConsoleNow();
}

// No line input and no echo; Ctrl-C and Ctrl-Break still come as events.
void enterKeyMode() {
    if (!console.keyboard) return;
    if (!GetConsoleMode(console.input, &console.savedInputMode)) return;
    DWORD raw =
        (console.savedInputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
        ENABLE_PROCESSED_INPUT;
    if (SetConsoleMode(console.input, raw)) console.keyMode.store(true);
}

int terminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console.error && GetConsoleScreenBufferInfo(console.error, &info)) {
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

int interruptStatus() {
    return interrupt.load();
}

void beginFinishing() {
    finishing.store(true);
}

// A console sends no signal when it is resized: its width is looked at.
bool takeResized() {
    if (!console.statusLine) return false;
    int width = terminalWidth();
    if (width == console.lastWidth) return false;
    console.lastWidth = width;
    return true;
}

bool takeRedraw() {
    return false;  // a Windows console program is never stopped and continued
}

Input waitForInput(int timeoutMs, bool watchInput) {
    HANDLE handles[2] = {wakeEvent, nullptr};
    DWORD count = 1;
    if (watchInput) {
        if (console.keyboard) {
            handles[count++] = console.input;
        } else {
            if (!readerStarted) {
                readerStarted = true;
                try {
                    std::thread(readOneByte).detach();
                } catch (...) {
                    return Input::ended;  // no reader: as if the input had ended
                }
            }
            handles[count++] = inputEvent;
        }
    }
    DWORD r = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(timeoutMs));
    if (r != WAIT_OBJECT_0 + 1) return Input::none;
    if (!console.keyboard) return inputState.load() == kByte ? Input::key : Input::ended;
    bool failed = false;
    if (readConsoleKeys(failed)) return Input::key;
    return failed ? Input::ended : Input::none;
}

void lowestThreadPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

void leave(int status) {
    std::fflush(stdout);
    std::fflush(messages);
    _exit(status);
}

}  // namespace viradaz::platform
