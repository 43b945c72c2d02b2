// The Linux side of the trainer's seams: the terminal console, the key test,
// the Ctrl-C notice, restoring the terminal, and the clock.
#pragma once

#include <cstddef>

#include "numeric/numeric.h"

namespace xt {

// The local time of day, read once.
TimeOfDay ReadClock();

// Opens the console on the controlling terminal, in non-canonical, no-echo
// mode with signals on, and takes over the signals that must put the terminal
// back (interrupt, terminate, hang-up, quit, stop, continue). Without a
// controlling terminal the console is standard output and no key ever waits.
// Registers the fatal flush, so a runtime error also restores the terminal.
void OpenConsole();
// Queues text; handed to the screen at a line end or 128 pending characters.
void ConsoleWrite(const char* text, std::size_t length);
// Queues CR LF and hands the line to the screen.
void ConsoleLineEnd();
// Whether a key is waiting; never reads it. Costs one flag test unless the
// terminal has signalled input since the last call.
bool KeyWaiting();
// Hands over what is pending (acting on a pending Ctrl-C: "^C", exit 255) and
// restores the terminal, leaving any waiting key unread.
void CloseConsole();

// The console as the training loop sees it. Every hand-over is one write and
// also where a pending Ctrl-C ends the program.
struct TerminalConsole {
  void Write(const char* text, std::size_t length) { ConsoleWrite(text, length); }
  void LineEnd() { ConsoleLineEnd(); }
};

}  // namespace xt
