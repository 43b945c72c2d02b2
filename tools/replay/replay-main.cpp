// xor-replay: prints the report lines of the trainer's run from a given time
// of day (or generator state), stopped after a given number of passes; can
// also draw the run's learning curve and write its numbers as CSV.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/learning_curve.h"
#include "tools/common/pass-choice.h"
#include "tools/replay/replay.h"
#include "version.h"

using namespace xt;

namespace {
Trainer trainer;  // zero-filled static storage, as the trainer's start-up has it

// Opens a file the run writes to; null after a one-line message.
std::FILE* OpenOutput(const char* path) {
  std::FILE* file = std::fopen(path, "w");
  if (!file) std::fprintf(stderr, "xor-replay: cannot write '%s': %s\n", path, std::strerror(errno));
  return file;
}

// Closes an output file; false after a one-line message if any of it failed.
bool CloseOutput(std::FILE* file, const char* path, bool written) {
  if (!file) return true;
  written = std::fflush(file) == 0 && !std::ferror(file) && written;
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "xor-replay: write error on '%s': %s\n", path, std::strerror(error));
    return false;
  }
  return true;
}

// The picture's title: the run's start and length.
std::string PlotTitle(const ReplayOptions& o) {
  char text[96];
  if (o.haveClock)
    std::snprintf(text, sizeof text, "xor-replay --clock %02u:%02u:%02u.%02u, %llu passes",
                  unsigned{o.clock.hours}, unsigned{o.clock.minutes}, unsigned{o.clock.seconds},
                  unsigned{o.clock.hundredths}, static_cast<unsigned long long>(o.passes));
  else
    std::snprintf(text, sizeof text, "xor-replay --seed 0x%08X, %llu passes", unsigned{o.seed},
                  static_cast<unsigned long long>(o.passes));
  return text;
}

// Runs the replay through console, with the curve collected and the CSV
// rows written beside it when asked for.
template <class Console>
void Replay(const ReplayOptions& options, Console& console, LearningCurve* curve, std::FILE* csv) {
  if (curve || csv) {
    CurveConsole<Console> collecting{console, curve, csv};
    RunReplay(trainer, options, collecting);
  } else {
    RunReplay(trainer, options, console);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (!ApplyPassChoice("xor-replay")) return 2;
  ReplayOptions options;
  std::string message;
  const auto table = ReplayOptionTable();
  switch (ParseReplayArguments(argc, argv, table, options, message)) {
    case ParseOutcome::Help:
      std::fputs(ReplayUsage(table).c_str(), stdout);
      return 0;
    case ParseOutcome::Version:
      std::puts("xor-replay " XOR_VERSION);
      std::puts(PassLine());
      return 0;
    case ParseOutcome::Error:
      std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  if (options.find.path) return RunFindStart(options.find);
  // Both files are opened first, so that a bad name costs no run.
  std::FILE* csv = options.csvPath ? OpenOutput(options.csvPath) : nullptr;
  std::FILE* plot = options.plotPath ? OpenOutput(options.plotPath) : nullptr;
  if ((options.csvPath && !csv) || (options.plotPath && !plot)) return 1;
  if (csv) WriteCurveCsvHeader(csv);
  LearningCurve curve;
  if (plot) curve.reserve(options.passes / ReportPeriod + 1);

  SetFatalFlush(FlushReplayOutput);
  if (options.quiet) {
    QuietConsole console;
    Replay(options, console, plot ? &curve : nullptr, csv);
  } else {
    ReplayConsole console;
    Replay(options, console, plot ? &curve : nullptr, csv);
  }
  FlushReplayOutput();
  bool ok = true;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "xor-replay: write error: %s\n", std::strerror(errno));
    ok = false;
  }
  ok = CloseOutput(csv, options.csvPath, true) && ok;
  if (plot) ok = CloseOutput(plot, options.plotPath, WriteLearningCurveSvg(plot, curve, PlotTitle(options).c_str())) && ok;
  return ok ? 0 : 1;
}
