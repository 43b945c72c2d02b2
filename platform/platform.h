// The Linux side of the trainer's seams: the terminal console, the key test,
// the Ctrl-C notice, restoring the terminal, and the clock.
#pragma once

#include <cstddef>

#include "numeric/numeric.h"

// The local time of day, read once.
TimeOfDay ReadClock();

// Opens the console: the controlling terminal in non-canonical, no-echo mode,
// or standard output when there is no terminal.
void OpenConsole();
// Queues text; handed to the screen at a line end or 128 pending characters.
void ConsoleWrite(const char* text, std::size_t length);
// Writes CR LF and hands the line to the screen.
void ConsoleLineEnd();
// Whether a key is waiting; never reads it.
bool KeyWaiting();
// Writes out what is pending and restores the terminal.
void CloseConsole();

// The console as the training loop sees it.
struct TerminalConsole {
  void Write(const char* text, std::size_t length) { ConsoleWrite(text, length); }
  void LineEnd() { ConsoleLineEnd(); }
};
