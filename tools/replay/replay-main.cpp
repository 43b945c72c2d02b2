// xor-replay: prints the report lines of the trainer's run from a given time
// of day (or generator state), stopped after a given number of passes; can
// also draw the run's learning curve, write its numbers as CSV, and draw
// the network's output over its inputs at some of its passes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/common/lane-choice.h"
#include "tools/common/pass-choice.h"
#include "tools/common/progress.h"
#include "tools/common/standard-streams.h"
#include "tools/replay/find-start-lanes.h"
#include "tools/replay/replay-files.h"
#include "tools/replay/replay.h"
#include "version.h"

using namespace xt;

namespace {
Trainer trainer;  // zero-filled static storage, as the trainer's start-up has it
ReplayFiles files;
Progress progress;

// The picture's title: the run's start and length, or how it ended.
std::string PlotTitle(const ReplayOptions& o, bool runtimeError) {
  char start[48];
  if (o.haveClock)
    std::snprintf(start, sizeof start, "--clock %02u:%02u:%02u.%02u", unsigned{o.clock.hours},
                  unsigned{o.clock.minutes}, unsigned{o.clock.seconds}, unsigned{o.clock.hundredths});
  else
    std::snprintf(start, sizeof start, "--seed 0x%08X", unsigned{o.seed});
  char text[96];
  if (runtimeError)
    std::snprintf(text, sizeof text, "xor-replay %s, stopped by a runtime error", start);
  else
    std::snprintf(text, sizeof text, "xor-replay %s, %llu %s", start, static_cast<unsigned long long>(o.passes),
                  o.passes == 1 ? "pass" : "passes");
  return text;
}

// Exit 1 for a failure once the run is under way, 2 for a file refused
// before it (as xor-survey has them).
[[noreturn]] void Fail(const std::string& message, int code = 1) {
  EndProgress(progress);
  DiscardOutputFiles();
  std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
  std::exit(code);
}

// Between passes: the progress line, and a file that failed ends the run.
void Tick(std::uint64_t done) {
  UpdateProgress(progress, done);
  std::string message;
  if (ReplayFilesFailed(files, message)) Fail(message);
}

void Surface(const Net& net, std::uint64_t pass) { AddSurface(files, net, pass); }

// Runs the replay through console, with the curve collected and the CSV
// rows written beside it when asked for.
template <class Console>
void Replay(const ReplayOptions& options, Console& console) {
  if (CsvStream(files) || PlotSketch(files)) {
    CurveConsole<Console> collecting{console, nullptr, CsvStream(files), PlotSketch(files)};
    RunReplay(trainer, options, collecting, Tick, Surface);
  } else {
    RunReplay(trainer, options, console, Tick, Surface);
  }
}
}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  if (!ApplyPassChoice("xor-replay")) return 2;
  if (const int lanes = SurveyLaneCount("xor-replay"))
    SetFindStartLanes(lanes);
  else
    return 2;
  ReplayOptions options;
  std::string message;
  const auto table = ReplayOptionTable();
  switch (ParseReplayArguments(argc, argv, table, options, message)) {
    case ParseOutcome::Help:
      std::fputs(ReplayUsage(table).c_str(), stdout);
      return EndStandardOutput("xor-replay");
    case ParseOutcome::Version:
      std::puts("xor-replay " XOR_VERSION);
      std::puts(PassLine());
      return EndStandardOutput("xor-replay");
    case ParseOutcome::Error:
      std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  if (options.find.path) return RunFindStart(options.find);
  if (!OpenReplayFiles(files, options, message)) Fail(message, 2);
  FinishReplayFilesOnRuntimeError(files, PlotTitle(options, true));
  // A sign of life where the lines themselves give none on the terminal.
  if (options.quiet || isatty(STDOUT_FILENO) != 1) StartProgress(progress, "xor-replay", "passes", options.passes);

  if (options.quiet) {
    QuietConsole console;
    Replay(options, console);
  } else {
    ReplayConsole console;
    Replay(options, console);
  }
  FlushReplayOutput();
  EndProgress(progress);
  if (!FinishReplayFiles(files, PlotTitle(options, false).c_str(), message)) Fail(message);
  return 0;
}
