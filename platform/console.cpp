// The terminal console: report lines to the controlling terminal (standard
// output when there is none, where a failed write ends the program), the key
// test, the Ctrl-C notice, and putting the terminal back on every way out of
// the program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace xt {

namespace {

constexpr std::size_t PendingMax = 128;
constexpr char LineEndText[] = "\r\n";
constexpr char InterruptText[] = "^C\r\n";

// Set at opening and constant after that.
int outFd = STDOUT_FILENO;  // where hand-overs go
int ttyFd = -1;             // the controlling terminal; -1 when there is none
int savedFlags = 0;         // its file status flags before O_ASYNC and O_NONBLOCK
termios savedMode{};
termios rawMode{};

// The signal handlers only set these; ordinary code acts on them at the
// next key test (every pass) or while a hand-over waits for room.
// SIGINT: acted on at the next hand-over.
volatile std::sig_atomic_t interrupted = 0;
// The key test must look: input may be waiting (the terminal's input signal,
// O_ASYNC), or a signal below is to be acted on. The key test runs on every
// pass, so it reads only this until it is set.
volatile std::sig_atomic_t wake = 0;
volatile std::sig_atomic_t ending = 0;     // a terminating signal's number
volatile std::sig_atomic_t stopping = 0;   // Ctrl-Z
volatile std::sig_atomic_t continued = 0;  // continued after any stop
// Cleared once the terminal is restored for good; then nothing re-enters raw mode.
volatile std::sig_atomic_t rawOwned = 0;

// Room for the Ctrl-C notice after a full buffer, so it goes in the same write.
char pending[PendingMax + sizeof InterruptText];
std::size_t pendingCount = 0;

// Every signal this console handles, held off while it restores the terminal.
sigset_t HandledSignals() {
  sigset_t set = TerminatingSignals();
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

bool SignalToActOn() { return interrupted || ending || stopping || continued; }

// Waits until outFd takes output, or until a signal is to be acted on
// (false). The signals are held off from the flag test until ppoll lets them
// in, so one that arrives in between still ends the wait.
bool WaitForRoom() {
  const sigset_t handled = HandledSignals();
  for (;;) {
    sigset_t old;
    sigprocmask(SIG_BLOCK, &handled, &old);
    int ready = 0;
    const bool flagged = SignalToActOn();
    if (!flagged) {
      pollfd out{outFd, POLLOUT, 0};
      ready = ppoll(&out, 1, nullptr, &old);
    }
    const int savedErrno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (flagged || SignalToActOn()) return false;
    if (ready > 0 || (ready < 0 && savedErrno != EINTR)) return true;  // a failure shows in the write
  }
}

// The terminal's mode.
void EnterRaw() {
  if (rawOwned) tcsetattr(ttyFd, TCSANOW, &rawMode);
}
void RestoreMode() { tcsetattr(ttyFd, TCSANOW, &savedMode); }
void RestoreForGood() {
  if (ttyFd < 0 || !rawOwned) return;
  rawOwned = 0;
  fcntl(ttyFd, F_SETFL, savedFlags);
  RestoreMode();
}

// Restores the terminal with the handlers held off, so a continue or stop
// cannot put raw mode back afterwards. Leaves them held off, since the
// program is ending.
void FinalRestore() {
  const sigset_t handled = HandledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  RestoreForGood();
}

// Writes what it can of text without waiting.
void WriteWithoutWaiting(const char* text, std::size_t length) {
  while (length > 0) {
    pollfd out{outFd, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
    const ssize_t written = write(outFd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The pending text and "^C", as far as they go out without waiting (a
// stalled reader must not keep the program), then exit 255.
[[noreturn]] void ActOnInterrupt() {
  if (ttyFd >= 0) tcflush(ttyFd, TCIFLUSH);
  std::memcpy(pending + pendingCount, InterruptText, sizeof InterruptText - 1);
  pendingCount += sizeof InterruptText - 1;
  WriteWithoutWaiting(pending, pendingCount);
  pendingCount = 0;
  FinalRestore();
  std::exit(255);
}

// Takes the signal's default action now.
void RaiseDefault(int signo) {
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigaction(signo, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  raise(signo);  // pending until unblocked, if it is held off
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void Install(int signo, void (*handler)(int));
void OnStop(int);

// Ctrl-Z: the terminal goes back to its own mode while the program is
// stopped. Raw mode returns when the stop ends, and also when the stop was
// refused (an orphaned process group is not stopped by SIGTSTP).
void StopHere() {
  if (rawOwned) RestoreMode();
  RaiseDefault(SIGTSTP);  // stopped here until continued
  Install(SIGTSTP, OnStop);
  EnterRaw();
  continued = 0;
  wake = 1;  // keys typed meanwhile may not have raised the input signal
}

// Acts on what the handlers noted, apart from Ctrl-C.
void ActOnSignals() {
  if (const int signo = ending) {
    // Ends the program as the signal would have, with the terminal put back.
    FinalRestore();
    RaiseDefault(signo);
    _exit(128 + signo);
  }
  if (stopping) {
    stopping = 0;
    StopHere();
  }
  if (continued) {
    // Continuing after a stop that could not be caught (SIGSTOP).
    continued = 0;
    EnterRaw();
    wake = 1;
  }
}

// Without a terminal the lines go to standard output, and a failed write
// there (a full disk, a closed descriptor) would repeat on every line of a
// run that never ends by itself: it ends the program at once, with the
// reason on standard error.
[[noreturn]] void FailStandardOutput(int error) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "xor-trainer: write error: %s\n", std::strerror(error));
  if (n > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(n)) < 0) {
    // Nothing is left to tell it on.
  }
  FinalRestore();
  _exit(1);
}

// Hands data to outFd. On the terminal output errors are dropped: the
// console never reports one; on standard output the first one ends the
// program when failures is set. Waits for room only where the terminal or
// reader takes no more, and acts on a signal that arrives meanwhile.
void WriteOut(const char* data, std::size_t length, bool failures = true) {
  while (length > 0) {
    // The terminal is written without blocking; standard output, whose open
    // file is shared, is waited on before each write.
    if (ttyFd < 0 && !WaitForRoom()) {
      if (interrupted) {
        std::memmove(pending, data, length);
        pendingCount = length;
        ActOnInterrupt();
      }
      ActOnSignals();
      continue;
    }
    const ssize_t written = write(outFd, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN && WaitForRoom()) continue;
      if (interrupted) {
        std::memmove(pending, data, length);
        pendingCount = length;
        ActOnInterrupt();
      }
      ActOnSignals();
    } else {
      if (ttyFd < 0 && failures) FailStandardOutput(written < 0 ? errno : EIO);
      return;
    }
  }
}

void HandOver() {
  if (interrupted) ActOnInterrupt();
  WriteOut(pending, pendingCount);
  pendingCount = 0;
}

// RunError's flush: the pending text, then the terminal. A pending Ctrl-C
// gives way to the runtime error, which ends the program at once.
void FatalFlush() {
  WriteOut(pending, pendingCount, false);  // the runtime error's exit code stands
  pendingCount = 0;
  FinalRestore();
}

void OnInterrupt(int) { interrupted = 1; }
void OnInput(int) { wake = 1; }
void OnTerminate(int signo) {
  ending = signo;
  wake = 1;
}
void OnStop(int) {
  stopping = 1;
  wake = 1;
}
void OnContinue(int) {
  continued = 1;
  wake = 1;
}

// No SA_RESTART: a hand-over waiting on the terminal or a stalled reader
// returns to act on the signal.
void Install(int signo, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  action.sa_mask = HandledSignals();
  sigaction(signo, &action, nullptr);
}

// A signal ignored when the program started stays ignored (a background
// job's Ctrl-C, nohup's hang-up).
void InstallUnlessIgnored(int signo, void (*handler)(int)) {
  if (!IgnoredAtStart(signo)) Install(signo, handler);
}

bool OpenTerminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (tcgetattr(fd, &savedMode) != 0) {
    close(fd);
    return false;
  }
  ttyFd = fd;
  outFd = fd;
  savedFlags = fcntl(fd, F_GETFL);
  rawMode = savedMode;
  rawMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // The console moves down on a line feed without returning; the program
  // writes CR LF itself.
  rawMode.c_oflag &= static_cast<tcflag_t>(~ONLCR);
  rawMode.c_cc[VMIN] = 1;
  rawMode.c_cc[VTIME] = 0;
  return true;
}

}  // namespace

void OpenConsole() {
  InstallUnlessIgnored(SIGINT, OnInterrupt);
  SetFatalFlush(FatalFlush);
  if (!OpenTerminal()) return;  // standard output; the other signals keep their default
  std::atexit(FinalRestore);
  Install(SIGIO, OnInput);
  const sigset_t terminating = TerminatingSignals();
  for (int signo = 1; signo < NSIG; ++signo)
    if (signo != SIGINT && signo != SIGIO && sigismember(&terminating, signo) == 1)
      InstallUnlessIgnored(signo, OnTerminate);
  InstallUnlessIgnored(SIGTSTP, OnStop);
  Install(SIGCONT, OnContinue);
  rawOwned = 1;
  EnterRaw();
  // This open file description is the program's own, so O_ASYNC and
  // O_NONBLOCK reach no one else; they are cleared again on restore all the same.
  fcntl(ttyFd, F_SETOWN, getpid());
  fcntl(ttyFd, F_SETFL, savedFlags | O_ASYNC | O_NONBLOCK);
  wake = 1;  // a key typed before the input signal was armed
}

void ConsoleWrite(const char* text, std::size_t length) {
  while (length > 0) {
    const std::size_t room = PendingMax - pendingCount;
    const std::size_t part = length < room ? length : room;
    std::memcpy(pending + pendingCount, text, part);
    pendingCount += part;
    text += part;
    length -= part;
    if (pendingCount == PendingMax) HandOver();
  }
}

void ConsoleLineEnd() {
  ConsoleWrite(LineEndText, sizeof LineEndText - 1);
  HandOver();
}

// The key is never read, and the terminal is restored with TCSANOW, not
// TCSAFLUSH, so the key is still there for the shell afterwards.
bool KeyWaiting() {
  if (!wake) [[likely]] return false;
  // Cleared before asking, so input arriving after the answer sets it again.
  wake = 0;
  ActOnSignals();
  int count = 0;
  if (ioctl(ttyFd, FIONREAD, &count) != 0 || count <= 0) return false;
  wake = 1;  // the key is never read, so it keeps waiting
  return true;
}

void CloseConsole() {
  HandOver();
  FinalRestore();
}

}  // namespace xt
