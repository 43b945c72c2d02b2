// The terminal console: report lines to the controlling terminal (standard
// output when there is none), the key test, the Ctrl-C notice, and putting
// the terminal back on every way out of the program.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace xt {

namespace {

constexpr std::size_t PendingMax = 128;
constexpr char LineEndText[] = "\r\n";
constexpr char InterruptText[] = "^C\r\n";

// Set before the signal handlers are installed and constant after that, so
// the handlers may read them.
int outFd = STDOUT_FILENO;  // where hand-overs go
int ttyFd = -1;             // the controlling terminal; -1 when there is none
int savedFlags = 0;         // its file status flags before O_ASYNC
termios savedMode{};
termios rawMode{};

// SIGINT: acted on at the next hand-over.
volatile std::sig_atomic_t interrupted = 0;
// Input may be waiting: set by the terminal's input signal (O_ASYNC), on
// continue and at opening. The key test runs on every pass, so it reads only
// this until it is set.
volatile std::sig_atomic_t wake = 0;
// Cleared once the terminal is restored for good; then nothing re-enters raw mode.
volatile std::sig_atomic_t rawOwned = 0;

// Room for the Ctrl-C notice after a full buffer, so it goes in the same write.
char pending[PendingMax + sizeof InterruptText];
std::size_t pendingCount = 0;

// One write in the normal case; repeats only after an interruption or a short
// write. Output errors are dropped: the console never reports one.
void WriteOut(const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(outFd, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Async-signal-safe pieces of the terminal's mode.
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

// The signals this console handles; none of their handlers interrupts
// another, so the mode changes never interleave.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGINT, SIGIO, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&set, signo);
  return set;
}

// Restores the terminal from ordinary code: with the handlers held off, so a
// continue or stop cannot put raw mode back afterwards. Leaves them held off,
// since the program is ending.
void FinalRestore() {
  if (ttyFd < 0) return;
  const sigset_t handled = HandledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  RestoreForGood();
}

[[noreturn]] void ActOnInterrupt() {
  if (ttyFd >= 0) tcflush(ttyFd, TCIFLUSH);
  std::memcpy(pending + pendingCount, InterruptText, sizeof InterruptText - 1);
  pendingCount += sizeof InterruptText - 1;
  WriteOut(pending, pendingCount);
  pendingCount = 0;
  FinalRestore();
  std::exit(255);
}

void HandOver() {
  if (interrupted) ActOnInterrupt();
  WriteOut(pending, pendingCount);
  pendingCount = 0;
}

// RunError's flush: the pending text, then the terminal. A pending Ctrl-C
// gives way to the runtime error, which ends the program at once.
void FatalFlush() {
  WriteOut(pending, pendingCount);
  pendingCount = 0;
  FinalRestore();
}

void OnInterrupt(int) { interrupted = 1; }
void OnInput(int) { wake = 1; }

// Takes the signal's default action now, from inside its handler.
void RaiseDefault(int signo) {
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigaction(signo, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
}

// Ends the program as the signal would have, with the terminal put back.
void OnTerminate(int signo) {
  RestoreForGood();
  RaiseDefault(signo);
  _exit(128 + signo);
}

void Install(int signo, void (*handler)(int));

// Ctrl-Z: the terminal goes back to its own mode while the program is
// stopped. Raw mode returns here when the stop ends, and also when the stop
// was refused (an orphaned process group is not stopped by SIGTSTP).
void OnStop(int signo) {
  const int savedErrno = errno;
  if (rawOwned) RestoreMode();
  RaiseDefault(signo);  // stopped here until continued
  Install(signo, OnStop);
  EnterRaw();
  wake = 1;  // keys typed meanwhile may not have raised the input signal
  errno = savedErrno;
}

// Covers continuing after a stop that could not be caught (SIGSTOP).
void OnContinue(int) {
  const int savedErrno = errno;
  EnterRaw();
  wake = 1;
  errno = savedErrno;
}

void Install(int signo, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  action.sa_mask = HandledSignals();
  sigaction(signo, &action, nullptr);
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
  Install(SIGINT, OnInterrupt);
  SetFatalFlush(FatalFlush);
  if (!OpenTerminal()) return;  // standard output; the other signals keep their default
  std::atexit(FinalRestore);
  Install(SIGIO, OnInput);
  for (const int signo : {SIGTERM, SIGHUP, SIGQUIT}) Install(signo, OnTerminate);
  Install(SIGTSTP, OnStop);
  Install(SIGCONT, OnContinue);
  rawOwned = 1;
  EnterRaw();
  // This open file description is the program's own, so O_ASYNC reaches no
  // one else; it is cleared again on restore all the same.
  fcntl(ttyFd, F_SETOWN, getpid());
  fcntl(ttyFd, F_SETFL, savedFlags | O_ASYNC);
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
