// xor-replay's option table and argument reading, and the buffered standard
// output that carries its lines.
#include "tools/replay/replay.h"

#include <cstdio>
#include <limits>

namespace xt {

namespace {
constexpr std::uint64_t MaxSeed = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MaxPasses = std::numeric_limits<std::uint64_t>::max();

bool ApplySeed(ReplayOptions& o, const char* value, std::string& error) {
  std::uint64_t n = 0;
  if (!ParseUnsigned(value, MaxSeed, n)) {
    error = "invalid --seed " + Quoted(value) + ": expected a number from 0 to 4294967295 (decimal or 0x hex)";
    return false;
  }
  o.haveSeed = true;
  o.seed = static_cast<std::uint32_t>(n);
  return true;
}

bool ApplyClock(ReplayOptions& o, const char* value, std::string& error) {
  if (!ParseClock(value, o.clock)) {
    error = "invalid --clock " + Quoted(value) + ": expected HH:MM:SS.CC from 00:00:00.00 to 23:59:59.99";
    return false;
  }
  o.haveClock = true;
  return true;
}

bool ApplyPasses(ReplayOptions& o, const char* value, std::string& error) {
  std::uint64_t n = 0;
  if (!ParseUnsigned(value, MaxPasses, n) || n == 0) {
    error = "invalid --passes " + Quoted(value) + ": expected a number from 1 to 18446744073709551615";
    return false;
  }
  o.passes = n;
  return true;
}

bool ApplyPlot(ReplayOptions& o, const char* value, std::string& error) {
  return ParseFileName("plot", value, o.plotPath, error);
}
bool ApplyCsv(ReplayOptions& o, const char* value, std::string& error) {
  return ParseFileName("csv", value, o.csvPath, error);
}
bool ApplyQuiet(ReplayOptions& o, const char*, std::string&) { return o.quiet = true; }
bool ApplyHelp(ReplayOptions& o, const char*, std::string&) { return o.help = true; }
bool ApplyVersion(ReplayOptions& o, const char*, std::string&) { return o.version = true; }

constexpr ReplayOption Options[] = {
    {"clock", "HH:MM:SS.CC", "replay the run started at this time of day", ApplyClock},
    {"seed", "N", "instead set the generator state right after seeding (0 to 2^32-1)", ApplySeed},
    {"passes", "P", "stop after P passes, as a key would (default 100000, from 1)", ApplyPasses},
    {"plot", "FILE.svg", "also draw the learning curve into FILE.svg (up to 10^8 passes)", ApplyPlot},
    {"csv", "FILE", "also write each report's numbers to FILE as CSV", ApplyCsv},
    {"quiet", nullptr, "write no report lines to standard output", ApplyQuiet},
    {"help", nullptr, "show this help and exit", ApplyHelp},
    {"version", nullptr, "show the version and exit", ApplyVersion},
};

}  // namespace

std::span<const ReplayOption> ReplayOptionTable() { return Options; }

ParseOutcome ParseReplayArguments(int argc, const char* const* argv, std::span<const ReplayOption> table,
                                  ReplayOptions& options, std::string& message) {
  const ParseOutcome outcome = ParseArguments(argc, argv, table, options, message);
  if (outcome != ParseOutcome::Run) return outcome;
  if (options.haveSeed && options.haveClock) {
    message = "--seed and --clock exclude each other";
    return ParseOutcome::Error;
  }
  if (!options.haveSeed && !options.haveClock) {
    message = "one of --seed or --clock is required";
    return ParseOutcome::Error;
  }
  if (options.plotPath && options.passes > MaxPlotPasses) {
    message = "--plot draws at most 1000000 report lines: give --passes 100000000 or fewer";
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

std::string ReplayUsage(std::span<const ReplayOption> table) {
  std::string text =
      "Usage: xor-replay (--clock HH:MM:SS.CC | --seed N) [--passes P]\n"
      "                  [--plot FILE.svg] [--csv FILE] [--quiet]\n"
      "Prints the report lines that xor-trainer shows when started at the given\n"
      "time of day and stopped by a key after P passes, one per line ending in LF;\n"
      "optionally draws their learning curve or writes their numbers as CSV\n"
      "(iteration,target,error,rate).\n"
      "\n"
      "Options (--name VALUE or --name=VALUE; numbers are decimal or 0x hex):\n";
  text += OptionLines(table);
  text +=
      "\n"
      "Exit status: 0 after the last pass; 2 for a bad argument; a runtime error's\n"
      "number (205, 207) after its report, as in the trainer; 1 if output or a file\n"
      "fails.\n";
  return text;
}

namespace replay_detail {
void Drain() {
  std::fwrite(buffer, 1, pending, stdout);
  pending = 0;
}
}  // namespace replay_detail

void FlushReplayOutput() { replay_detail::Drain(); }

}  // namespace xt
