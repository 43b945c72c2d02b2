// Each bound of the vector pass's budget measured directly: every formula's
// double, before its narrowing, against the extended value the extended
// pass forms (its formulas from pass.h), over seeded random stored values,
// the lanes the formula flags left out. Each test prints the largest error
// it saw beside the bound, so that a change that eats into a margin shows
// before it breaks a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "net/fast-formulas.h"
#include "net/pass.h"
#include "tests/support/reference.h"

using namespace xt;

namespace {

namespace budget = fast_formulas::budget;
using vec::D4;
using vec::I4;

bool HasVectorUnit() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}

// Four lanes in and out through arrays: vectors stay inside the functions
// built for them.
using Lanes = double[4];
struct Near {
  double value[4];
  bool flagged[4];
};
[[gnu::target("avx2,fma")]] D4 Load(const Lanes& a) { return D4{a[0], a[1], a[2], a[3]}; }
[[gnu::target("avx2,fma")]] void Keep(D4 v, I4 rare, Near& out) {
  for (int i = 0; i < 4; ++i) {
    out.value[i] = v[i];
    out.flagged[i] = rare[i] != 0;
  }
}

[[gnu::target("avx2,fma"), gnu::noinline]] void TermLanes(const Lanes& s, const Lanes& w, const Lanes& x, Near& out) {
  I4 rare{};
  D4 product;
  const D4 near = fast_formulas::TermNear(Load(s), Load(w), Load(x), product, rare);
  Keep(near, rare, out);
}
[[gnu::target("avx2,fma"), gnu::noinline]] void StepLanes(const Lanes& mu, const Lanes& step, const Lanes& d,
                                                          const Lanes& x, Near& out) {
  I4 rare{};
  const auto mt = fast_formulas::MomentumTermOf(Load(mu), Load(step));
  const D4 near = fast_formulas::StepNear(mt, Load(d), Load(x), rare);
  Keep(near, rare, out);
}
[[gnu::target("avx2,fma"), gnu::noinline]] void DeltaLanes(const Lanes& high, const Lanes& low, const Lanes& s,
                                                           Near& out) {
  Keep(fast_formulas::DeltaNear(Load(high), Load(low), Load(s)), I4{}, out);
}
// The slope from QuickPow2, and the early error term s * slope; flagged
// where the sum lies outside the plain range or the early range.
[[gnu::target("avx2,fma"), gnu::noinline]] void EarlyTermLanes(const Lanes& sum, const Lanes& s, Near& slope,
                                                               Near& term) {
  const D4 x = Load(sum);
  const I4 rare = vector_logistic::Unplain(x) | fast_formulas::EarlyTermOutside(x);
  const D4 sl = fast_formulas::SlopeOf(vector_logistic::QuickPow2(x));
  Keep(sl, rare, slope);
  Keep(Load(s) * sl, rare, term);
}

// How far a lies from b: in units of 2^-53 of b (the products' and
// quotients' bounds), or in units in the last place of the double a (the
// sums').
long double UnitsOff(long double a, long double b) { return std::fabs(a - b) / (std::fabs(b) * 0x1p-53L); }
long double UlpsOff(double a, long double b) {
  int e;
  std::frexp(a, &e);
  return std::fabs(a - b) / std::ldexp(1.0L, e - 53);
}

// The largest error seen, checked against the bound and printed at the end.
struct Worst {
  const char* what;
  double bound;
  bool inUlps = false;
  long double seen = 0;
  long double at = 0;
  std::size_t lanes = 0, flagged = 0;
  void See(const Near& n, int i, long double extended) {
    ++lanes;
    if (n.flagged[i]) {
      ++flagged;
      return;
    }
    if (extended == 0) return;
    const long double units = inUlps ? UlpsOff(n.value[i], extended) : UnitsOff(n.value[i], extended);
    if (units > seen) {
      seen = units;
      at = extended;
    }
  }
  void Check() const {
    std::printf("largest %s error: %.3Lf %s (at %s), bound %.3f; %zu of %zu lanes flagged\n", what, seen,
                inUlps ? "units in the last place" : "units of 2^-53", Hex(at).c_str(), bound, flagged, lanes);
    EXPECT_LE(seen, bound) << what << " at " << Hex(at);
    EXPECT_LT(flagged, lanes / 10) << what;
  }
};

// A stored value of magnitude 2^(top - span) to 2^top, either sign.
double StoredValue(std::mt19937_64& rng, int top, int span) {
  const long double m = std::ldexp(1.0L + static_cast<long double>(rng() >> 11) * 0x1p-53L,
                                   top - static_cast<int>(rng() % static_cast<std::uint64_t>(span + 1)));
  return StoredDouble(Narrow(rng() % 2 ? -m : m));
}

class FastFormulas : public testing::Test {
 protected:
  void SetUp() override {
    if (!HasVectorUnit()) GTEST_SKIP() << "no AVX2, FMA and BMI2: no vector pass";
  }
  static constexpr int Rounds = 100'000;  // of four lanes
  std::mt19937_64 rng{31};
};

// s + w*x (the sums' terms and the new weights) and a + b (the bias).
TEST_F(FastFormulas, TermsAndSumsStayWithinTheirBounds) {
  Worst term{"Term", budget::TermBound, true}, sum{"Sum", budget::SumBound, true};
  for (int r = 0; r < Rounds; ++r) {
    Lanes s, w, x, one{1, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
      s[i] = StoredValue(rng, 3, 12);
      w[i] = StoredValue(rng, 1, 12);
      x[i] = StoredValue(rng, 1, 12);
    }
    Near t, a;
    TermLanes(s, w, x, t);
    TermLanes(s, one, w, a);  // s + 1 * w: a sum of two stored values
    for (int i = 0; i < 4; ++i) {
      term.See(t, i, static_cast<long double>(s[i]) + static_cast<long double>(w[i]) * x[i]);
      sum.See(a, i, static_cast<long double>(s[i]) + w[i]);
    }
  }
  term.Check();
  sum.Check();
}

// momentum*step + d*x against NewStep.
TEST_F(FastFormulas, StepsStayWithinTheirBound) {
  Worst worst{"Step", budget::StepBound, true};
  for (int r = 0; r < Rounds; ++r) {
    Lanes mu, step, d, x;
    for (int i = 0; i < 4; ++i) {
      mu[i] = std::fabs(StoredValue(rng, -1, 4));
      step[i] = StoredValue(rng, -2, 14);
      d[i] = StoredValue(rng, -3, 14);
      x[i] = rng() % 4 == 0 ? 1.0 : StoredValue(rng, 0, 4);
    }
    Near n;
    StepLanes(mu, step, d, x, n);
    for (int i = 0; i < 4; ++i) worst.See(n, i, NewStep(mu[i], step[i], d[i], x[i]));
  }
  worst.Check();
}

// (g (1 - g)) s from the extended logistic kept as two doubles.
TEST_F(FastFormulas, ErrorTermsFromTheLogisticsStayWithinTheirBound) {
  Worst worst{"Delta", budget::DeltaBound};
  std::normal_distribution<double> typical(0.0, 8.0);
  for (int r = 0; r < Rounds; ++r) {
    Lanes high, low, s;
    long double g[4];
    for (int i = 0; i < 4; ++i) {
      g[i] = Logistic(StoredDouble(Narrow(typical(rng))));
      const KeptExtended k = KeepExtended(g[i]);
      high[i] = k.high;
      low[i] = k.low;
      s[i] = StoredValue(rng, -2, 20);
    }
    Near n;
    DeltaLanes(high, low, s, n);
    for (int i = 0; i < 4; ++i) worst.See(n, i, (g[i] * (1.0L - g[i])) * s[i]);
  }
  worst.Check();
}

// The early slope against the one from the extended 2^y, and the early
// error terms against the extended form's, hidden ((g (1 - g)) s) and
// output (OutputErrorTerm, s = t - o formed in double), for sums across the
// early range and crowded toward its top, where 1 - g magnifies most.
TEST_F(FastFormulas, EarlyErrorTermsStayWithinTheirBounds) {
  Worst slope{"SlopeOf", budget::SlopeBound}, hidden{"early hidden error term", budget::HiddenTermBound},
      output{"early output error term", budget::OutputTermBound};
  std::uniform_real_distribution<double> across(budget::EarlyLow, budget::EarlyHigh), top(3.0, budget::EarlyHigh);
  for (int r = 0; r < Rounds; ++r) {
    Lanes sum, s, difference, target;
    for (int i = 0; i < 4; ++i) {
      sum[i] = StoredDouble(Narrow(rng() % 2 ? across(rng) : top(rng)));
      s[i] = StoredValue(rng, -2, 20);
      target[i] = rng() % 4 == 0 ? StoredValue(rng, 0, 3) : static_cast<double>(rng() % 2);
      difference[i] = target[i] - sum[i];  // the output neuron's output is its sum
    }
    Near sl, term, outTerm;
    EarlyTermLanes(sum, s, sl, term);
    EarlyTermLanes(sum, difference, sl, outTerm);
    for (int i = 0; i < 4; ++i) {
      const long double p = Pow2(ExpArgument(sum[i]));
      slope.See(sl, i, p / ((p + 1.0L) * (p + 1.0L)));
      const long double g = Logistic(sum[i]);
      hidden.See(term, i, (g * (1.0L - g)) * s[i]);
      output.See(outTerm, i, OutputErrorTerm(sum[i], sum[i], target[i]));
    }
  }
  slope.Check();
  hidden.Check();
  output.Check();
}

}  // namespace
