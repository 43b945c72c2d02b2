// End-to-end tests of xor-trainer as a person at a terminal meets it: the
// real binary runs as the foreground job of a small shell on a pseudo-
// terminal, and the test reads the screen, types keys, sends signals and
// looks at the terminal's mode and input queue afterwards. Waits are driven
// by poll under a generous deadline, never by a sleep, so a loaded machine
// only makes them slower.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <utility>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "tests/support/run_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto Patience = std::chrono::seconds(30);

constexpr char Marker[] = "<end of screen>";
constexpr std::string_view Label = "Fehler:";
constexpr std::string_view Notice = "^C\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// Skips count characters that satisfy is from at; false if one does not.
bool Skip(std::string_view text, std::size_t& at, std::size_t count, bool (*is)(char)) {
  for (std::size_t i = 0; i < count; ++i, ++at)
    if (at >= text.size() || !is(text[at])) return false;
  return true;
}
bool Skip(std::string_view text, std::size_t& at, std::string_view what) {
  if (text.substr(at, what.size()) != what) return false;
  at += what.size();
  return true;
}

// The length of the report line at the start of text ("Fehler:", digits, a
// point, 10 decimals, CR LF), or 0 when text does not start with one.
std::size_t ReportLineLength(std::string_view text) {
  std::size_t at = 0;
  if (!Skip(text, at, Label) || !Skip(text, at, 1, IsDigit)) return 0;
  while (at < text.size() && IsDigit(text[at])) ++at;
  if (!Skip(text, at, ".") || !Skip(text, at, 10, IsDigit) || !Skip(text, at, "\r\n")) return 0;
  return at;
}

// What follows count report lines at the start of text; nothing if they are not there.
std::optional<std::string_view> AfterReportLines(std::string_view text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = ReportLineLength(text);
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
  }
  return text;
}

// Whether text is exactly count report lines, then end.
bool IsReportLines(std::string_view text, std::size_t count, std::string_view end = "") {
  const auto rest = AfterReportLines(text, count);
  return rest && *rest == end;
}

bool StartsWithReportLines(std::string_view text, std::size_t count) { return AfterReportLines(text, count).has_value(); }

// Complete report lines in text, wherever they stand.
std::size_t CountReportLines(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(Label); at != std::string_view::npos; at = text.find(Label, at + 1))
    if (ReportLineLength(text.substr(at)) != 0) ++n;
  return n;
}

// Whether text ends with a complete report line followed by end.
bool EndsWithReportLine(std::string_view text, std::string_view end = "") {
  const std::size_t at = text.rfind(Label);
  return at != std::string_view::npos && IsReportLines(text.substr(at), 1, end);
}

// "Fehler:" then the runtime error report "Runtime error 205 at XXXX:XXXX."
// and lineEnd.
bool IsLabelThenRuntimeError(std::string_view text, std::string_view lineEnd) {
  std::size_t at = 0;
  return Skip(text, at, Label) && Skip(text, at, "Runtime error 205 at ") && Skip(text, at, 4, IsUpperHex) &&
         Skip(text, at, ":") && Skip(text, at, 4, IsUpperHex) && Skip(text, at, ".") && text.substr(at) == lineEnd;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::size_t Count(const std::string& text, const std::string& what, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Tail(const std::string& text, std::size_t n = 60) {
  return text.substr(text.size() - std::min(n, text.size()));
}

std::string Describe(int status) {
  char text[64];
  if (WIFEXITED(status))
    std::snprintf(text, sizeof text, "exit %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
  else if (WIFSTOPPED(status))
    std::snprintf(text, sizeof text, "stopped by signal %d", WSTOPSIG(status));
  else
    std::snprintf(text, sizeof text, "status 0x%x", static_cast<unsigned>(status));
  return text;
}

struct Options {
  const char* program = XOR_TRAINER;
  const char* argument = nullptr;
  const char* stdoutPath = nullptr;  // standard output to this file instead of the terminal
  bool holdUntilGo = false;          // wait for Go() before running the program
  const char* clock = nullptr;       // HH:MM:SS.CC: the time of day the program's clock stands at
  int ignored = 0;                   // a signal the program starts with ignored, as a shell leaves it
};

// Every signal whose default action ends the process, but SIGKILL and the
// synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL).
std::vector<int> EndingSignals() {
  std::vector<int> list{SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                        SIGTERM,   SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS};
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) list.push_back(signo);
  return list;
}

// Default actions for every signal the test may send, whatever this test
// process inherited, then the one to start ignored.
void ResetSignals(int ignored) {
  for (const int signo : EndingSignals()) signal(signo, SIG_DFL);
  if (ignored != 0) signal(ignored, SIG_IGN);
}

std::string SignalName(int signo) {
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) return "RTMIN" + std::to_string(signo - SIGRTMIN);
  return sigabbrev_np(signo);
}

// The program's side of the shell: its own process group in the
// foreground, then the program.
[[noreturn]] void RunJob(const Options& options, int go) {
  setpgid(0, 0);
  tcsetpgrp(STDIN_FILENO, getpid());
  signal(SIGTTOU, SIG_DFL);
  ResetSignals(options.ignored);
  if (options.stdoutPath != nullptr) {
    const int fd = open(options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    close(fd);
  }
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT should leave no core file behind
  if (options.clock != nullptr) {
    // libfaketime, preloaded, stops the clock at the given time (in UTC);
    // a sanitized build lets it come before the sanitizer's runtime.
    const std::string frozen = std::string("2026-12-25 ") + options.clock;
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
    // Behind the emulator the library is the program's, not the emulator's.
    if (BehindEmulator())
      setenv("QEMU_SET_ENV", (std::string("LD_PRELOAD=") + FAKETIME_LIBRARY).c_str(), 1);
    else
      setenv("LD_PRELOAD", FAKETIME_LIBRARY, 1);
    setenv("FAKETIME", frozen.c_str(), 1);
    setenv("TZ", "UTC0", 1);
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  }
  if (options.holdUntilGo) {
    char c;
    while (read(go, &c, 1) < 0 && errno == EINTR) {
    }
  }
  Command command(options.program, options.argument ? std::vector<std::string>{options.argument}
                                                    : std::vector<std::string>{});
  execv(command.path(), command.argv());
  _exit(127);
}

// A shell in miniature: leads the terminal's session, starts the job in its
// own foreground process group (so Ctrl-Z can stop it), and reports the
// job's pid and then every status change down the events pipe.
[[noreturn]] void RunShell(const Options& options, int slave, int events, int go) {
  if (login_tty(slave) != 0) _exit(125);
  signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job < 0) _exit(122);
  if (job == 0) RunJob(options, go);
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  if (write(events, &job, sizeof job) != sizeof job) _exit(124);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) {
      if (errno == EINTR) continue;
      _exit(123);
    }
    if (write(events, &status, sizeof status) != sizeof status) _exit(124);
    if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
  }
}

class TerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    ASSERT_EQ(tcgetattr(slave, &initial), 0);
    ASSERT_TRUE((initial.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO));
  }

  void TearDown() override {
    if (pid > 0 && !ended) kill(pid, SIGKILL);
    if (shell > 0) {
      while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (const int fd : {master, slave, events, go})
      if (fd >= 0) close(fd);
  }

  void Start(const Options& options = {}) {
    int eventPipe[2];
    int goPipe[2];
    ASSERT_EQ(pipe2(eventPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(goPipe, O_CLOEXEC), 0);
    shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) RunShell(options, slave, eventPipe[1], goPipe[0]);
    close(eventPipe[1]);
    close(goPipe[0]);
    events = eventPipe[0];
    go = goPipe[1];
    ASSERT_TRUE(Pump([&] { return pid > 0; })) << "the shell did not start the job";
  }

  void Go() { ASSERT_EQ(write(go, "g", 1), 1); }

  // After the job's end, another job on the same terminal, as a shell
  // starts the next command: the key that ended the first is dropped.
  void StartAgain(const Options& options) {
    while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int* fd : {&events, &go})
      if (*fd >= 0) close(std::exchange(*fd, -1));
    ASSERT_EQ(tcflush(slave, TCIFLUSH), 0);
    shell = pid = -1;
    ended = false;
    statuses.clear();
    seen = 0;
    Start(options);
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads one buffer of the screen, waiting a few milliseconds at most.
  void ReadScreen() {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 5) <= 0 || (fd.revents & POLLIN) == 0) return;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
  }

  // Reads the screen and the job's status changes until done() holds.
  // The screen is always read, so the job never blocks on a full terminal.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + Patience;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pollfd fds[2] = {{master, POLLIN, 0}, {events, POLLIN, 0}};
      if (poll(fds, 2, MillisecondsLeft(deadline)) < 0 && errno != EINTR) return false;
      if (fds[0].revents & POLLIN) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        int word = 0;
        if (read(events, &word, sizeof word) != sizeof word) {
          close(events);
          events = -1;
        } else if (pid <= 0) {
          pid = word;
        } else {
          statuses.push_back(word);
          if (WIFEXITED(word) || WIFSIGNALED(word)) ended = true;
        }
      }
    }
    return true;
  }

  // Waits for count complete report lines after from.
  void WaitLines(std::size_t count, std::size_t from = 0) {
    ASSERT_TRUE(Pump([&] {
      return CountReportLines(std::string_view(screen).substr(std::min(from, screen.size()))) >= count;
    })) << "screen so far: " << screen.substr(0, 400);
  }

  // Waits for a status change of the job that matches.
  int WaitStatus(const std::function<bool(int)>& wanted) {
    int found = -1;
    const bool got = Pump([&] {
      for (std::size_t i = seen; i < statuses.size(); ++i) {
        seen = i + 1;
        if (wanted(statuses[i])) {
          found = statuses[i];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(got) << "no such status change; last: " << (statuses.empty() ? "none" : Describe(statuses.back()));
    return found;
  }
  int WaitEnd() {
    return WaitStatus([](int s) { return WIFEXITED(s) || WIFSIGNALED(s); });
  }

  // Reads the screen up to everything written so far: a marker written on
  // the terminal's own side queues behind the job's output.
  // The marker goes through a description of its own, without blocking, the
  // screen read while it waits: a job that keeps writing can fill the
  // terminal, and a blocked write here would leave both waiting for ever. (The
  // job shares the slave's own description, so that one stays blocking.)
  void Drain() {
    const std::size_t from = screen.size();
    const int side = open(ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(side, 0) << std::strerror(errno);
    std::size_t sent = 0;
    const auto deadline = Clock::now() + Patience;
    while (sent < sizeof Marker - 1 && Clock::now() < deadline) {
      ReadScreen();
      const ssize_t n = write(side, Marker + sent, sizeof Marker - 1 - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    close(side);
    ASSERT_EQ(sent, sizeof Marker - 1) << "the marker could not be written: " << std::strerror(errno);
    ASSERT_TRUE(Pump([&] { return screen.find(Marker, from) != std::string::npos; }));
    screen.erase(screen.find(Marker, from), sizeof Marker - 1);
  }

  tcflag_t LocalMode() {
    termios now{};
    EXPECT_EQ(tcgetattr(slave, &now), 0);
    return now.c_lflag;
  }

  void ExpectModeRestored() {
    termios now{};
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, initial.c_lflag) << std::hex << "lflag now 0x" << now.c_lflag << ", was 0x" << initial.c_lflag;
    EXPECT_EQ(now.c_oflag, initial.c_oflag) << std::hex << "oflag now 0x" << now.c_oflag << ", was 0x" << initial.c_oflag;
    EXPECT_EQ(now.c_iflag, initial.c_iflag) << std::hex << "iflag now 0x" << now.c_iflag << ", was 0x" << initial.c_iflag;
  }

  void ExpectRawWhileRunning() {
    const tcflag_t mode = LocalMode();
    EXPECT_EQ(mode & (ICANON | ECHO), 0u) << std::hex << "lflag 0x" << mode;
    EXPECT_NE(mode & ISIG, 0u) << std::hex << "lflag 0x" << mode;
  }

  // What the next program on the terminal would read: switch to
  // non-canonical mode as a line editor does and look at the input queue.
  std::string WaitingInput() {
    termios raw = initial;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    int count = 0;
    EXPECT_EQ(ioctl(slave, FIONREAD, &count), 0);
    std::string input(static_cast<std::size_t>(count), '\0');
    if (count > 0) {
      EXPECT_EQ(read(slave, input.data(), input.size()), static_cast<ssize_t>(count));
    }
    return input;
  }

  int master = -1;
  int slave = -1;
  int events = -1;
  int go = -1;
  termios initial{};
  pid_t shell = -1;
  pid_t pid = -1;
  bool ended = false;
  std::vector<int> statuses;
  std::size_t seen = 0;
  std::string screen;
};

TEST_F(TerminalTest, ReportLinesShowAndAKeyEndsTheRunLeavingTheKeyForTheShell) {
  Start({.argument = "--ignored"});
  WaitLines(3);
  // From the very first byte the screen is report lines.
  ASSERT_TRUE(StartsWithReportLines(screen, 3)) << screen.substr(0, 200);
  ExpectRawWhileRunning();
  Type("x");
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  Drain();
  EXPECT_TRUE(EndsWithReportLine(screen)) << Tail(screen);
  EXPECT_EQ(Count(screen, "^C"), 0u);
  ExpectModeRestored();
  EXPECT_EQ(WaitingInput(), "x");
}

TEST_F(TerminalTest, KeyAlreadyWaitingAtStartLetsExactlyOnePassRun) {
  Start({.holdUntilGo = true});
  Type("k");
  ASSERT_TRUE(Pump([&] { return screen == "k"; })) << "the terminal did not echo the key: " << screen;
  screen.clear();
  Go();
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  Drain();
  EXPECT_TRUE(IsReportLines(screen, 1)) << screen.substr(0, 200);
  ExpectModeRestored();
  EXPECT_EQ(WaitingInput(), "k");
}

TEST_F(TerminalTest, RedirectedStandardOutputCapturesNothing) {
  char path[] = "/tmp/xor-trainer-stdout-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Start({.stdoutPath = path});
  WaitLines(3);
  Type("q");
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  struct stat file {};
  ASSERT_EQ(fstat(fd, &file), 0);
  EXPECT_EQ(file.st_size, 0);
  close(fd);
  unlink(path);
  ExpectModeRestored();
}

TEST_F(TerminalTest, CtrlCEndsAtTheNextLineWithCaretC) {
  Start();
  WaitLines(2);
  Type("\x03");
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << Describe(status);
  Drain();
  // With echo off the terminal shows no ^C of its own: this one is the program's.
  EXPECT_TRUE(EndsWithReportLine(screen, Notice)) << Tail(screen);
  EXPECT_EQ(Count(screen, "^C"), 1u);
  ExpectModeRestored();
}

TEST_F(TerminalTest, CtrlCDiscardsKeysWaitingWhenItIsActedOn) {
  Start();
  WaitLines(1);
  // Hold the job so the interrupt and a key are both waiting when it resumes.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  WaitStatus([](int s) { return WIFSTOPPED(s); });
  ASSERT_EQ(kill(pid, SIGINT), 0);
  Type("z");
  pollfd queued{slave, POLLIN, 0};  // raw mode: readable once the key is queued
  ASSERT_EQ(poll(&queued, 1, MillisecondsLeft(Clock::now() + Patience)), 1);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << Describe(status);
  Drain();
  EXPECT_EQ(Tail(screen, 4), "^C\r\n");
  ExpectModeRestored();
  EXPECT_EQ(WaitingInput(), "");
}

class TerminalSignalTest : public TerminalTest, public testing::WithParamInterface<int> {};

TEST_P(TerminalSignalTest, EndsAsTheSignalWouldWithTheTerminalRestored) {
  const int signo = GetParam();
  // qemu-user carries the guest's signals on the host's, which has fewer
  // real-time ones free: a kill() of the guest's two highest fails.
  if (BehindEmulator() && signo >= SIGRTMAX - 1)
    GTEST_SKIP() << "qemu-user has no host signal to carry " << SignalName(signo);
  Start();
  WaitLines(1);
  ASSERT_EQ(kill(pid, signo), 0);
  const int status = WaitEnd();
  // A shell reports this as 128 + the signal's number (143 for SIGTERM).
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << Describe(status);
  ExpectModeRestored();
}

std::vector<int> SignalsThatEnd() {
  std::vector<int> list;
  for (const int signo : EndingSignals())
    if (signo != SIGINT && signo != SIGIO) list.push_back(signo);
  return list;
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignalTest, testing::ValuesIn(SignalsThatEnd()),
                         [](const testing::TestParamInfo<int>& which) { return SignalName(which.param); });

class TerminalIgnoredSignalTest : public TerminalTest, public testing::WithParamInterface<int> {};

// As a shell starts a background job (Ctrl-C and Ctrl-\ ignored) or nohup
// (hang-up ignored): the signal has no effect, and a key still ends the run.
TEST_P(TerminalIgnoredSignalTest, ASignalIgnoredAtStartStaysIgnored) {
  const int signo = GetParam();
  Start({.ignored = signo});
  WaitLines(1);
  ASSERT_EQ(kill(pid, signo), 0);
  // A line written after the kill shows that the signal has been delivered.
  Drain();
  WaitLines(2, screen.size());
  Type("x");
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  Drain();
  EXPECT_EQ(Count(screen, "^C"), 0u);
  ExpectModeRestored();
  EXPECT_EQ(WaitingInput(), "x");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalIgnoredSignalTest, testing::Values(SIGINT, SIGQUIT, SIGHUP, SIGTERM),
                         [](const testing::TestParamInfo<int>& which) { return SignalName(which.param); });

TEST_F(TerminalTest, CtrlZRestoresTheTerminalWhileStoppedAndRawModeReturnsOnContinue) {
  Start();
  WaitLines(1);
  Type("\x1a");
  const int stopped = WaitStatus([](int s) { return WIFSTOPPED(s); });
  EXPECT_EQ(WSTOPSIG(stopped), SIGTSTP) << Describe(stopped);
  ExpectModeRestored();
  Drain();
  const std::size_t before = screen.size();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  WaitStatus([](int s) { return WIFCONTINUED(s); });
  WaitLines(1, before);  // raw mode is back before the program writes again
  ExpectRawWhileRunning();
  Type("x");
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  ExpectModeRestored();
  EXPECT_EQ(WaitingInput(), "x");
}

TEST_F(TerminalTest, RuntimeErrorWritesPendingTextThenItsReportAndRestores) {
  Start({.program = CONSOLE_PROBE, .argument = "fatal"});
  const int status = WaitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 205) << Describe(status);
  Drain();
  // Standard output is this terminal too, back in its own mode (LF as CR LF).
  EXPECT_TRUE(IsLabelThenRuntimeError(screen, "\r\r\n") || IsLabelThenRuntimeError(screen, "\r\n")) << screen;
  ExpectModeRestored();
}

TEST_F(TerminalTest, TextWithoutLineEndIsHandedOverEvery128Characters) {
  Start({.program = CONSOLE_PROBE, .argument = "fill"});
  ASSERT_TRUE(Pump([&] { return screen.size() >= 128; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  WaitEnd();
  Drain();
  EXPECT_EQ(screen, std::string(128, 'a'));
  ExpectModeRestored();
}

// The screen as text lines, without their CR LF.
std::vector<std::string> ScreenLines(const std::string& screen) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < screen.size();) {
    std::size_t end = screen.find("\r\n", at);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The lines a terminal of that many columns shows for one long line.
std::vector<std::string> Wrapped(const std::string& line, std::size_t columns) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < line.size(); at += columns) pieces.push_back(line.substr(at, columns));
  return pieces;
}

// The seed a start time gives, as xor-replay prints it.
std::string SeedText(const char* clock) {
  unsigned h = 0, m = 0, sec = 0, cc = 0;
  EXPECT_EQ(std::sscanf(clock, "%2u:%2u:%2u.%2u", &h, &m, &sec, &cc), 4) << clock;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", (sec * 256 + cc) << 16 | (h * 256 + m));
  return text;
}

// The last rows a terminal of 24 shows once a run has ended: 23 report
// lines and the shell's prompt.
std::string VisibleScreen(const std::vector<std::string>& shown) {
  return Joined(std::vector<std::string>(shown.end() - 24, shown.end() - 1)) + shown.back();
}

bool SkipWithoutFaketime() { return std::string_view(FAKETIME_LIBRARY).empty(); }
constexpr char NoFaketime[] =
    "libfaketime is missing for the target (Debian package faketime, libfaketime in a cross build): the trainer's "
    "clock cannot be set";

TEST_F(TerminalTest, FindStartLeadsFromTheScreenBackToTheStartTime) {
  if (SkipWithoutFaketime()) GTEST_SKIP() << NoFaketime;
  // 01:10:41.12 begins with the same line as 01:11:25.41; their second lines differ.
  constexpr char Later[] = "01:11:25.41 0x1929010B\n";
  constexpr char Earlier[] = "01:10:41.12 0x290C010A\n";
  Start({.clock = "01:11:25.41"});
  WaitLines(6);
  Type("x");
  const int status = WaitEnd();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  // The shell's prompt, then the key it reads, echoed.
  ASSERT_EQ(write(slave, "$ x", 3), 3);
  Drain();
  const std::vector<std::string> shown = ScreenLines(screen);
  ASSERT_GE(shown.size(), 4u);
  ASSERT_TRUE(StartsWithReportLines(screen, shown.size() - 1)) << screen.substr(0, 200);
  const std::vector<std::string> first3(shown.begin(), shown.begin() + 3);

  std::vector<std::string> wrapped;
  for (const std::string& line : first3)
    for (const std::string& piece : Wrapped(line, 10)) wrapped.push_back(piece);
  std::vector<std::string> altered = first3;
  altered.back().back() = altered.back().back() == '0' ? '1' : '0';
  const std::vector<std::string> gap{first3[0], first3[2]};

  // As tmux capture-pane -e gives it: a coloured prompt, each line's
  // colours set and reset.
  std::string coloured = "\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ xor-trainer\r\n";
  for (std::size_t i = 0; i + 1 < shown.size(); ++i)
    coloured += "\x1b[39m" + shown[i].substr(0, 9) + "\x1b[1m" + shown[i].substr(9) + "\x1b[0m\r\n";
  coloured += "\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ x";
  // tr '\n' '\r': every line end a bare CR, twice.
  std::string crOnly = "$ xor-trainer\r\r" + screen;
  for (std::size_t at = crOnly.find("\r\n"); at != std::string::npos; at = crOnly.find("\r\n", at)) crOnly[at + 1] = '\r';
  // Line 5 of the run (input line 6) wrong, the lines before it right.
  ASSERT_GE(shown.size(), 7u);
  std::vector<std::string> fifthWrong(shown.begin(), shown.end() - 1);
  fifthWrong[4].back() = fifthWrong[4].back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string text;
    const char* window;  // null: the whole day
    int exitCode;
    std::string out;
    std::string err = "";  // what standard error says, in part
  };
  const std::string prompt = "$ xor-trainer\r\n";
  const Case cases[]{
      {"every line shown", prompt + screen, nullptr, 0, Later},
      {"the first line alone", prompt + shown[0] + "\r\n$ x", "01:00-01:30", 0, std::string(Earlier) + Later},
      {"wrapped at 10 columns", prompt + Joined(wrapped) + "$ x", "01:00-01:30", 0, Later},
      {"CR-only line ends", crOnly, nullptr, 0, Later},
      {"colour codes", coloured, nullptr, 0, Later},
      {"the last digit altered", prompt + Joined(altered) + "$ x", "01:00-01:30", 1, "",
       "lines 1 to 2 (input lines 2 to 3) fit 01:11:25.41 0x1929010B, but line 3 (input line 4) fits none of them"},
      {"a line missing", prompt + Joined(gap) + "$ x", "01:00-01:30", 1, "",
       "line 1 (input line 2) fits 01:10:41.12 0x290C010A and 01:11:25.41 0x1929010B, but line 2 (input line 3) "
       "fits none of them"},
      {"line 5 wrong", prompt + Joined(fifthWrong) + "$ x", nullptr, 1, "",
       "lines 1 to 4 (input lines 2 to 5) fit 01:11:25.41 0x1929010B, but line 5 (input line 6) fits none of them"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--find-start", "-"};
    if (c.window) args.insert(args.end(), {"--between", c.window});
    const ToolRun run = RunTool(XOR_REPLAY, args, &c.text);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
  }
}

TEST_F(TerminalTest, FindStartAnswersEachRunOfACaptureThatHoldsTwo) {
  if (SkipWithoutFaketime()) GTEST_SKIP() << NoFaketime;
  ASSERT_EQ(write(slave, "$ xor-trainer\n", 14), 14);
  Start({.clock = "01:11:25.41"});
  WaitLines(3);
  Type("x");
  WaitEnd();
  ASSERT_EQ(write(slave, "$ xor-trainer\n", 14), 14);
  const std::size_t second = screen.size();
  StartAgain({.clock = "10:20:30.40"});
  WaitLines(3, second);
  Type("x");
  WaitEnd();
  ASSERT_EQ(write(slave, "$ ", 2), 2);
  Drain();
  const std::vector<std::string> shown = ScreenLines(screen);
  const auto secondRun = std::find(shown.begin() + 1, shown.end(), "$ xor-trainer");
  ASSERT_NE(secondRun, shown.end()) << screen.substr(0, 200);
  const auto firstRun = static_cast<std::size_t>(secondRun - shown.begin()) - 1;  // lines 2 .. firstRun + 1
  const std::size_t secondEnd = shown.size() - 1;  // the run's last line; the prompt after it
  const std::string expected = "input lines 2-" + std::to_string(firstRun + 1) + ": 01:11:25.41 0x1929010B\n" +
                               "input lines " + std::to_string(firstRun + 3) + "-" + std::to_string(secondEnd) +
                               ": 10:20:30.40 " + SeedText("10:20:30.40") + "\n";
  const ToolRun run = RunTool(XOR_REPLAY, {"--find-start", "-"}, &screen);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST_F(TerminalTest, FindStartPlacesTheLastScreenOfARunThatDidNotLearnWithinItsWindow) {
  if (SkipWithoutFaketime()) GTEST_SKIP() << NoFaketime;
  // This run's errors are still far from 0 after 150000 passes.
  Start({.clock = "10:20:30.40"});
  WaitLines(1001);  // more than 100000 passes
  Type("x");
  WaitEnd();
  ASSERT_EQ(write(slave, "$ x", 3), 3);
  Drain();
  const std::vector<std::string> shown = ScreenLines(screen);
  const std::size_t lines = shown.size() - 1;
  ASSERT_GT(lines, 1000u);
  const std::string visible = VisibleScreen(shown);
  // The screen's first line is report line lines - 23 (from 0).
  const std::uint64_t pass = (lines - 23) * 100 + 1;
  const std::string within = std::to_string(pass + 99);
  const ToolRun found = RunTool(XOR_REPLAY, {"--find-start", "-", "--between", "10:20:30.36-10:20:30.45", "--within", within},
                                &visible);
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "10:20:30.40 " + SeedText("10:20:30.40") + " pass " + std::to_string(pass) + "\n");
  // Without the window, the way there is named.
  const ToolRun hint = RunTool(XOR_REPLAY, {"--find-start", "-"}, &visible);
  EXPECT_EQ(hint.exitCode, 1);
  EXPECT_EQ(hint.out, "");
  EXPECT_NE(hint.err.find("line 1 (input line 1) is no run's first line; if the run's first lines are gone, give the "
                          "start times it may have begun at with --between FROM-TO"),
            std::string::npos)
      << hint.err;
}

TEST_F(TerminalTest, FindStartSaysWhyTheLastScreenOfALearntRunCannotBeFound) {
  if (SkipWithoutFaketime()) GTEST_SKIP() << NoFaketime;
  // This run's lines are all 0.0000000000 from its 26th on.
  Start({.clock = "09:15:42.17"});
  WaitLines(200);
  Type("x");
  WaitEnd();
  ASSERT_EQ(write(slave, "$ x", 3), 3);
  Drain();
  const std::string visible = VisibleScreen(ScreenLines(screen));
  for (const std::vector<std::string>& window :
       {std::vector<std::string>{}, std::vector<std::string>{"--between", "09:15:42-09:15:43"}}) {
    std::vector<std::string> args{"--find-start", "-"};
    args.insert(args.end(), window.begin(), window.end());
    const ToolRun run = RunTool(XOR_REPLAY, args, &visible);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "xor-replay: no start time gives these lines: every line read is 0.0000000000, which every "
                       "run that learnt prints: such lines cannot tell runs apart (lines from before the run "
                       "learnt can)\n");
  }
}

TEST_F(TerminalTest, FindStartFromATerminalPromptsAndEndsAtOneCtrlD) {
  // Ctrl-D on a line of its own, and after a last line without its line end.
  const char* const endings[] = {"Fehler:0.8730758501\n\x04", "Fehler:0.8730758501\x04"};
  for (const char* ending : endings) {
    const std::size_t from = screen.size();  // Start reads the screen while it waits
    if (pid > 0) StartAgain({.program = XOR_REPLAY, .argument = "--find-start=-"});
    else Start({.program = XOR_REPLAY, .argument = "--find-start=-"});
    constexpr char Prompt[] = "xor-replay: paste the run's lines, then press Ctrl-D to end them\r\n";
    ASSERT_TRUE(Pump([&] { return screen.find(Prompt, from) != std::string::npos; })) << screen.substr(from);
    Type(std::string("Fehler:0.3936927633\n") + ending);
    const int status = WaitEnd();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << ": " << screen.substr(from);
    Drain();
    // The answer on a line of its own (after the progress line's erasure, if one was drawn).
    EXPECT_NE(screen.find("01:11:25.41 0x1929010B\r\n", from), std::string::npos) << screen.substr(from);
    EXPECT_EQ(screen.find("Fehler:0.873075850101", from), std::string::npos) << screen.substr(from);
  }
}

// With no controlling terminal (a service manager, CI), the console is
// standard output, here a pipe.
struct Detached {
  pid_t pid = -1;
  int out = -1;
};

// pipeSize, when given, is the pipe's capacity in bytes.
Detached StartWithoutTerminal(const char* program, const char* argument, int pipeSize = 0) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipeSize > 0) fcntl(out[0], F_SETPIPE_SZ, pipeSize);
  const pid_t child = fork();
  if (child == 0) {
    setsid();  // leaves any controlling terminal behind
    ResetSignals(0);
    const int none = open("/dev/null", O_RDONLY);
    if (none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
    Command command(program, argument ? std::vector<std::string>{argument} : std::vector<std::string>{});
    execv(command.path(), command.argv());
    _exit(127);
  }
  close(out[1]);
  if (child < 0) close(out[0]);
  return {child, child < 0 ? -1 : out[0]};
}

// Reads standard output until every writer is gone, calling seen() after
// each piece; returns the wait status.
int ReadToEnd(const Detached& job, std::string& text, const std::function<void()>& seen = [] {}) {
  const auto deadline = Clock::now() + Patience;
  for (;;) {
    pollfd readable{job.out, POLLIN, 0};
    const int ready = poll(&readable, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "output stalled; so far: " << text.substr(0, 200);
      kill(job.pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = read(job.out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    seen();
  }
  close(job.out);
  int status = 0;
  while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class NoTerminalTest : public testing::TestWithParam<int> {};

TEST_P(NoTerminalTest, LinesComeOnStandardOutputUntilASignal) {
  const int signo = GetParam();
  const Detached job = StartWithoutTerminal(XOR_TRAINER, nullptr);
  ASSERT_GE(job.out, 0);
  std::string text;
  bool signalled = false;
  const int status = ReadToEnd(job, text, [&] {
    if (!signalled && Count(text, "\r\n") >= 3) signalled = kill(job.pid, signo) == 0;
  });
  ASSERT_TRUE(signalled) << text.substr(0, 200);
  EXPECT_TRUE(StartsWithReportLines(text, 3)) << text.substr(0, 200);
  if (signo == SIGINT) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << Describe(status);
    EXPECT_TRUE(EndsWithReportLine(text, Notice)) << Tail(text);
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, NoTerminalTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& which) { return std::string(sigabbrev_np(which.param)); });

// Whether the process is waiting in the kernel (state S), not running.
bool Sleeping(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char state = 0;
  // pid (comm) state ...; the program's name has no parenthesis in it.
  const bool read = std::fscanf(f, "%*d (%*[^)]) %c", &state) == 1;
  std::fclose(f);
  return read && state == 'S';
}

// A reader that stops reading (setsid xor-trainer </dev/null | sleep 6):
// Ctrl-C still ends the run at once, the "^C" line given up where it would
// have to wait.
TEST(NoTerminalStalledReaderTest, InterruptEndsTheRunWhileAWriteWaits) {
  // The smallest pipe: it takes a line or so, then the program waits.
  const Detached job = StartWithoutTerminal(XOR_TRAINER, nullptr, 4096);
  ASSERT_GE(job.out, 0);
  const auto deadline = Clock::now() + Patience;
  int queued = 0;
  while (Clock::now() < deadline && !(ioctl(job.out, FIONREAD, &queued) == 0 && queued > 0 && Sleeping(job.pid))) {
    pollfd none{-1, 0, 0};
    poll(&none, 1, 10);
  }
  ASSERT_TRUE(queued > 0 && Sleeping(job.pid)) << "the program did not come to wait";
  ASSERT_EQ(kill(job.pid, SIGINT), 0);
  // The program ends without anything read.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, job.pid, 0));
  if (pidfd < 0) {
    kill(job.pid, SIGKILL);
    GTEST_SKIP() << "no pidfd_open: " << std::strerror(errno);
  }
  pollfd gone{pidfd, POLLIN, 0};
  const bool ended = poll(&gone, 1, MillisecondsLeft(Clock::now() + Patience)) == 1;
  close(pidfd);
  EXPECT_TRUE(ended) << "still waiting to write";
  if (!ended) kill(job.pid, SIGKILL);
  std::string text;
  const int status = ReadToEnd(job, text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << Describe(status);
  EXPECT_TRUE(StartsWithReportLines(text, 1)) << text.substr(0, 200);
}

TEST(NoTerminalRuntimeErrorTest, PendingTextPrecedesTheReport) {
  const Detached job = StartWithoutTerminal(CONSOLE_PROBE, "fatal");
  ASSERT_GE(job.out, 0);
  std::string text;
  const int status = ReadToEnd(job, text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 205) << Describe(status);
  EXPECT_TRUE(IsLabelThenRuntimeError(text, "\r\n")) << text;
}

}  // namespace
