// What the shell needs of the system it runs on: the console (the key read,
// the status line, our own standard error), the requests to end the run
// (signals on POSIX systems, console control events on Windows) and thread
// priorities. shell/platform_posix.cpp and shell/platform_windows.cpp hold
// the two forms; the run itself (shell/main.cpp) is the same on both.
#pragma once

#include <cstdio>
#include <string>

namespace viradaz::platform {

// Where our own messages go: standard error as the run found it.
extern std::FILE* messages;

// The window the sound device's cooperative level is given: on Windows the
// foreground window when the run began, elsewhere null. Asked for first of
// all, before the arguments are looked at.
void* foregroundWindow();

// Puts standard output and error in binary mode where text mode would turn
// line breaks into CR LF; does nothing where there is no such mode.
void binaryOutput();

// Looks at what standard input and error are, takes our standard error for
// ourselves, installs the handlers of the requests to end the run and
// arranges for the console to be restored at exit.
void setUpConsole();

bool keyboardInput();    // standard input is a terminal (a console)
bool statusLineShown();  // standard error is a terminal: the run shows a status line

// Key mode: no echo, no line editing; the keys that end a run still do.
void enterKeyMode();
// The console as it was found and no status line.
void restoreConsole();

int terminalWidth();  // the columns of standard error's terminal; 80 when unknown

// Replaces the status line with `text`, or removes it.
void showStatusText(const std::string& text);
void clearStatus();

// 0 while no request to end the run has come; else the exit status it asks
// for: 128 + the signal's number (Windows: Ctrl-C 130, Ctrl-Break 131, the
// console closed 129, log-off or shut-down 143).
int interruptStatus();
// The run has begun its orderly exit: a second request now ends it at once.
void beginFinishing();
// True once after the terminal's size changed, or the run was continued
// after a stop and the status line should be drawn again at once.
bool takeResized();
bool takeRedraw();

enum class Input {
    none,   // the time ran out, or a request to end the run came
    key,    // a key (a terminal) or a byte (anything else) was read
    ended,  // standard input is at its end
};
// Waits at most `timeoutMs` for input (or only for a request to end the run
// when `watchInput` is false). A key's whole escape sequence or character
// is taken; a modifier key alone is no key.
Input waitForInput(int timeoutMs, bool watchInput);

// The calling thread at the lowest priority.
void lowestThreadPriority();

// Ends the process with `status` once what was written is out.
[[noreturn]] void leave(int status);

}  // namespace viradaz::platform
