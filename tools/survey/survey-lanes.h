// A survey's runs on the lanes pass (net/lanes): as many runs at once as
// the vector has lanes, each giving the outcome SurveyRun gives, with the
// learnt check every 100 passes in the lanes too.
#pragma once

#include <cstdint>

#include "net/lanes/lanes.h"
#include "tools/common/exit-signals.h"
#include "tools/common/lane-choice.h"
#include "tools/survey/survey.h"

namespace xt {

// Runs count runs of the range from index first (count at most lanes) on
// lanes lanes, or one at a time for lanes 1, into outcomes; gives up,
// returning false, once stop is seen, which it looks at every 100 passes.
bool SurveyRuns(const SurveySettings& settings, std::uint64_t first, int count, int lanes, const StopFlag& stop,
                RunOutcome* outcomes);

}  // namespace xt
