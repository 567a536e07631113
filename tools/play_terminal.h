// The terminal of `ktz play`: keys read raw (no echo, no line editing,
// signal keys kept), the status area on the alternate screen with the cursor
// hidden, and the terminal put back as it was on every way out: the normal
// end, an error, Ctrl-C, SIGTERM, SIGHUP, and around Ctrl-Z (stopped, the
// terminal is the shell's; continued, the player's again).
#pragma once

#include <string>
#include <vector>

namespace viradaz::ktz::play {

struct TerminalSetup {
    int keyFd = -1;        // where keys come from, -1: none
    bool rawKeys = false;  // keyFd is a terminal: switch it to raw input
    bool screen = false;   // draw the status area on standard output (a terminal)
};

// Takes over the terminal as `setup` says and installs the signal handlers.
// Safe to call once.
void enterTerminal(const TerminalSetup& setup);
// Puts the terminal back; safe to call more than once and when nothing was
// taken over.
void leaveTerminal();

// The signal that asked the run to end (SIGINT, SIGTERM, SIGHUP), or 0.
int endSignal();
// Set by SIGWINCH and after a Ctrl-Z: the screen must be drawn anew.
// Reading clears it.
bool takeRedraw();
// A descriptor that becomes readable when a signal arrives, for poll.
int signalFd();
// Empties signalFd.
void drainSignals();

// Columns and lines of the terminal on standard output (80x24 when unknown).
void terminalSize(int& columns, int& lines);

// Replaces the screen with `lines` (each already fitting the width).
void drawLines(const std::vector<std::string>& lines);

}  // namespace viradaz::ktz::play
