// xor-bench: the exact training pass beside the plain double baseline, and
// the pieces the pass is made of.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench/plain.h"
#include "net/fast-pass.h"
#ifdef XOR_HAVE_STRAIGHTFORWARD_PASS
#include "net/reference/straightforward-pass.h"
#endif
#include "numeric/quick-logistic.h"
#include "platform/platform.h"
#include "tools/common/pass-choice.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {
struct NullConsole {
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
};

constexpr std::uint32_t BenchSeed = 0x12345678;

// The trainer in static storage, started afresh from the bench's generator state.
Trainer& StartBenchTrainer() {
  static Trainer t;
  StartRun(t, FromState{BenchSeed});
  return t;
}

// The trainer's loop as the tools run it (RunTrainer), stopped by a count.
double SecondsOfExactPasses(std::int64_t passes) {
  Trainer& t = StartBenchTrainer();
  NullConsole console;
  std::int64_t left = passes;
  const auto start = std::chrono::steady_clock::now();
  RunTrainer(t, console, [&] { return --left == 0; });
  benchmark::DoNotOptimize(t);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExactPass(benchmark::State& state) {
  Trainer& t = StartBenchTrainer();
  NullConsole console;
  for (auto _ : state) TrainingPass(t, console);
  benchmark::DoNotOptimize(t);
  state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExactPass);

void BM_PlainPass(benchmark::State& state) {
  static PlainNet n;
  PlainInit(n, BenchSeed);
  char line[64];
  for (auto _ : state) PlainPass(n, line);
  benchmark::DoNotOptimize(n);
  state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainPass);

#ifdef XOR_HAVE_STRAIGHTFORWARD_PASS
// The straightforward pass that every pass is held to (net/reference/),
// for scale: what the optimised passes gain over the plain statement.
void BM_StraightforwardPass(benchmark::State& state) {
  using namespace xt::straightforward;
  static RefTrainer t;
  t = RefTrainer{};
  SetRandomState(BenchSeed);
  InitNet(t.net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs);
  t.rate = Bit(1);
  long double reported = 0;
  for (auto _ : state) RefTrainingPass(t, reported);
  benchmark::DoNotOptimize(t);
  benchmark::DoNotOptimize(reported);
  state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StraightforwardPass);
#endif

// The vector pass (where the processor has it), the extended pass and the
// plain loop timed in the same run, interleaved, so that the ratios see the
// same machine state; ratio is that of the pass in use.
double SecondsOfPlainPasses(std::int64_t passes) {
  static PlainNet n;
  PlainInit(n, BenchSeed);
  char line[64];
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < passes; ++i) PlainPass(n, line);
  benchmark::DoNotOptimize(n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Ratio(benchmark::State& state) {
  constexpr std::int64_t chunk = 200000;
  const bool inUse = FastPassInUse(), vector = SetFastPass(true);
  double vectorSeconds = 0, extendedSeconds = 0, plain = 0;
  for (auto _ : state) {
    if (vector) {
      SetFastPass(true);
      vectorSeconds += SecondsOfExactPasses(chunk);
    }
    SetFastPass(false);
    extendedSeconds += SecondsOfExactPasses(chunk);
    plain += SecondsOfPlainPasses(chunk);
  }
  SetFastPass(inUse);
  const double passes = static_cast<double>(state.iterations() * chunk);
  if (vector) {
    state.counters["vector_ns"] = vectorSeconds / passes * 1e9;
    state.counters["vector_ratio"] = vectorSeconds / plain;
  }
  // Named for the arithmetic the extended pass runs on in this build.
#if defined(XOR_SOFT_EXTENDED)
  state.counters["soft_ns"] = extendedSeconds / passes * 1e9;
  state.counters["soft_ratio"] = extendedSeconds / plain;
#else
  state.counters["extended_ns"] = extendedSeconds / passes * 1e9;
  state.counters["extended_ratio"] = extendedSeconds / plain;
#endif
  state.counters["plain_ns"] = plain / passes * 1e9;
  state.counters["ratio"] = (inUse ? vectorSeconds : extendedSeconds) / plain;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The loop with the terminal's key test against the same loop with none,
// interleaved; key_pct is what the test adds to a pass. Without an open
// console the test is the flag read it costs when no key has arrived.
template <class KeyTest>
double SecondsOfLoop(std::int64_t passes, KeyTest keyTest) {
  Trainer& t = StartBenchTrainer();
  NullConsole console;
  std::int64_t left = passes;
  const auto start = std::chrono::steady_clock::now();
  RunTrainer(t, console, [&] { return keyTest() || --left == 0; });
  benchmark::DoNotOptimize(t);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest chunk of each: on a shared machine the other work's bursts
// swing a sum by more than the test costs.
void BM_KeyTest(benchmark::State& state) {
  constexpr std::int64_t chunk = 100000;
  double with = 1e9, without = 1e9;
  for (auto _ : state) {
    with = std::min(with, SecondsOfLoop(chunk, KeyWaiting));
    without = std::min(without, SecondsOfLoop(chunk, [] { return false; }));
  }
  state.counters["key_pct"] = (with - without) / without * 100;
}
BENCHMARK(BM_KeyTest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The key test alone, when no key has arrived: far below the loop's noise.
void BM_KeyWaiting(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyWaiting());
}
BENCHMARK(BM_KeyWaiting);

void BM_Widen(benchmark::State& state) {
  Real48 r = Narrow(ExtendedConstant(0xB333333333333333, -1));  // 0.7
  for (auto _ : state) {
    benchmark::DoNotOptimize(r);
    Extended v = Widen(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Widen);

void BM_Narrow(benchmark::State& state) {
  Extended v = ExtendedConstant(0xB65C49525289EFEB, -1);  // 0.7123456789
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    Real48 r = Narrow(v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Narrow);

void BM_Exp(benchmark::State& state) {
  Extended x = -ExtendedConstant(0x9E04189374BC6A7F, 0);  // -1.2345
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    Extended v = Exp(x);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Exp);

// The logistic's exponential on stored sums of a few units of either sign:
// Exp on the negated widened sum beside ExpOfNegated, and the whole logistic
// 1 / (e + 1) either way. Latency: each call's result picks the next
// argument; throughput: independent calls.
std::vector<double> StoredSums() {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> sum(0.0, 3.0);
  std::vector<double> sums(4096);
  for (auto& s : sums) s = NarrowValue(ToExtended(sum(rng)));
  return sums;
}

Extended ExpOfNegatedByExp(double sum) { return Exp(-ToExtended(sum)); }
Extended LogisticByExp(double sum) { return ToExtended(1) / (Exp(-ToExtended(sum)) + ToExtended(1)); }
Extended LogisticByExpOfNegated(double sum) { return ToExtended(1) / ExpOfNegatedPlusOne(sum); }

bool Negative(Extended r) { return r < ToExtended(0); }
bool Negative(double r) { return r < 0; }

// Beside them, the quick logistic in plain doubles (numeric/quick-logistic.h)
// and the extended one, each narrowed to the hidden output, as the extended
// pass would choose between them; and with the slope the error term takes,
// from the same 2^y.
double NarrowedLogistic(double sum) { return NarrowValue(LogisticByExpOfNegated(sum)); }
double QuickLogistic(double sum) {
  bool flag = false;
  const double p = quick_logistic::Pow2(sum, flag);
  const double g = quick_logistic::NarrowNear<quick_logistic::budget::OutputSlack>(quick_logistic::Logistic(sum, p), flag);
  return flag ? NarrowedLogistic(sum) : g;
}
double QuickLogisticAndSlope(double sum) {
  bool flag = false;
  const double p = quick_logistic::Pow2(sum, flag);
  const double g = quick_logistic::NarrowNear<quick_logistic::budget::OutputSlack>(quick_logistic::Logistic(sum, p), flag);
  const double slope = quick_logistic::Slope(sum, p, flag);
  return (flag ? NarrowedLogistic(sum) : g) + slope;
}

template <auto F>
void BM_ExpLatency(benchmark::State& state) {
  const auto sums = StoredSums();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto r = F(sums[i]);
    i = (i + 1 + Negative(r)) & (sums.size() - 1);
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_ExpLatency<ExpOfNegatedByExp>);
BENCHMARK(BM_ExpLatency<ExpOfNegated>);
BENCHMARK(BM_ExpLatency<LogisticByExp>);
BENCHMARK(BM_ExpLatency<LogisticByExpOfNegated>);

template <auto F>
void BM_ExpThroughput(benchmark::State& state) {
  const auto sums = StoredSums();
  for (auto _ : state)
    for (const double s : sums) benchmark::DoNotOptimize(F(s));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sums.size()));
}
BENCHMARK(BM_ExpThroughput<ExpOfNegatedByExp>);
BENCHMARK(BM_ExpThroughput<ExpOfNegated>);
BENCHMARK(BM_ExpThroughput<LogisticByExp>);
BENCHMARK(BM_ExpThroughput<LogisticByExpOfNegated>);
// The quick logistic and slope of two sums at once.
void BM_QuickLogisticPairs(benchmark::State& state) {
  const auto sums = StoredSums();
  using quick_logistic::Pair;
  for (auto _ : state)
    for (std::size_t i = 0; i < sums.size(); i += 2) {
      quick_logistic::PairFlags flags{};
      const Pair x{sums[i], sums[i + 1]};
      const Pair p = quick_logistic::Pow2(x, flags);
      const Pair g = quick_logistic::NarrowNear<quick_logistic::budget::OutputSlack>(quick_logistic::Logistic(x, p), flags);
      const Pair slope = quick_logistic::Slope(x, p, flags);
      Pair r = g + slope;
      if ((flags[0] | flags[1]) != 0) [[unlikely]]
        r = Pair{NarrowedLogistic(sums[i]), NarrowedLogistic(sums[i + 1])} + slope;
      benchmark::DoNotOptimize(r);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sums.size()));
}
BENCHMARK(BM_QuickLogisticPairs);
BENCHMARK(BM_ExpLatency<NarrowedLogistic>);
BENCHMARK(BM_ExpLatency<QuickLogistic>);
BENCHMARK(BM_ExpLatency<QuickLogisticAndSlope>);
BENCHMARK(BM_ExpThroughput<NarrowedLogistic>);
BENCHMARK(BM_ExpThroughput<QuickLogistic>);
BENCHMARK(BM_ExpThroughput<QuickLogisticAndSlope>);

void BM_Propagate(benchmark::State& state) {
  static Net net;
  SetRandomState(BenchSeed);
  InitNet(net, 2, 3, 2, 1);
  SetInput(net, 1, IntToReal48(1));
  for (auto _ : state) {
    Propagate(net);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Propagate);

void BM_Train(benchmark::State& state) {
  static Net net;
  SetRandomState(BenchSeed);
  InitNet(net, 2, 3, 2, 1);
  SetInput(net, 1, IntToReal48(1));
  const Real48 one = IntToReal48(1), rate = Narrow(ToExtended(0.5));
  for (auto _ : state) {
    Train(net, 1, one, rate, Momentum);  // includes the forward pass it needs
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Train);

void BM_FormatError(benchmark::State& state) {
  Extended e = ExtendedConstant(0xFCD6E9BA37B2F85D, -4);  // 0.123456789012345678
  char out[ReportNumberMax];
  for (auto _ : state) {
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(FormatError(e, out));
  }
}
BENCHMARK(BM_FormatError);
}  // namespace

// XOR_TRAINER_PASS chooses the pass the other benchmarks time.
int main(int argc, char** argv) {
  if (!ApplyPassChoice("xor-bench")) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
