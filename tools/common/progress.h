// The progress line of the long-running tools: one line on standard error,
// drawn only when standard error is a terminal, redrawn at most a few times a
// second, and erased at the end, so nothing of it reaches a pipe, a file or CI.
#pragma once

#include <cstdint>

namespace xt {

struct Progress {
  const char* program;     // "xor-replay", as error lines begin
  const char* unit;        // what is counted: "passes", "runs", "start times"
  std::uint64_t total;     // units in all; 0 when not known
  bool active;             // standard error is a terminal
  bool drawn;              // a line stands on the terminal now
  std::uint64_t startNs;   // monotonic clock at the start
  std::uint64_t nextDrawNs;
};

// Starts counting; draws nothing yet (a run that ends within a fraction of a
// second never shows a line).
void StartProgress(Progress& p, const char* program, const char* unit, std::uint64_t total);
// Reports how many units are done. Reads the clock, so a hot loop calls it
// every few thousand units; redraws only when its interval has passed.
void UpdateProgress(Progress& p, std::uint64_t done);
// Erases the line if one is drawn; call before any other text on standard
// error and at the end.
void EndProgress(Progress& p);
// Erases whichever progress line is drawn, for an error line written where
// the Progress is out of reach; a terminating signal erases it too.
void EraseProgressLine();

}  // namespace xt
