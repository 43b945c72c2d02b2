// The progress line: formatted into a fixed buffer, cut to the terminal's
// width so that a carriage return always redraws it in place, and written to
// standard error with one write.
#include "tools/common/progress.h"

#include <csignal>

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/common/exit-signals.h"

namespace xt {

namespace {

constexpr std::uint64_t NsPerSecond = 1'000'000'000;
// Redraws at most four times a second; the first line after half a second.
constexpr std::uint64_t DrawIntervalNs = NsPerSecond / 4;
constexpr std::uint64_t FirstDrawNs = NsPerSecond / 2;
constexpr char EraseLine[] = "\r\033[K";

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * NsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Writes all of text to standard error; a failure only loses the line.
void WriteAll(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A count with a k/M/G suffix, so the line's length stays small.
void Scaled(char* out, std::size_t size, double value) {
  constexpr struct {
    double scale;
    const char* suffix;
  } units[] = {{1e18, "E"}, {1e15, "P"}, {1e12, "T"}, {1e9, "G"}, {1e6, "M"}};
  for (const auto& u : units) {
    if (value >= u.scale) {
      std::snprintf(out, size, "%.1f%s", value / u.scale, u.suffix);
      return;
    }
  }
  if (value >= 1e4) std::snprintf(out, size, "%.0fk", value / 1e3);
  else std::snprintf(out, size, "%.0f", value);
}

// The time left as h:mm:ss, in days beyond 99 hours, and not at all beyond
// a century.
void TimeLeft(char* out, std::size_t size, double seconds) {
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  if (seconds >= 100.0 * 365 * 86400) std::snprintf(out, size, "over a century left");
  else if (whole >= 100 * 3600) std::snprintf(out, size, "%llu days left", whole / 86400);
  else std::snprintf(out, size, "%llu:%02llu:%02llu left", whole / 3600, whole / 60 % 60, whole % 60);
}

// Whether a line stands on the terminal, for the signal handler and
// EraseProgressLine; and the Progress that drew it.
volatile std::sig_atomic_t lineShown = 0;
Progress* shownBy = nullptr;

// Async-signal-safe.
void EraseForSignal() {
  if (lineShown) WriteAll(EraseLine, sizeof EraseLine - 1);
  lineShown = 0;
}

int TerminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

void StartProgress(Progress& p, const char* program, const char* unit, std::uint64_t total) {
  p.program = program;
  p.unit = unit;
  p.total = total;
  p.active = isatty(STDERR_FILENO) == 1;
  p.drawn = false;
  p.startNs = NowNs();
  p.nextDrawNs = p.startNs + FirstDrawNs;
  static bool handlersInstalled = false;
  if (p.active && !handlersInstalled) {
    handlersInstalled = true;
    AtTerminatingSignal(EraseForSignal);
  }
}

void UpdateProgress(Progress& p, std::uint64_t done) {
  if (!p.active) return;
  const std::uint64_t now = NowNs();
  if (now < p.nextDrawNs) return;
  p.nextDrawNs = now + DrawIntervalNs;
  const double seconds = static_cast<double>(now - p.startNs) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char doneText[16], totalText[16], rateText[16];
  Scaled(doneText, sizeof doneText, static_cast<double>(done));
  Scaled(totalText, sizeof totalText, static_cast<double>(p.total));
  Scaled(rateText, sizeof rateText, rate);
  char line[160];
  int n = 0;
  if (p.total > 0 && done <= p.total) {
    char leftText[32];
    TimeLeft(leftText, sizeof leftText, rate > 0 ? static_cast<double>(p.total - done) / rate : 0);
    n = std::snprintf(line, sizeof line, "%s%s: %s of %s %s (%.0f%%), %s/s, %s", EraseLine, p.program, doneText,
                      totalText, p.unit, 100.0 * static_cast<double>(done) / static_cast<double>(p.total), rateText,
                      leftText);
  } else {
    n = std::snprintf(line, sizeof line, "%s%s: %s %s, %s/s", EraseLine, p.program, doneText, p.unit, rateText);
  }
  if (n <= 0) return;
  // Never as wide as the terminal: a wrapped line could not be redrawn in place.
  const auto visible = static_cast<std::size_t>(TerminalColumns() - 1);
  auto length = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  const std::size_t prefix = sizeof EraseLine - 1;
  if (length > prefix + visible) length = prefix + visible;
  // Noted before the write, so that a signal during it or right after it
  // erases what stands.
  p.drawn = true;
  shownBy = &p;
  lineShown = 1;
  WriteAll(line, length);
}

void EndProgress(Progress& p) {
  if (!p.drawn) return;
  WriteAll(EraseLine, sizeof EraseLine - 1);
  p.drawn = false;
  lineShown = 0;
  shownBy = nullptr;
}

void EraseProgressLine() {
  if (shownBy != nullptr) EndProgress(*shownBy);
}

}  // namespace xt
