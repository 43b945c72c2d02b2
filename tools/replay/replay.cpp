// xor-replay's option table and argument reading, and the buffered standard
// output that carries its lines.
#include "tools/replay/replay.h"

#include <bitset>
#include <cstdio>
#include <limits>

namespace xt {

namespace {
constexpr std::uint64_t MaxSeed = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MaxPasses = std::numeric_limits<std::uint64_t>::max();

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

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

// A file name for --plot or --csv; target is where it goes.
bool ApplyPath(const char* option, const char*& target, const char* value, std::string& error) {
  if (*value == '\0') {
    error = std::string("invalid --") + option + " '': expected a file name";
    return false;
  }
  target = value;
  return true;
}

bool ApplyPlot(ReplayOptions& o, const char* value, std::string& error) {
  return ApplyPath("plot", o.plotPath, value, error);
}
bool ApplyCsv(ReplayOptions& o, const char* value, std::string& error) {
  return ApplyPath("csv", o.csvPath, value, error);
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

int Digit(char c, unsigned base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < static_cast<int>(base) ? d : -1;
}

// Two decimal digits at text[at], at most max.
bool TwoDigits(std::string_view text, std::size_t at, unsigned max, std::uint8_t& value) {
  const int high = Digit(text[at], 10);
  const int low = Digit(text[at + 1], 10);
  if (high < 0 || low < 0) return false;
  const unsigned v = static_cast<unsigned>(high * 10 + low);
  value = static_cast<std::uint8_t>(v);
  return v <= max;
}
}  // namespace

std::span<const ReplayOption> ReplayOptionTable() { return Options; }

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    const int d = Digit(c, base);
    if (d < 0) return false;
    const auto digit = static_cast<std::uint64_t>(d);
    if (n > (max - digit) / base) return false;
    n = n * base + digit;
  }
  value = n;
  return true;
}

bool ParseClock(std::string_view text, TimeOfDay& time) {
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  TimeOfDay t{};
  if (!TwoDigits(text, 0, 23, t.hours) || !TwoDigits(text, 3, 59, t.minutes) ||
      !TwoDigits(text, 6, 59, t.seconds) || !TwoDigits(text, 9, 99, t.hundredths))
    return false;
  time = t;
  return true;
}

ParseOutcome ParseReplayArguments(int argc, const char* const* argv, std::span<const ReplayOption> table,
                                  ReplayOptions& options, std::string& message) {
  std::bitset<64> seen;
  assert(table.size() <= seen.size());
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      message = "unexpected argument " + Quoted(argv[i]);
      return ParseOutcome::Error;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] != '-') {
      message = "unknown option " + Quoted(argv[i]);
      return ParseOutcome::Error;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    std::size_t index = 0;
    while (index < table.size() && name != table[index].name) ++index;
    if (index == table.size()) {
      message = "unknown option '--" + std::string(name) + "'";
      return ParseOutcome::Error;
    }
    const ReplayOption& option = table[index];
    const std::string display = std::string("'--") + option.name + "'";
    if (seen[index]) {
      message = "option " + display + " given more than once";
      return ParseOutcome::Error;
    }
    seen[index] = true;
    const char* value = nullptr;
    if (option.valueName == nullptr) {
      if (equals != std::string_view::npos) {
        message = "option " + display + " takes no value";
        return ParseOutcome::Error;
      }
    } else if (equals != std::string_view::npos) {
      value = argv[i] + equals + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      message = "option " + display + " needs a value";
      return ParseOutcome::Error;
    }
    if (!option.apply(options, value, message)) return ParseOutcome::Error;
    if (options.help) return ParseOutcome::Help;
    if (options.version) return ParseOutcome::Version;
  }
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
  for (const ReplayOption& option : table) {
    std::string left = std::string("  --") + option.name;
    if (option.valueName != nullptr) left += std::string(" ") + option.valueName;
    if (left.size() < 24) left.resize(24, ' ');
    else left += "  ";
    text += left + option.help + "\n";
  }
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
