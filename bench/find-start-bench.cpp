// xor-bench's figures for --find-start: one candidate's first-line check on
// one thread (the estimate, the exact check with the quick start-up and with
// the trainer's own), the whole day for one line and for a run's first 24,
// a sixteenth of the 2^32 states, on every core; and the search from the
// middle of a run: 24 lines from near pass 1,000,000 in a window of a
// minute (6000 start times), or of a tenth of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/common/lane-choice.h"
#include "tools/common/start-times.h"
#include "tools/replay/find-start-lanes.h"
#include "tools/replay/find-start.h"

using namespace xt;

namespace {

// Two start times of the day write this first line: the search's answers
// and their replay are part of what is timed.
const std::vector<std::string> OneLine{"Fehler:0.3936927633"};

void BM_FirstLineCheck(benchmark::State& state) {
  SetupArithmetic();
  const RandomWeights weights = MakeRandomWeights();
  static Trainer t;
  std::uint32_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(FirstReportError(t, weights, seed++));
}
BENCHMARK(BM_FirstLineCheck);

// The estimate in doubles that spares nearly every candidate the exact check.
void BM_FirstLineEstimate(benchmark::State& state) {
  SetupArithmetic();
  const WeightDoubles weights = WeightsAsDoubles(MakeRandomWeights());
  std::uint32_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EstimateFirstReportError(weights, seed++));
}
BENCHMARK(BM_FirstLineEstimate);

// The exact check with InitNet computing each weight, as the trainer starts.
void BM_FirstLineByStartTrainer(benchmark::State& state) {
  SetupArithmetic();
  static Trainer t;
  std::uint32_t seed = 0;
  for (auto _ : state) {
    SetRandomState(seed++);
    StartTrainer(t);
    DrawPair(t);
    benchmark::DoNotOptimize(ReportError(t));
  }
}
BENCHMARK(BM_FirstLineByStartTrainer);

void BM_FindStartDay(benchmark::State& state) {
  const SearchSpace day{false, 0, StartTimesPerDay - 1};
  for (auto _ : state) benchmark::DoNotOptimize(FindStarts(OneLine, day, 0));
  state.counters["candidates_per_s"] =
      benchmark::Counter(static_cast<double>(StartTimesPerDay), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FindStartDay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What a run wrote: count lines from line first (from 0) on.
std::vector<std::string> RunLines(std::uint32_t seed, std::size_t first, std::size_t count) {
  struct Collecting {
    std::vector<std::string> lines;
    std::string line;
    void Write(const char* text, std::size_t n) { line.append(text, n); }
    void LineEnd() {
      lines.push_back(line);
      line.clear();
    }
  } console;
  static Trainer t;
  StartRun(t, FromState{seed});
  RunTrainer(t, console, [&] { return console.lines.size() == first + count; });
  return std::vector<std::string>(console.lines.begin() + static_cast<std::ptrdiff_t>(first), console.lines.end());
}

// A run's first 24 lines, as a capture that kept them gives them.
void BM_FindStartDayRun(benchmark::State& state) {
  const std::vector<std::string> lines = RunLines(SeedOfStartTime({21, 24, 42, 94}), 0, 24);
  const SearchSpace day{false, 0, StartTimesPerDay - 1};
  for (auto _ : state) benchmark::DoNotOptimize(FindStarts(lines, day, 0));
}
BENCHMARK(BM_FindStartDayRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 24 lines of a run that did not learn, the first from pass 990,001, in a
// window of range(0) start times around its own, each replayed up to pass
// 1,000,000; minute_window_s is the one-minute window (6000) at that pace.
// In lanes, as xor-replay runs it; XOR_SURVEY_LANES=1: one run at a time.
void BM_FindInMiddle(benchmark::State& state) {
  const int laneCount = SurveyLaneCount("xor-bench");
  if (laneCount == 0) {
    state.SkipWithError("invalid XOR_SURVEY_LANES");
    return;
  }
  SetFindStartLanes(laneCount);
  constexpr std::uint64_t Within = 1'000'000;
  const TimeOfDay start{10, 20, 30, 40};
  const std::vector<std::string> lines = RunLines(SeedOfStartTime(start), 9900, 24);
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t from = StartTimeIndex(start) - count / 2;
  const SearchSpace window{false, from, from + count - 1};
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const MiddleSearch found = FindInMiddle(lines, window, Within, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (found.found.size() != 1 || found.found[0].pass != 990001) state.SkipWithError("the stretch was not placed");
  }
  const double perIteration = seconds / static_cast<double>(state.iterations());
  state.counters["passes_per_s"] = static_cast<double>(MiddlePasses(window, Within)) / perIteration;
  state.counters["minute_window_s"] = perIteration * 6000 / count;
  state.counters["lanes"] = laneCount;
}
BENCHMARK(BM_FindInMiddle)->Arg(600)->Arg(6000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// 2^28 states; all_states_s is the whole --any-seed search at that pace.
void BM_FindStartStates(benchmark::State& state) {
  constexpr std::uint32_t Slice = 1u << 28;
  const SearchSpace slice{true, 0x40000000, 0x40000000 + Slice - 1};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(FindStarts(OneLine, slice, 0));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["all_states_s"] = seconds / static_cast<double>(state.iterations()) * 16;
}
BENCHMARK(BM_FindStartStates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
