// The search's exact checks of whole runs on the lanes pass: candidates
// whose first report line matched are replayed as many at once as the
// vector has lanes, each run's report lines held up against the given ones
// as LinesWritten holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "net/lanes/lanes.h"

namespace xt {

// LinesWritten for each of seeds (generator states as after seeding, at
// most lanes of them) into written: how many of lines, from the first on,
// the run writes as its first report lines, a run compared until a line
// differs or a runtime error (caught by guard) ends it. done, if given,
// counts CheckPasses(seeds.size(), lines.size()) passes in all.
void LinesWrittenInLanes(std::span<const std::uint32_t> seeds, std::span<const std::string> lines, int lanes,
                         RuntimeGuard guard, std::size_t *written, std::atomic<std::uint64_t> *done = nullptr);

// The lane count the search checks runs with: the best for the processor
// unless xor-replay's start-up set another (XOR_SURVEY_LANES; 1: one run
// at a time, on the trainer's loop).
int FindStartLanes();
void SetFindStartLanes(int lanes);

}  // namespace xt
