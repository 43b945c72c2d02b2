// A survey's runs in lanes: the lanes pass's passes in stretches of 100,
// each followed by the learnt check on copies, and the final errors, each
// lane as SurveyRun makes its run; and the lane count's switch.
#include "tools/survey/survey-lanes.h"

#include <algorithm>

#include "net/lanes/lanes.h"
#include "net/task.h"

namespace xt {

namespace {

// Ends a lane's run by a runtime error in pass, as SurveyRun records it.
void EndByFault(LaneRuns& runs, RunOutcome& o, int lane, std::uint64_t pass) {
  runs.running[lane] = false;
  o.faultPass = pass;
  o.learnt = false;
}

// AllBelow on each running lane in check (all four pairs when errors, else
// up to the first not below): lanes in check that stay below keep their
// flag; a forward pass that fails ends its lane's run at done.
void CheckLanes(LaneRuns& runs, RunOutcome* out, bool* check, Extended threshold, bool errors, std::uint64_t done) {
  for (int k = 0; k < 4; ++k) {
    bool any = false;
    for (int lane = 0; lane < runs.count; ++lane) any = any || check[lane];
    if (!any) return;
    const std::uint8_t a = PairBits[k][0], b = PairBits[k][1];
    double outputs[MaxLanes];
    bool faults[MaxLanes];
    LaneOutputs(runs, a, b, GuardRuntimeErrors, outputs, faults);
    for (int lane = 0; lane < runs.count; ++lane) {
      if (!check[lane]) continue;
      if (faults[lane]) {
        EndByFault(runs, out[lane], lane, done);
        check[lane] = false;
        continue;
      }
      const Extended error = PairError(ToExtended(outputs[lane]), BitToReal48(a != b));
      if (errors) out[lane].errors[k] = error;
      if (!(error < threshold)) {
        if (errors)
          out[lane].learnt = false;  // and the other pairs' errors still formed
        else
          check[lane] = false;
      }
    }
  }
}

}  // namespace

bool SurveyRuns(const SurveySettings& s, std::uint64_t first, int count, int lanes, const StopFlag& stop,
                RunOutcome* out) {
  if (lanes == 1) {
    thread_local Trainer trainer;
    for (int i = 0; i < count; ++i) {
      bool stopped = false;
      out[i] = SurveyRun(trainer, s, first + static_cast<std::uint64_t>(i), &stop, &stopped);
      if (stopped) return false;
    }
    return true;
  }
  std::uint32_t states[MaxLanes];
  for (int i = 0; i < count; ++i) {
    states[i] = SeedAt(s.range, first + static_cast<std::uint64_t>(i));
    out[i] = RunOutcome{};
  }
  thread_local LaneRuns runs;
  StartLaneRuns(runs, lanes, states, count);
  const LaneLoop loop{RateDecay, Momentum};
  const Extended threshold = ToExtended(s.threshold);
  bool check[MaxLanes];
  for (std::uint64_t done = 0; done < s.passes;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::uint64_t n = std::min(CheckPeriod, s.passes - done);
    RunLanePasses(runs, n, loop, GuardRuntimeErrors);
    done += n;
    for (int lane = 0; lane < count; ++lane) {
      if (!runs.running[lane] && runs.faultPass[lane] && !out[lane].faultPass)
        EndByFault(runs, out[lane], lane, runs.faultPass[lane]);
      check[lane] = n == CheckPeriod && runs.running[lane] && out[lane].passesToLearn == 0;
    }
    CheckLanes(runs, out, check, threshold, false, done);
    for (int lane = 0; lane < count; ++lane)
      if (check[lane]) out[lane].passesToLearn = done;
  }
  for (int lane = 0; lane < count; ++lane) {
    check[lane] = runs.running[lane];
    out[lane].learnt = runs.running[lane];
  }
  CheckLanes(runs, out, check, threshold, true, s.passes);
  return true;
}

}  // namespace xt
