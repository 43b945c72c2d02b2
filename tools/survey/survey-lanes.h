// A survey's runs on the lanes pass (net/lanes): as many runs at once as
// the vector has lanes, each giving the outcome SurveyRun gives, with the
// learnt check every 100 passes in the lanes too; and the diagnostic
// switch XOR_SURVEY_LANES that picks the lane count (1: one run at a time,
// on SurveyRun), read once at start-up.
#pragma once

#include <cstdint>

#include "net/lanes/lanes.h"
#include "tools/common/exit-signals.h"
#include "tools/survey/survey.h"

namespace xt {

inline constexpr const char* LanesVariable = "XOR_SURVEY_LANES";

// The lane count for this process: XOR_SURVEY_LANES (1, 2, 4 or 8), or
// unset or empty, the best for the processor. 0 after one line on
// standard error, naming the tool, for any other value.
int SurveyLaneCount(const char* tool);

// Runs count runs of the range from index first (count at most lanes) on
// lanes lanes, or one at a time for lanes 1, into outcomes; gives up,
// returning false, once stop is seen, which it looks at every 100 passes.
bool SurveyRuns(const SurveySettings& settings, std::uint64_t first, int count, int lanes, const StopFlag& stop,
                RunOutcome* outcomes);

}  // namespace xt
