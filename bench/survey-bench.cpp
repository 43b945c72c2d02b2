// xor-survey's speed: whole runs of 20,000 passes (the survey's default) as
// the survey makes them, on one core and on every core through the runner.
// s/pass is the time of one pass of one run on one core, to set beside
// BM_ExactPass: a run adds only its start-up and the check every 100 passes.
#include <benchmark/benchmark.h>

#include "tools/common/parallel-runs.h"
#include "tools/survey/survey.h"

using namespace xt;

namespace {

SurveySettings BenchSurvey() {
  SurveySettings s;
  s.passes = SurveyDefaultPasses;
  return s;
}

void BM_SurveyRunOneCore(benchmark::State& state) {
  const SurveySettings s = BenchSurvey();
  static Trainer t;
  std::uint64_t index = 3'600'000;  // from 10:00:00.00 on
  SetupArithmetic();
  for (auto _ : state) benchmark::DoNotOptimize(SurveyRun(t, s, index++));
  const auto runs = static_cast<double>(state.iterations());
  state.counters["runs/s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
  state.counters["s/pass"] = benchmark::Counter(runs * static_cast<double>(s.passes),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SurveyRunOneCore)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Every core: each iteration a block of runs per thread, delivered in order.
void BM_SurveyRunsAllCores(benchmark::State& state) {
  const SurveySettings s = BenchSurvey();
  ParallelRunsOptions options;
  options.blockSize = 4;
  const unsigned threads = ParallelRunsThreads(options);
  const std::uint64_t perIteration = std::uint64_t{4} * options.blockSize * threads;
  std::uint64_t first = 3'600'000, delivered = 0;
  struct Block {
    std::uint64_t learnt = 0;
  };
  for (auto _ : state) {
    RunInOrder<Block>(
        first, perIteration, options,
        [&](Block& b, std::uint64_t from, std::uint64_t n, const StopFlag&) {
          thread_local Trainer t;
          for (std::uint64_t i = from; i < from + n; ++i) b.learnt += SurveyRun(t, s, i).learnt;
          return true;
        },
        [&](Block& b) {
          delivered += b.learnt;
          return true;
        });
    first += perIteration;
  }
  benchmark::DoNotOptimize(delivered);
  const auto runs = static_cast<double>(state.iterations()) * static_cast<double>(perIteration);
  state.counters["threads"] = threads;
  state.counters["runs/s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
  state.counters["runs/s/thread"] = benchmark::Counter(runs / threads, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SurveyRunsAllCores)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace
