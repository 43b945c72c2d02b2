// The lanes pass's speed, per run-pass on one core: the exact lanes pass
// (lanes_ns) beside the plain loop in the same lanes (plain_lanes_ns, as
// bench/plain.h but L runs at once) and their ratio (lanes_ratio); and the
// survey's own figure, whole runs of 20,000 passes with their checks, in
// lanes (survey_ns) and one at a time as before (survey_single_ns); and the
// quick values formed the exact way per run-pass, by kind (fix_sum ..
// fix_output), and the lane passes taken again on the exact path
// (fallbacks).
#include <benchmark/benchmark.h>

#include <chrono>

#include "net/lanes/lanes.h"
#include "tools/survey/survey-lanes.h"
#include "tools/survey/survey.h"

double PlainLanesSeconds_portable(int lanes, int passes, std::uint32_t first, double& sink);
#if defined(__x86_64__)
double PlainLanesSeconds_avx2(int lanes, int passes, std::uint32_t first, double& sink);
double PlainLanesSeconds_avx512(int lanes, int passes, std::uint32_t first, double& sink);
#endif

using namespace xt;

namespace {

// The plain loop in the form the lanes pass takes.
double PlainLanesSeconds(int lanes, int passes, std::uint32_t first, double& sink) {
#if defined(__x86_64__)
  if (LaneFormInUse() == LaneForm::Avx512) return PlainLanesSeconds_avx512(lanes, passes, first, sink);
  if (LaneFormInUse() == LaneForm::Avx2) return PlainLanesSeconds_avx2(lanes, passes, first, sink);
#endif
  return PlainLanesSeconds_portable(lanes, passes, first, sink);
}

bool Unguarded(void (*work)(void*), void* context) {
  work(context);
  return true;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Argument: the lane count; 0 for the processor's best.
void BM_Lanes(benchmark::State& state) {
  const int lanes = state.range(0) ? static_cast<int>(state.range(0)) : BestLaneCount();
  SetupArithmetic();
  constexpr int Passes = 20000;
  const LaneLoop loop{RateDecay, Momentum};
  SurveySettings survey;
  survey.range.seeds = true;
  double lanesSeconds = 0, plainSeconds = 0, surveySeconds = 0, singleSeconds = 0, sink = 0;
  std::uint64_t fixes[LaneFixKinds] = {}, fallbacks = 0, runPasses = 0, surveyRunPasses = 0, singleRunPasses = 0, first = 1000;
  static LaneRuns runs;
  static Trainer t;
  const StopFlag never{0};
  for (auto _ : state) {
    std::uint32_t states[MaxLanes];
    for (int i = 0; i < lanes; ++i) states[i] = static_cast<std::uint32_t>(first) + static_cast<std::uint32_t>(i);
    StartLaneRuns(runs, lanes, states, lanes);
    auto start = std::chrono::steady_clock::now();
    RunLanePasses(runs, Passes, loop, Unguarded);
    lanesSeconds += Since(start);
    for (int kind = 0; kind < LaneFixKinds; ++kind) fixes[kind] += runs.fixes.at[kind];
    fallbacks += runs.fallbacks;
    plainSeconds += PlainLanesSeconds(lanes, Passes, static_cast<std::uint32_t>(first), sink);
    runPasses += static_cast<std::uint64_t>(lanes) * Passes;

    RunOutcome outcomes[MaxLanes];
    start = std::chrono::steady_clock::now();
    SurveyRuns(survey, first, lanes, lanes, never, outcomes);
    surveySeconds += Since(start);
    surveyRunPasses += static_cast<std::uint64_t>(lanes) * survey.passes;
    if (state.iterations() % 4 == 0) {
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(SurveyRun(t, survey, first));
      singleSeconds += Since(start);
      singleRunPasses += survey.passes;
    }
    first += static_cast<std::uint64_t>(lanes);
  }
  benchmark::DoNotOptimize(sink);
  const auto perRunPass = [](double seconds, std::uint64_t n) {
    return n ? seconds / static_cast<double>(n) * 1e9 : 0;
  };
  state.counters["lanes"] = lanes;
  state.counters["lanes_ns"] = perRunPass(lanesSeconds, runPasses);
  state.counters["plain_lanes_ns"] = perRunPass(plainSeconds, runPasses);
  state.counters["lanes_ratio"] = lanesSeconds / plainSeconds;
  // Quick values formed the exact way, per run-pass, by kind.
  static constexpr const char *FixNames[LaneFixKinds] = {"fix_sum", "fix_term", "fix_step",
                                                         "fix_logistic", "fix_hidden", "fix_output"};
  for (int kind = 0; kind < LaneFixKinds; ++kind)
    state.counters[FixNames[kind]] = runPasses ? static_cast<double>(fixes[kind]) / static_cast<double>(runPasses) : 0;
  state.counters["fallbacks"] = runPasses ? static_cast<double>(fallbacks) / static_cast<double>(runPasses) : 0;
  state.counters["survey_ns"] = perRunPass(surveySeconds, surveyRunPasses);
  state.counters["survey_single_ns"] = perRunPass(singleSeconds, singleRunPasses);
  state.counters["survey_speedup"] =
      perRunPass(singleSeconds, singleRunPasses) / perRunPass(surveySeconds, surveyRunPasses);
}
BENCHMARK(BM_Lanes)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
