// What the programs need of the system they run on: the console (the keys,
// a status line on standard error or a screen of their own on standard
// output, our own standard error), the requests to end the run (signals on
// POSIX systems, console control events on Windows) and thread priorities.
// platform/console_posix.cpp and platform/console_windows.cpp hold the two forms;
// the runs of viradaz (shell/main.cpp) and of ktz play (ktz/cmd_play.cpp)
// are the same on both.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace viradaz::platform {

// Where our own messages go: standard error as the run found it.
extern std::FILE* messages;

// The window the sound device's cooperative level is given: on Windows the
// foreground window when the run began, elsewhere null. Asked for first of
// all, before the arguments are looked at.
void* foregroundWindow();

// Standard input, output and error in binary mode where text mode would
// change line breaks (Windows), so that `-` streams carry their bytes as
// they are; on Windows a console standard error also learns escape
// sequences, and a console shows our text as the UTF-8 it is (its output
// code page), until the program ends. Does nothing where there is no such mode.
void binaryStandardStreams();

// Whether `fd` is a terminal that understands escape sequences, and its
// width in columns (0 when unknown).
bool escapeTerminal(int fd);
int terminalColumns(int fd);

struct ConsoleSetup {
    // Our messages keep standard error, and descriptor 2 itself is pointed
    // at nothing, so that what the sound libraries print never reaches the
    // user. Off: standard error stays as it is.
    bool ownMessages = true;
    // The keys come from the terminal itself (/dev/tty, the console's input
    // CONIN$) instead of standard input, which carries something else.
    bool keysFromTerminal = false;
};

// Looks at what the key input, standard output and standard error are,
// installs the handlers of the requests to end the run and arranges for the
// console to be restored at exit. Called once.
void setUpConsole(const ConsoleSetup& setup = {});

bool keyboardInput();    // the keys come from a terminal (a console)
bool statusLineShown();  // standard error is a terminal: the run shows a status line

// Key mode: no echo, no line editing; the keys that end a run still do.
void enterKeyMode();
// The console as it was found: no status line, no screen of ours.
void restoreConsole();

int terminalWidth();  // the columns of standard error's terminal; 80 when unknown

// Replaces the status line with `text`, or removes it.
void showStatusText(const std::string& text);
void clearStatus();

// A screen of the program's own on standard output (a terminal's alternate
// screen, the cursor hidden), given back on every way out and, on POSIX
// systems, while the run is stopped with Ctrl-Z.
bool screenAvailable();  // standard output is a terminal that takes escape sequences
void enterScreen();
// Replaces the screen's contents with `lines`, each fitting its width; they
// may hold the escape sequences of colours.
void drawScreen(const std::vector<std::string>& lines);
// Columns and lines of standard output's terminal that the screen may use;
// 80x24 when unknown (Windows: one column fewer).
void screenSize(int& columns, int& lines);

// 0 while no request to end the run has come; else the exit status it asks
// for: 128 + the signal's number (Windows: Ctrl-C 130, Ctrl-Break 131, the
// console closed 129, log-off or shut-down 143).
int interruptStatus();
// The run has begun its orderly exit: a second request now ends it at once.
void beginFinishing();
// True once after the terminal's size changed, or the run was continued
// after a stop and the status line or screen should be drawn again at once.
bool takeResized();
bool takeRedraw();

enum class Input {
    none,   // the time ran out, or a request to end the run came
    key,    // a key (a terminal) or a byte (anything else) was read
    ended,  // the key input is at its end
};
// Waits at most `timeoutMs` for input (or only for a request to end the run
// when `watchInput` is false). Without `keys`, a key's whole escape sequence
// or character is taken, and a modifier key alone is no key. With `keys`,
// what was read is added to it as a terminal sends it: the bytes of a
// terminal or of a pipe as they came, and a console's key events in their
// terminal form (a character in UTF-8, an arrow as ESC [ A and so on); a key
// with no such form is a key that adds nothing.
Input waitForInput(int timeoutMs, bool watchInput, std::string* keys = nullptr);

#if defined(_WIN32)
// The terminal form of a console's key press: virtual key `virtualKey`
// giving UTF-16 code unit `character` (0: none), `repeat` times.
std::string consoleKeyText(unsigned virtualKey, unsigned character, unsigned repeat);
#endif

// The calling thread at the lowest priority, so that it yields to the sound
// and to the keys.
void lowerThreadPriority();

// Ends the process with `status` once what was written is out.
[[noreturn]] void leave(int status);

}  // namespace viradaz::platform
