// The console on Windows: the console's input mode and key events for the
// keys, escape sequences (the console's virtual terminal mode) for the status
// line, a screen buffer of our own for the screen, console control events
// (Ctrl-C, Ctrl-Break, the console window closed, log-off, shut-down) for the
// requests to end the run, and the console as it was on every way out.
#include <windows.h>
// windows.h first: the rest builds on it.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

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
    HANDLE input = nullptr;                 // where the keys come from
    bool keyboard = false;                  // that is a console
    DWORD savedInputMode = 0;               // its mode before key mode
    std::atomic<bool> keyMode{false};       // key mode is on and must be undone
    HANDLE error = nullptr;                 // standard error
    bool statusLine = false;                // standard error is a console
    DWORD savedErrorMode = 0;               // its mode before we asked for escape sequences
    bool errorModeChanged = false;          // that mode must be put back
    bool escapes = false;                   // the console understands "\033[K"
    std::atomic<bool> statusShown{false};   // a status line is on the screen
    std::atomic<int> statusLength{0};       // its length, for consoles without escapes
    int lastWidth = 80;                     // the width takeResized saw last
    HANDLE output = nullptr;                // standard output
    bool screen = false;                    // standard output is a console
    WORD textAttributes = 0x07;             // its colours: those of the screen's plain text
    HANDLE screenBuffer = nullptr;          // the screen's own buffer, once made
    std::atomic<bool> screenActive{false};  // that buffer is the one the console shows
    int lastColumns = 80, lastLines = 24;   // the screen's size takeResized saw last
};

Console console;
std::atomic<int> interrupt{0};       // the exit status the first request asked for
std::atomic<bool> finishing{false};  // set while the output closes
HANDLE wakeEvent = nullptr;          // set by the control handler, waited on by the waits

// Key input that is not a console: read on a thread of its own.
struct PipeInput {
    std::mutex mutex;
    std::string bytes;       // read and not yet taken
    bool ended = false;      // the input is at its end, or cannot be read
    HANDLE ready = nullptr;  // manual reset: set while bytes wait or once the input has ended
    bool started = false;    // the reading thread runs
};
PipeInput pipeInput;

void writeError(const char* text, DWORD size) {
    DWORD written = 0;
    if (console.error) WriteFile(console.error, text, size, &written, nullptr);
}

// The size of the window onto `buffer`; false when it is not known.
bool windowSize(HANDLE buffer, int& columns, int& lines) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!buffer || !GetConsoleScreenBufferInfo(buffer, &info)) return false;
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    lines = info.srWindow.Bottom - info.srWindow.Top + 1;
    return columns > 0 && lines > 0;
}

// The colours that the parameters of an escape sequence "ESC [ params m"
// ask for, from `current`; the plain text's are `plain`. Bold is the bright
// form, dim the dark grey; other codes change nothing.
WORD withStyle(WORD current, WORD plain, const std::string& params) {
    constexpr WORD kForeground = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    constexpr WORD kAllForeground = kForeground | FOREGROUND_INTENSITY;
    auto foreground = [&](WORD colour) {
        current = static_cast<WORD>((current & ~kForeground) | colour);
    };
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(params.find(';', at), params.size());
        const std::string code = params.substr(at, end - at);
        if (code.empty() || code == "0") {
            current = plain;
        } else if (code == "1") {
            current |= FOREGROUND_INTENSITY;
        } else if (code == "2") {
            current = static_cast<WORD>((current & ~kAllForeground) | FOREGROUND_INTENSITY);
        } else if (code == "31") {
            foreground(FOREGROUND_RED);
        } else if (code == "32") {
            foreground(FOREGROUND_GREEN);
        } else if (code == "33") {
            foreground(FOREGROUND_RED | FOREGROUND_GREEN);
        } else if (code == "36") {
            foreground(FOREGROUND_GREEN | FOREGROUND_BLUE);
        } else if (code == "39") {
            foreground(plain & kForeground);
        }
        if (end >= params.size()) return current;
        at = end + 1;
    }
}

// Fills `row`, a line of `width` cells, from `line`: UTF-8 text with colour
// escapes. A character takes one cell; one beyond 16 bits shows as '?'.
void fillRow(CHAR_INFO* row, int width, const std::string& line, WORD plain) {
    WORD attributes = plain;
    int column = 0;
    for (size_t i = 0; i < line.size() && column < width;) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1B && i + 1 < line.size() && line[i + 1] == '[') {
            size_t end = i + 2;
            while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E)) ++end;
            if (end < line.size() && line[end] == 'm')
                attributes = withStyle(attributes, plain, line.substr(i + 2, end - i - 2));
            i = end + 1;
            continue;
        }
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned code = more > 0 ? c & (0x3Fu >> more) : c;
        for (++i; more > 0 && i < line.size(); --more, ++i)
            code = (code << 6) | (static_cast<unsigned char>(line[i]) & 0x3Fu);
        if (code < 0x20 || code > 0xFFFF || (code >= 0x7F && code < 0xA0)) code = '?';
        row[column].Char.UnicodeChar = static_cast<WCHAR>(code);
        row[column].Attributes = attributes;
        ++column;
    }
}

// The standard streams as binaryStandardStreams found them, put back once
// the last of our text is out: at exit, in leave and in the control handler.
struct StandardStreams {
    DWORD savedErrorMode = 0;       // standard error's console mode
    bool errorModeChanged = false;  // escape sequences were asked for there
    bool errorEscapes = false;      // standard error's console understands them
    UINT savedCodePage = 0;         // the console's output code page, when we changed it
};
StandardStreams streams;

void restoreStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (streams.errorModeChanged)
        SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), streams.savedErrorMode);
    if (streams.savedCodePage != 0) SetConsoleOutputCP(streams.savedCodePage);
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

// The console modes as they were found, no status line, and the console
// showing its own buffer again; safe on any thread.
void restoreConsoleNow() {
    eraseStatusNow();
    if (console.screenActive.exchange(false)) SetConsoleActiveScreenBuffer(console.output);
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
        restoreStandardStreams();
        _exit(status);
    }
    int none = 0;
    interrupt.compare_exchange_strong(none, status);
    if (wakeEvent) SetEvent(wakeEvent);
    Sleep(kSignalNoticeMs);
    if (finishing.load()) Sleep(kSignalExitMs - kSignalNoticeMs);
    restoreConsoleNow();
    restoreStandardStreams();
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

// Takes the console's pending events; true when one of them is a key press,
// whose terminal form is added to `keys` when given.
bool readConsoleKeys(bool& failed, std::string* keys) {
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (!ReadConsoleInputW(console.input, records, 32, &count)) {
        failed = true;
        return false;
    }
    bool pressed = false;
    for (DWORD i = 0; i < count; ++i) {
        const INPUT_RECORD& r = records[i];
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        if (k.uChar.UnicodeChar == 0 && modifierKey(k.wVirtualKeyCode)) continue;
        pressed = true;
        if (!keys) break;
        *keys += consoleKeyText(k.wVirtualKeyCode, k.uChar.UnicodeChar, k.wRepeatCount);
    }
    return pressed;
}

void readPipeInput() {
    char buffer[256];
    for (;;) {
        DWORD got = 0;
        const BOOL ok =
            console.input && ReadFile(console.input, buffer, sizeof buffer, &got, nullptr);
        std::lock_guard<std::mutex> guard(pipeInput.mutex);
        if (!ok || got == 0) {
            pipeInput.ended = true;
            SetEvent(pipeInput.ready);
            return;
        }
        pipeInput.bytes.append(buffer, got);
        SetEvent(pipeInput.ready);
    }
}

// What the reading thread has read: a key when there were bytes (added to
// `keys` when given), else whether the input has ended.
Input takePipeInput(std::string* keys) {
    std::lock_guard<std::mutex> guard(pipeInput.mutex);
    if (!pipeInput.bytes.empty()) {
        if (keys) *keys += pipeInput.bytes;
        pipeInput.bytes.clear();
        if (!pipeInput.ended) ResetEvent(pipeInput.ready);
        return Input::key;
    }
    if (pipeInput.ended) return Input::ended;
    ResetEvent(pipeInput.ready);
    return Input::none;
}

void appendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The escape sequence a terminal sends for a key without a character.
const char* specialKeyText(unsigned virtualKey) {
    switch (virtualKey) {
        case VK_UP:
            return "\x1b[A";
        case VK_DOWN:
            return "\x1b[B";
        case VK_RIGHT:
            return "\x1b[C";
        case VK_LEFT:
            return "\x1b[D";
        case VK_HOME:
            return "\x1b[H";
        case VK_END:
            return "\x1b[F";
        case VK_INSERT:
            return "\x1b[2~";
        case VK_DELETE:
            return "\x1b[3~";
        case VK_PRIOR:
            return "\x1b[5~";
        case VK_NEXT:
            return "\x1b[6~";
        case VK_F1:
            return "\x1bOP";
        case VK_F2:
            return "\x1bOQ";
        case VK_F3:
            return "\x1bOR";
        case VK_F4:
            return "\x1bOS";
        case VK_F5:
            return "\x1b[15~";
        case VK_F6:
            return "\x1b[17~";
        case VK_F7:
            return "\x1b[18~";
        case VK_F8:
            return "\x1b[19~";
        case VK_F9:
            return "\x1b[20~";
        case VK_F10:
            return "\x1b[21~";
        case VK_F11:
            return "\x1b[23~";
        case VK_F12:
            return "\x1b[24~";
        default:
            return "";
    }
}

}  // namespace

void* foregroundWindow() {
    return GetForegroundWindow();
}

namespace {

HANDLE consoleOf(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

void binaryStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &streams.savedErrorMode)) {
        if (streams.savedErrorMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
            streams.errorEscapes = true;
        } else if (SetConsoleMode(error,
                                  streams.savedErrorMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            streams.errorEscapes = streams.errorModeChanged = true;
        }
    }
    // Our text is UTF-8 (the programs' code page is, see their manifest): a
    // console shows it so while we run.
    const UINT page = GetConsoleOutputCP();
    if ((consoleOf(1) || consoleOf(2)) && page != 0 && page != CP_UTF8 &&
        SetConsoleOutputCP(CP_UTF8))
        streams.savedCodePage = page;
    if (streams.errorModeChanged || streams.savedCodePage != 0) std::atexit(restoreStandardStreams);
}

bool escapeTerminal(int fd) {
    HANDLE h = consoleOf(fd);
    return h && (fd != 2 || streams.errorEscapes);
}

int terminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = consoleOf(fd);
    if (!h || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void setUpConsole(const ConsoleSetup& setup) {
    // Our messages need no standard error of their own: the sound system
    // prints nothing on it.
    static_cast<void>(setup.ownMessages);
    if (setup.keysFromTerminal)
        console.input =
            CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    else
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
    console.output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (console.output == INVALID_HANDLE_VALUE) console.output = nullptr;
    CONSOLE_SCREEN_BUFFER_INFO outputInfo{};
    if (console.output && GetConsoleScreenBufferInfo(console.output, &outputInfo)) {
        console.screen = true;
        console.textAttributes = outputInfo.wAttributes;
    }
    wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pipeInput.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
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
    if (console.screenBuffer) {
        CloseHandle(console.screenBuffer);
        console.screenBuffer = nullptr;
    }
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

bool screenAvailable() {
    return console.screen;
}

// A screen buffer of its own, the size of the window and without a cursor,
// made the one the console shows: the console's own buffer, and what is on
// it, stay as they were.
void enterScreen() {
    if (!console.screen || console.screenActive.load()) return;
    if (!console.screenBuffer) {
        HANDLE b = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (b == INVALID_HANDLE_VALUE) return;
        console.screenBuffer = b;
        int columns = 80, lines = 24;
        if (windowSize(console.output, columns, lines))
            SetConsoleScreenBufferSize(
                b, COORD{static_cast<SHORT>(columns), static_cast<SHORT>(lines)});
        const CONSOLE_CURSOR_INFO hidden{1, FALSE};
        SetConsoleCursorInfo(b, &hidden);
    }
    if (!SetConsoleActiveScreenBuffer(console.screenBuffer)) return;
    console.screenActive.store(true);
    screenSize(console.lastColumns, console.lastLines);
}

// The whole window written at once, cell by cell: nothing scrolls or wraps.
void drawScreen(const std::vector<std::string>& lines) {
    if (!console.screenActive.load()) return;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console.screenBuffer, &info)) return;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width <= 0 || height <= 0) return;
    CHAR_INFO blank{};
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = console.textAttributes;
    std::vector<CHAR_INFO> cells(static_cast<size_t>(width) * static_cast<size_t>(height), blank);
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(height); ++i)
        fillRow(&cells[i * static_cast<size_t>(width)], width, lines[i], console.textAttributes);
    SMALL_RECT region = info.srWindow;
    WriteConsoleOutputW(console.screenBuffer, cells.data(),
                        COORD{static_cast<SHORT>(width), static_cast<SHORT>(height)}, COORD{0, 0},
                        &region);
}

void screenSize(int& columns, int& lines) {
    columns = 80;
    lines = 24;
    int c = 0, l = 0;
    if (windowSize(console.screenActive.load() ? console.screenBuffer : console.output, c, l)) {
        columns = c;
        lines = l;
    }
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

// A console sends no signal when it is resized: its size is looked at.
bool takeResized() {
    bool changed = false;
    if (console.statusLine) {
        const int width = terminalWidth();
        changed = width != console.lastWidth;
        console.lastWidth = width;
    }
    if (console.screenActive.load()) {
        int columns = 80, lines = 24;
        screenSize(columns, lines);
        changed = changed || columns != console.lastColumns || lines != console.lastLines;
        console.lastColumns = columns;
        console.lastLines = lines;
    }
    return changed;
}

bool takeRedraw() {
    return false;  // a Windows console program is never stopped and continued
}

Input waitForInput(int timeoutMs, bool watchInput, std::string* keys) {
    HANDLE handles[2] = {wakeEvent, nullptr};
    DWORD count = 1;
    if (watchInput) {
        if (console.keyboard) {
            handles[count++] = console.input;
        } else {
            if (!pipeInput.started) {
                pipeInput.started = true;
                try {
                    std::thread(readPipeInput).detach();
                } catch (...) {
                    return Input::ended;  // no reader: as if the input had ended
                }
            }
            handles[count++] = pipeInput.ready;
        }
    }
    DWORD r = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(timeoutMs));
    if (r != WAIT_OBJECT_0 + 1) return Input::none;
    if (!console.keyboard) return takePipeInput(keys);
    bool failed = false;
    if (readConsoleKeys(failed, keys)) return Input::key;
    return failed ? Input::ended : Input::none;
}

std::string consoleKeyText(unsigned virtualKey, unsigned character, unsigned repeat) {
    std::string one;
    if (character != 0)
        appendUtf8(one, character & 0xFFFFu);
    else
        one = specialKeyText(virtualKey);
    std::string text;
    for (unsigned i = 0; i < (repeat == 0 ? 1u : repeat) && i < 64; ++i) text += one;
    return text;
}

void lowerThreadPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

void leave(int status) {
    std::fflush(stdout);
    std::fflush(messages);
    restoreStandardStreams();
    _exit(status);
}

}  // namespace viradaz::platform
