// xor-replay's parts: its options (a table, so that further options are one
// entry each), the buffered standard-output console, and the replay itself,
// which starts up exactly as the trainer does and runs the same loop.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "tools/common/cli.h"
#include "tools/common/surface.h"
#include "tools/replay/find-start.h"
#include "trainer/trainer.h"

namespace xt {

inline constexpr std::uint64_t DefaultPasses = 100000;

struct ReplayOptions {
  bool haveSeed = false;
  std::uint32_t seed = 0;  // generator state right after seeding
  bool haveClock = false;
  TimeOfDay clock{};
  std::uint64_t passes = DefaultPasses;  // at least 1
  bool havePasses = false;
  const char* plotPath = nullptr;  // --plot: the SVG learning curve
  const char* csvPath = nullptr;   // --csv: the report numbers as CSV
  const char* surfacePath = nullptr;  // --surface: the output over the inputs
  // --surface-at, ascending (after the arguments are read, the last pass
  // alone when only --surface is given).
  std::uint64_t surfaceAt[MaxSurfacePanels] = {};
  std::size_t surfaceCount = 0;
  bool haveSurfaceAt = false;
  bool quiet = false;              // no report lines on standard output
  FindStartOptions find;           // --find-start: the search instead of a replay
  bool help = false;
  bool version = false;
};

using ReplayOption = OptionEntry<ReplayOptions>;

// xor-replay's options, in --help order.
std::span<const ReplayOption> ReplayOptionTable();

// Reads the arguments (see ParseArguments), then checks that they fit
// together; on Error, message holds the one line to print after "xor-replay: ".
ParseOutcome ParseReplayArguments(int argc, const char* const* argv, std::span<const ReplayOption> table,
                                  ReplayOptions& options, std::string& message);

// The --help text, built from the table.
std::string ReplayUsage(std::span<const ReplayOption> table);

// Standard output through one large buffer: nothing is flushed per line, and
// the loop path neither allocates nor calls the C library but to drain a full
// buffer. Lines end in a bare line feed. The first failing hand-over (a full
// disk, a closed pipe with SIGPIPE ignored) ends the program at once: one
// line on standard error, the output files' temporaries removed, exit 1.
namespace replay_detail {
inline constexpr std::size_t BufferSize = std::size_t{1} << 16;
inline char buffer[BufferSize];
inline std::size_t pending = 0;
void Drain();
}  // namespace replay_detail

// Writes out everything pending; also the fatal flush, so a runtime error's
// report follows the lines before it.
void FlushReplayOutput();

struct ReplayConsole {
  void Write(const char* text, std::size_t length) {
    using namespace replay_detail;
    assert(length <= BufferSize);  // report text comes in pieces of a few dozen bytes
    if (BufferSize - pending < length) [[unlikely]] Drain();
    std::memcpy(buffer + pending, text, length);
    pending += length;
  }
  void LineEnd() { Write("\n", 1); }
};

// The console of --quiet: the lines go nowhere.
struct QuietConsole {
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
};

// Passes between two calls of a replay's tick: about a hundredth of a second.
inline constexpr std::uint64_t TickPasses = std::uint64_t{1} << 15;

// Start-up by StartRun, as the trainer's main does it, with the clock given
// (or the state set right after seeding), then passes until options.passes
// have run; every report line goes to console, which may observe the
// numbers too. tick(done) is called after every TickPasses passes, and
// at(net, pass) with the record after each pass of options.surfaceAt
// (0: before the first): the loop stops there, since only a stopped loop
// has stored its weights in the record, and goes on as a key test would.
template <class Console, class Tick, class AtPass>
void RunReplay(Trainer& t, const ReplayOptions& options, Console& console, Tick&& tick, AtPass&& at) {
  if (options.haveSeed)
    StartRun(t, FromState{options.seed});
  else
    StartRun(t, FromClock{[&] { return options.clock; }});
  std::uint64_t passes = 0;
  std::size_t next = 0;
  for (;;) {
    for (; next < options.surfaceCount && options.surfaceAt[next] == passes; ++next) at(t.net, passes);
    if (passes >= options.passes) return;
    const std::uint64_t stop = next < options.surfaceCount ? options.surfaceAt[next] : options.passes;
    RunTrainer(t, console, [&] {
      ++passes;
      if (passes % TickPasses == 0) [[unlikely]] tick(passes);
      return passes >= stop;
    });
  }
}

template <class Console, class Tick>
void RunReplay(Trainer& t, const ReplayOptions& options, Console& console, Tick&& tick) {
  RunReplay(t, options, console, tick, [](const Net&, std::uint64_t) {});
}

template <class Console>
void RunReplay(Trainer& t, const ReplayOptions& options, Console& console) {
  RunReplay(t, options, console, [](std::uint64_t) {});
}

}  // namespace xt
