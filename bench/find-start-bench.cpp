// xor-bench's figures for --find-start: one candidate's first-line check on
// one thread (the estimate, the exact check with the quick start-up and with
// the trainer's own), the whole day for one line, and a sixteenth of the
// 2^32 states, on every core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/common/start-times.h"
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
