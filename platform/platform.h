// The Linux side of the trainer's seams: the terminal console, the key test,
// the Ctrl-C notice, restoring the terminal, and the clock.
#pragma once

#include <csignal>
#include <cstddef>

#include "numeric/numeric.h"

namespace xt {

// Every signal whose default action ends the process and that can be caught,
// but the synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL): SIGHUP,
// SIGINT, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
// SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
// SIGSYS and the real-time signals.
sigset_t TerminatingSignals();
// Whether signo was ignored when the program started (and so, by the
// shell's convention for background jobs and nohup, must stay ignored);
// meaningful before the program installs its own action.
bool IgnoredAtStart(int signo);

// The local time of day, read once.
TimeOfDay ReadClock();

// Opens the console on the controlling terminal, in non-canonical, no-echo
// mode with signals on, and takes over the signals that must put the
// terminal back: Ctrl-C, Ctrl-Z, continue, and every terminating signal
// (TerminatingSignals), each but continue only if it was not ignored at
// start. The handlers only note a signal; the key test and a hand-over that
// waits act on it. Without a controlling terminal the console is standard
// output, no key ever waits, only Ctrl-C is taken over, and the first write
// that fails ends the program: "xor-trainer: write error: reason" on
// standard error, exit 1.
// Registers the fatal flush, so a runtime error also restores the terminal.
void OpenConsole();
// Queues text; handed to the screen at a line end or 128 pending characters.
void ConsoleWrite(const char* text, std::size_t length);
// Queues CR LF and hands the line to the screen.
void ConsoleLineEnd();
// Whether a key is waiting; never reads it. Acts first on a noted signal
// (terminating, stop, continue). Costs one flag test unless input or such a
// signal has arrived since the last call.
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
