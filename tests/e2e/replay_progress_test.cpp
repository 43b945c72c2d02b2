// xor-replay's progress line as a person at a terminal meets it: standard
// error on a pseudo-terminal, the lines elsewhere. Waits are driven by poll
// under a generous deadline, never by a sleep.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/run_tool.h"
#include "tests/support/test_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char EraseLine[] = "\r\033[K";

struct Replay {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // kept open, so the terminal outlives the program
  std::string screen;
};

constexpr char Marker[] = "<end of screen>";

// Starts xor-replay with standard error on a new pseudo-terminal and
// standard output on /dev/null.
bool Start(Replay& run, const std::vector<std::string>& args) {
  if (openpty(&run.master, &run.slave, nullptr, nullptr, nullptr) != 0) return false;
  Command command(XOR_REPLAY, args);
  run.pid = fork();
  if (run.pid == 0) {
    const int none = open("/dev/null", O_RDWR);
    if (none < 0 || dup2(none, 0) < 0 || dup2(none, 1) < 0 || dup2(run.slave, 2) < 0) _exit(126);
    signal(SIGTERM, SIG_DFL);
    execv(command.path(), command.argv());
    _exit(127);
  }
  return run.pid > 0;
}
bool Start(Replay& run, const char* passes) { return Start(run, {"--seed", "1", "--quiet", "--passes", passes}); }

// Reads the terminal until done() holds; false at the deadline.
template <class Done>
bool Read(Replay& run, Done&& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{run.master, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    char buffer[1024];
    const ssize_t n = read(run.master, buffer, sizeof buffer);
    if (n > 0) run.screen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the program's end, then reads everything it wrote: a marker
// written on the terminal's own side queues behind its output.
int Finish(Replay& run) {
  int status = 0;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::size_t from = run.screen.size();
  EXPECT_EQ(write(run.slave, Marker, sizeof Marker - 1), static_cast<ssize_t>(sizeof Marker - 1));
  EXPECT_TRUE(Read(run, [&] { return run.screen.find(Marker, from) != std::string::npos; }));
  const std::size_t marker = run.screen.find(Marker, from);
  if (marker != std::string::npos) run.screen.erase(marker);
  close(run.master);
  close(run.slave);
  return status;
}

TEST(ReplayProgress, ShowsPassesRateAndTimeLeftAndIsErasedWhenASignalEndsTheRun) {
  Replay run;
  if (!Start(run, "18446744073709551615")) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  const bool shown = Read(run, [&] { return run.screen.find(" left") != std::string::npos; });
  EXPECT_TRUE(shown) << run.screen;
  EXPECT_NE(run.screen.find("xor-replay: "), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find(" passes ("), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("/s, "), std::string::npos) << run.screen;
  kill(run.pid, SIGTERM);
  const int status = Finish(run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(run.screen.ends_with(EraseLine)) << run.screen;
}

TEST(ReplayProgress, IsErasedWhenTheRunEnds) {
  Replay run;
  // Some seconds natively, and as long behind the emulator at its scale:
  // well past the first line's half second either way.
  const std::string passes = std::to_string(Scaled(2'000'000));
  if (!Start(run, passes.c_str())) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  const int status = Finish(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A quick machine may finish before the first line is due.
  if (!run.screen.empty()) {
    EXPECT_TRUE(run.screen.ends_with(EraseLine)) << run.screen;
  }
}

TEST(ReplayProgress, SaysWhatTheSearchFromTheMiddleDoesAndHowLongItTakes) {
  // Lines from the middle of no run: every start time of the window is
  // replayed to the end, far beyond the first line's half second.
  const std::string path = testing::TempDir() + "xor-progress-lines.txt";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("Fehler:0.1234567890\nFehler:0.2345678901\n", file);
  std::fclose(file);
  Replay run;
  if (!Start(run, {"--find-start", path, "--between", "10:00:00.00-10:00:00.99", "--within", "100000000"}))
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  const bool shown = Read(run, [&] { return run.screen.find(" left") != std::string::npos; });
  EXPECT_TRUE(shown) << run.screen;
  // 100 start times of 10^8 passes each.
  EXPECT_NE(run.screen.find("xor-replay: from the middle: "), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find(" of 10.0G passes ("), std::string::npos) << run.screen;
  kill(run.pid, SIGTERM);
  const int status = Finish(run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(run.screen.ends_with(EraseLine)) << run.screen;
  std::remove(path.c_str());
}

}  // namespace
