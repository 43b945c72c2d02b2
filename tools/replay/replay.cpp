// xor-replay's option table and argument reading, and the buffered standard
// output that carries its lines.
#include "tools/replay/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "tools/common/file-names.h"
#include "tools/common/output-file.h"
#include "tools/common/parallel-runs.h"
#include "tools/common/progress.h"

namespace xt {

namespace {
// Turns a command line into a ReplayOptions in two stages. First ParseArguments works from the
// table, whose functions each check one value and store it, often with a flag that the option was
// given. Then ParseReplayArguments judges the combination, since conflicts, defaults and the bound
// on surface passes depend on several options at once. The usage text draws its option lines from
// the same table. The output half shares one buffer and its pending count with ReplayConsole:
// Drain hands the bytes to the system, and a failed write ends the program.
constexpr std::uint64_t MaxSeed = std::numeric_limits<std::uint32_t>::max();
// The type's whole range: a pass count is limited only by what 64 bits hold.
constexpr std::uint64_t MaxPasses = std::numeric_limits<std::uint64_t>::max();

bool ApplySeed(ReplayOptions& o, const char* value, std::string& error) {
  std::uint64_t n = 0;
  if (!ParseUnsigned(value, MaxSeed, n)) {
    error = "invalid --seed " + Quoted(value) + ": expected a number from 0 to 4294967295 (decimal or 0x hex)";
    return false;
  }
  o.haveSeed = true;
  // The bound given to ParseUnsigned is the largest 32-bit value, so this narrowing loses nothing.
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

// A count from 1 to max for option.
bool ParseCount(const char* option, std::uint64_t max, const char* value, std::uint64_t& n, std::string& error) {
  // Zero parses but fails the second test, so it gets the same message as malformed text or a
  // number above max.
  if (ParseUnsigned(value, max, n) && n > 0) return true;
  error = std::string("invalid --") + option + " " + Quoted(value) + ": expected a number from 1 to " +
          std::to_string(max);
  return false;
}

bool ApplyPasses(ReplayOptions& o, const char* value, std::string& error) {
  // Records that the option was named, which the value alone cannot show: --passes 100000 equals
  // the default, yet --find-start must still refuse it.
  o.havePasses = true;
  return ParseCount("passes", MaxPasses, value, o.passes, error);
}

bool ApplyFindStart(ReplayOptions& o, const char* value, std::string& error) {
  return ParseFileName("find-start", value, o.find.path, error);
}
// The assignment's own value is true, so this line both sets the flag and reports success.
bool ApplyAnySeed(ReplayOptions& o, const char*, std::string&) { return o.find.anySeed = true; }

bool ApplyBetween(ReplayOptions& o, const char* value, std::string& error) {
  if (!ParseWindow(value, o.find.windowFrom, o.find.windowTo)) {
    error = "invalid --between " + Quoted(value) + ": expected " + TimeRangeForm;
    return false;
  }
  o.find.haveWindow = true;
  return true;
}

bool ApplyWithin(ReplayOptions& o, const char* value, std::string& error) {
  // Kept apart from the number because within has a default; the later checks need to know whether
  // the option was named.
  o.find.haveWithin = true;
  return ParseCount("within", MaxWithin, value, o.find.within, error);
}

bool ApplyThreads(ReplayOptions& o, const char* value, std::string& error) {
  return ParseThreadCount(value, o.find.threads, error);
}

bool ApplyQuiet(ReplayOptions& o, const char*, std::string&) { return o.quiet = true; }

// The list's syntax here; its order and its bound once --passes is known.
bool ApplySurfaceAt(ReplayOptions& o, const char* value, std::string& error) {
  const std::string_view text = value;
  o.haveSurfaceAt = true;
  // Starting again from zero makes a call replace the list instead of appending to it.
  o.surfaceCount = 0;
  std::size_t at = 0;
  for (;;) {
    // find gives npos after the last comma, and min turns that into the text's end. For "0,500"
    // the first piece is [0,1), giving 0; then at is 2, no comma follows, and the piece is [2,5),
    // giving 500. After a trailing comma, at equals the size, which substr allows, and the piece
    // is empty.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::uint64_t pass = 0;
    if (!ParseUnsigned(text.substr(at, comma - at), MaxPasses, pass)) {
      error = "invalid --surface-at " + Quoted(value) + ": expected passes P1,P2,... (at most " +
              std::to_string(MaxSurfacePanels) + ", ascending)";
      return false;
    }
    // Tested before the store, so the index below stays inside surfaceAt. It comes after the
    // parse, so a malformed piece past the limit is reported as malformed.
    if (o.surfaceCount == MaxSurfacePanels) {
      error = "invalid --surface-at " + Quoted(value) + ": at most " + std::to_string(MaxSurfacePanels) +
              " passes side by side";
      return false;
    }
    o.surfaceAt[o.surfaceCount++] = pass;
    if (comma == text.size()) return true;
    at = comma + 1;
  }
}

// --surface-at's passes against the run: ascending, none repeated, none
// beyond its last pass; --surface alone draws the last pass.
bool CheckSurfacePasses(ReplayOptions& o, std::string& message) {
  if (!o.surfacePath) {
    if (!o.haveSurfaceAt) return true;
    message = "--surface-at goes with --surface";
    return false;
  }
  if (!o.haveSurfaceAt) {
    // Needs the final value of passes, so this function runs after the arguments are read. With
    // neither --passes nor --surface-at, the single panel is at pass 100000.
    o.surfaceAt[0] = o.passes;
    o.surfaceCount = 1;
    return true;
  }
  // RunReplay depends on these rules. It moves to the next panel only when the pass count equals
  // that panel's pass, so one already passed would never be drawn and would block those after it;
  // one beyond the run would carry the loop past options.passes. Pass 0 and the last pass itself
  // are both allowed.
  for (std::size_t k = 0; k < o.surfaceCount; ++k) {
    const std::string pass = std::to_string(o.surfaceAt[k]);
    if (o.surfaceAt[k] > o.passes) {
      message = "--surface-at: pass " + pass + " is beyond the run's " + std::to_string(o.passes) + " passes";
      return false;
    }
    if (k > 0 && o.surfaceAt[k] == o.surfaceAt[k - 1]) {
      message = "--surface-at: pass " + pass + " is given twice";
      return false;
    }
    // Comparing neighbours is enough to prove the whole list ascending. "500,100" stops at k = 1
    // with "pass 100 comes after pass 500".
    if (k > 0 && o.surfaceAt[k] < o.surfaceAt[k - 1]) {
      message = "--surface-at: pass " + pass + " comes after pass " + std::to_string(o.surfaceAt[k - 1]) +
                ": give them in ascending order";
      return false;
    }
  }
  return true;
}

// Each entry holds the name, the value's name for the help, the help text and the function that
// applies it. A null value name goes with an option that takes no value, whose function ignores
// that argument.
constexpr ReplayOption Options[] = {
    {"clock", "HH:MM:SS.CC", "replay the run started at this time of day", ApplyClock},
    {"seed", "N", "instead, the generator state after seeding (0 to 2^32-1)", ApplySeed},
    {"passes", "P", "stop after P passes, as a key would (default 100000)", ApplyPasses},
    FileOption<"plot", &ReplayOptions::plotPath>("FILE.svg", "also draw the learning curve into FILE.svg (-: standard output, then without the report lines)"),
    FileOption<"csv", &ReplayOptions::csvPath>("FILE", "also write each report's numbers to FILE as CSV (-: standard output, then without the report lines)"),
    FileOption<"surface", &ReplayOptions::surfacePath>("FILE.svg",
                                                       "also draw the output over the inputs at the last pass (-: standard output, then without the report lines)"),
    {"surface-at", "P1,P2,...", "with --surface: at these passes instead, side by side (0: the start)",
     ApplySurfaceAt},
    {"quiet", nullptr, "write no report lines to standard output", ApplyQuiet},
    {"find-start", "FILE", "find the start times of the run whose lines FILE holds (-: stdin)",
     ApplyFindStart},
    {"between", "FROM-TO", "with --find-start: only start times FROM to TO (FROM-TO or FROM..TO, each HH:MM[:SS[.CC]])", ApplyBetween},
    {"within", "P",
     HelpText<"with --between: look for the lines up to pass P of each run where none begins with them (default ",
              DecimalText<DefaultWithin>, ", at most ", DecimalText<MaxWithin>, ")">.text,
     ApplyWithin},
    {"any-seed", nullptr, "with --find-start: search all 2^32 generator states", ApplyAnySeed},
    {"threads", "N",
     HelpText<"with --find-start: search on N threads, 1 to ", DecimalText<MaxRunThreads>, " (default: every core)">.text,
     ApplyThreads},
    HelpOption<ReplayOptions>,
    VersionOption<ReplayOptions>,
};

}  // namespace

// The span refers to a constant array of static duration, so it stays valid for the whole program.
std::span<const ReplayOption> ReplayOptionTable() { return Options; }

ParseOutcome ParseReplayArguments(int argc, const char* const* argv, std::span<const ReplayOption> table,
                                  ReplayOptions& options, std::string& message) {
  const ParseOutcome outcome = ParseArguments(argc, argv, table, options, message);
  // Help, version and errors leave here, so the combination checks apply only to a command line
  // that asks for a run.
  if (outcome != ParseOutcome::Run) return outcome;
  const FindStartOptions& find = options.find;
  if (find.path) {
    // The have flags are tested where a value cannot tell whether its option was given; for the
    // paths, a non-null pointer tells it.
    if (options.haveSeed || options.haveClock || options.havePasses || options.plotPath || options.csvPath ||
        options.surfacePath || options.haveSurfaceAt || options.quiet) {
      message = "--find-start goes with none of --clock, --seed, --passes, --plot, --csv, --surface, --quiet";
      return ParseOutcome::Error;
    }
    if (find.anySeed && find.haveWindow) {
      message = "--any-seed and --between exclude each other";
      return ParseOutcome::Error;
    }
    // Comes before the test for a missing --between, because advising --between here would only
    // lead to the conflict with --any-seed refused above.
    if (find.haveWithin && find.anySeed) {
      message = "--within goes with --between, not --any-seed: from the middle of a run, every one of the 2^32 "
                "states would be replayed that far";
      return ParseOutcome::Error;
    }
    if (find.haveWithin && !find.haveWindow) {
      message = "--within needs --between FROM-TO: the start times whose runs are replayed that far";
      return ParseOutcome::Error;
    }
    // A search returns before the replay checks, so it needs neither --seed nor --clock.
    return ParseOutcome::Run;
  }
  // threads has no flag of its own: a nonzero count shows that it was given.
  if (find.anySeed || find.haveWindow || find.haveWithin || find.threads > 0) {
    message = "--between, --within, --any-seed and --threads go with --find-start";
    return ParseOutcome::Error;
  }
  if (options.haveSeed && options.haveClock) {
    message = "--seed and --clock exclude each other";
    return ParseOutcome::Error;
  }
  // With the check above, exactly one start remains. RunReplay looks only at haveSeed and
  // otherwise takes the clock, so with neither given it would silently replay from the clock's
  // initial value.
  if (!options.haveSeed && !options.haveClock) {
    message = "one of --seed or --clock is required";
    return ParseOutcome::Error;
  }
  // "-" puts a file on standard output in place of the report lines; a
  // path naming standard output's file again would write over them.
  if (IsStandardStream(options.csvPath) || IsStandardStream(options.plotPath) ||
      IsStandardStream(options.surfacePath))
    options.quiet = true;
  // The chain stops at the first failure, so message describes that one. The first three calls
  // cover each pair of the three paths.
  const bool distinct = DistinctOutputFiles("plot", options.plotPath, "csv", options.csvPath, message) &&
                        DistinctOutputFiles("surface", options.surfacePath, "plot", options.plotPath, message) &&
                        DistinctOutputFiles("surface", options.surfacePath, "csv", options.csvPath, message) &&
                        NotStandardOutputFile("csv", options.csvPath, message) &&
                        NotStandardOutputFile("plot", options.plotPath, message) &&
                        NotStandardOutputFile("surface", options.surfacePath, message);
  // CheckSurfacePasses also fills in the default panel, so it must run on the way to a successful
  // Run and not be treated as a mere test.
  return distinct && CheckSurfacePasses(options, message) ? ParseOutcome::Run : ParseOutcome::Error;
}

std::string ReplayUsage(std::span<const ReplayOption> table) {
  std::string text =
      "Usage: xor-replay (--clock HH:MM:SS.CC | --seed N) [--passes P]\n"
      "                  [--plot FILE.svg] [--csv FILE] [--quiet]\n"
      "                  [--surface FILE.svg [--surface-at P1,P2,...]]\n"
      "       xor-replay --find-start FILE [--between FROM-TO [--within P]\n"
      "                  | --any-seed] [--threads N]\n"
      "Prints the report lines that xor-trainer shows when started at the given\n"
      "time of day and stopped by a key after P passes, one per line ending in LF;\n"
      "optionally draws their learning curve or writes their numbers as CSV\n"
      "(iteration,target,error,rate), or draws what the network computes: its\n"
      "output over the square of its two inputs, with the line where it crosses\n"
      "0.5 and the four corners' errors.\n"
      "With --find-start, reads the report lines a run showed (as a terminal's\n"
      "scrollback, script or tmux capture-pane holds them, colours and CR-only\n"
      "line ends too) and prints each start time whose run writes them all from\n"
      "its first line on, as HH:MM:SS.CC and the seed (a state that no start time\n"
      "gives, with --any-seed, as the seed alone). Where the run's first lines are\n"
      "gone, --between FROM-TO searches the middle of the runs of that window up to\n"
      "pass P (--within) and prints HH:MM:SS.CC 0xSEED pass N, N the pass of the\n"
      "first line read. A capture of several runs (told apart by a prompt or any\n"
      "other line between them) is searched run by run, each answer after\n"
      "\"input lines A-B: \"; the last run is usually the one wanted. Where nothing\n"
      "fits, one line on standard error says why.\n"
      "\n"
      "Options (--name VALUE or --name=VALUE; numbers are decimal or 0x hex):\n";
  text += OptionLines(table);
  text +=
      "\n"
      "The files are written whole or not at all: each appears only when\n"
      "complete, and a failure leaves any existing file as it was. A run that meets\n"
      "a runtime error still writes them, with the lines and surfaces before it. A\n"
      "symbolic link is followed and its target written. - names standard output\n"
      "(for --find-start standard input); a path that is standard output's file is\n"
      "refused.\n"
      "\n"
      "Exit status: 0 after the last pass; 2 for a bad argument or a file that cannot\n"
      "be written; a runtime error's number (205, 207) after its report, as in the\n"
      "trainer; 1 if standard output or a file fails later, at the first failure.\n"
      "With --find-start: 0 when a start time was found for every run, 1 when a run\n"
      "has none, 2 for a bad argument or input.\n";
  return text;
}

namespace {
// Takes the error number as an argument because the clean-up calls before the message may change
// errno. The progress line is erased first so that the message does not land on it, and the output
// files are discarded before exit.
[[noreturn]] void FailStandardOutput(int error) {
  EraseProgressLine();
  DiscardOutputFiles();
  std::fprintf(stderr, "xor-replay: write error: %s\n", std::strerror(error));
  std::exit(1);
}
}  // namespace

namespace replay_detail {
void Drain() {
  const char* data = buffer;
  std::size_t left = pending;
  while (left > 0) {
    // write may accept only part of the data. If 65536 bytes are pending and 40000 are taken, the
    // next turn offers the remaining 25536 from offset 40000.
    const ssize_t written = write(STDOUT_FILENO, data, left);
    // A signal interrupted the call before any byte was written, so the same bytes are offered
    // again.
    if (written < 0 && errno == EINTR) continue;
    // A result of zero sets no errno, so EIO stands in for it; treating it as progress would loop
    // forever.
    if (written <= 0) FailStandardOutput(written < 0 ? errno : EIO);
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Reached only when everything was written. ReplayConsole::Write relies on the whole buffer
  // being free after a drain, so that a piece of up to BufferSize bytes fits.
  pending = 0;
}
}  // namespace replay_detail

// Must be called once the last line is written: Write drains only when a piece does not fit, so
// the tail of the output otherwise stays in the buffer. With nothing pending it makes no system
// call.
void FlushReplayOutput() { replay_detail::Drain(); }

}  // namespace xt
