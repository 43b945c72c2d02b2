// Micro-benchmark of the exponential: the integer 2^y and Exp against the C
// library's exp2l, as latency (each call waits for the last) and throughput.
// Not wired into the build; compile against the numeric library, e.g.
//   g++ -std=c++20 -O2 -I. bench/exp_bench.cpp numeric/*.cpp -lbenchmark -lpthread
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "numeric/numeric.h"

namespace {

// Arguments as the network's logistic sees them: y = |sum| log2(e) for sums
// of a few units, mixed with larger ones.
std::vector<long double> Arguments(bool negate) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> sum(0.0, 3.0);
  std::vector<long double> xs(4096);
  for (auto& x : xs) {
    x = static_cast<long double>(sum(rng));
    if (negate) x = -std::fabs(x);
  }
  return xs;
}

template <long double (*F)(long double)>
void Latency(benchmark::State& state) {
  const auto xs = Arguments(false);
  std::vector<long double> ys(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = ExpArgument(xs[i]);
  std::size_t i = 0;
  long double carry = 0;
  for (auto _ : state) {
    // The previous result feeds the next argument (times 0), keeping calls serial.
    const long double r = F(ys[i] + carry);
    carry = r * 0.0L;
    i = (i + 1) & (ys.size() - 1);
  }
  benchmark::DoNotOptimize(carry);
}

template <long double (*F)(long double)>
void Throughput(benchmark::State& state) {
  const auto xs = Arguments(false);
  std::vector<long double> ys(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = ExpArgument(xs[i]);
  for (auto _ : state) {
    for (const long double y : ys) benchmark::DoNotOptimize(F(y));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ys.size()));
}

long double LibraryPow2(long double y) { return exp2l(y); }

// The harness alone: what a call through it costs before any work.
__attribute__((noinline)) long double Identity(long double y) {
  asm("" : "+t"(y));
  return y;
}


// Exp on negated arguments, as the logistic calls it.
void ExpLogistic(benchmark::State& state) {
  const auto xs = Arguments(true);
  std::size_t i = 0;
  long double carry = 0;
  for (auto _ : state) {
    const long double r = Exp(xs[i] + carry);
    carry = r * 0.0L;
    i = (i + 1) & (xs.size() - 1);
  }
  benchmark::DoNotOptimize(carry);
}

BENCHMARK(Latency<Identity>);
BENCHMARK(Latency<Pow2>);
BENCHMARK(Latency<LibraryPow2>);
BENCHMARK(Throughput<Pow2>);
BENCHMARK(Throughput<LibraryPow2>);
BENCHMARK(ExpLogistic);

}  // namespace

BENCHMARK_MAIN();
