// xor-replay: prints the report lines of the trainer's run from a given time
// of day (or generator state), stopped after a given number of passes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/replay.h"

namespace {
Trainer trainer;  // zero-filled static storage, as the trainer's start-up has it
}

int main(int argc, char** argv) {
  ReplayOptions options;
  std::string message;
  const auto table = ReplayOptionTable();
  switch (ParseReplayArguments(argc, argv, table, options, message)) {
    case ParseOutcome::Help:
      std::fputs(ReplayUsage(table).c_str(), stdout);
      return 0;
    case ParseOutcome::Version:
      std::puts("xor-replay " XOR_VERSION);
      return 0;
    case ParseOutcome::Error:
      std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  SetFatalFlush(FlushReplayOutput);
  ReplayConsole console;
  RunReplay(trainer, options, console);
  FlushReplayOutput();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "xor-replay: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
