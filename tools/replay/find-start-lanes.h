// The search's exact check of whole runs on the lanes pass: candidates
// whose first report line matched are replayed as many at once as the
// vector has lanes, each run's report lines held up against the given ones
// as RunWritesLines holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/lanes/lanes.h"

namespace xt {

// Appends to found each of seeds (generator states as after seeding) whose
// run writes lines as its first report lines, and whose pass that writes
// the last of them ends without a runtime error: lanes at once (1: one at
// a time, RunWritesLines), runtime errors caught by guard.
void AddRunsWritingLines(std::span<const std::uint32_t> seeds,
                         std::span<const std::string> lines, int lanes,
                         RuntimeGuard guard, std::vector<std::uint32_t> &found);

// The lane count the search checks runs with: the best for the processor
// unless xor-replay's start-up set another (XOR_SURVEY_LANES).
int FindStartLanes();
void SetFindStartLanes(int lanes);

} // namespace xt
