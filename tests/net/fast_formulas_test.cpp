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

#include "net/vector/formulas.h"
#include "tests/support/vector_lanes.h"
#include "net/extended/pass.h"
#include "tests/support/reference.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {

namespace budget = fast_formulas::budget;

// Four lanes in and out through arrays, in the form under test
// (vector_lanes.h).
using vector_lanes::Form;
using vector_lanes::Lanes;
using vector_lanes::Near;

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
  return StoredDouble(ld::Narrow(rng() % 2 ? -m : m));
}

// Each vector form in turn, skipped where the processor lacks it.

class FastFormulas : public testing::TestWithParam<const Form*> {
 protected:
  void SetUp() override {
    if (!GetParam()->has()) GTEST_SKIP() << "no " << GetParam()->name << ": no vector pass in that form";
  }
  void TearDown() override { EXPECT_EQ(vector_lanes::EightLaneDisagreements(), 0u); }
  const Form& form = *GetParam();
  static constexpr int Rounds = 100'000;  // of four lanes
  std::mt19937_64 rng{31};
};

INSTANTIATE_TEST_SUITE_P(Forms, FastFormulas, testing::ValuesIn(vector_lanes::FormsHere()),
                         [](const testing::TestParamInfo<const Form*>& p) { return std::string(p.param->id); });

// s + w*x (the sums' terms and the new weights) and a + b (the bias).
TEST_P(FastFormulas, TermsAndSumsStayWithinTheirBounds) {
  Worst term{"Term", budget::TermBound, true}, sum{"Sum", budget::SumBound, true};
  for (int r = 0; r < Rounds; ++r) {
    Lanes s, w, x, one{1, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
      s[i] = StoredValue(rng, 3, 12);
      w[i] = StoredValue(rng, 1, 12);
      x[i] = StoredValue(rng, 1, 12);
    }
    Near t, a;
    form.term(s, w, x, t);
    form.term(s, one, w, a);  // s + 1 * w: a sum of two stored values
    for (int i = 0; i < 4; ++i) {
      term.See(t, i, static_cast<long double>(s[i]) + static_cast<long double>(w[i]) * x[i]);
      sum.See(a, i, static_cast<long double>(s[i]) + w[i]);
    }
  }
  term.Check();
  sum.Check();
}

// momentum*step + d*x against NewStep.
TEST_P(FastFormulas, StepsStayWithinTheirBound) {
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
    form.step(mu, step, d, x, n);
    for (int i = 0; i < 4; ++i) worst.See(n, i, ToX87(NewStep(ToExtended(mu[i]), ToExtended(step[i]), ToExtended(d[i]), ToExtended(x[i]))));
  }
  worst.Check();
}

// (g (1 - g)) s from the extended logistic kept as two doubles.
TEST_P(FastFormulas, ErrorTermsFromTheLogisticsStayWithinTheirBound) {
  Worst worst{"Delta", budget::DeltaBound};
  std::normal_distribution<double> typical(0.0, 8.0);
  for (int r = 0; r < Rounds; ++r) {
    Lanes high, low, s;
    long double g[4];
    for (int i = 0; i < 4; ++i) {
      g[i] = ToX87(Logistic(StoredDouble(ld::Narrow(typical(rng)))));
      const KeptExtended k = KeepExtended(FromX87(g[i]));
      high[i] = k.high;
      low[i] = k.low;
      s[i] = StoredValue(rng, -2, 20);
    }
    Near n;
    form.delta(high, low, s, n);
    for (int i = 0; i < 4; ++i) worst.See(n, i, (g[i] * (1.0L - g[i])) * s[i]);
  }
  worst.Check();
}

// The early slope against the one from the extended 2^y, and the early
// error terms against the extended form's, hidden ((g (1 - g)) s) and
// output (OutputErrorTerm, s = t - o formed in double), for sums across the
// early range and crowded toward its top, where 1 - g magnifies most.
TEST_P(FastFormulas, EarlyErrorTermsStayWithinTheirBounds) {
  Worst slope{"SlopeOf", budget::SlopeBound}, hidden{"early hidden error term", budget::HiddenTermBound},
      output{"early output error term", budget::OutputTermBound};
  std::uniform_real_distribution<double> across(budget::EarlyLow, budget::EarlyHigh), top(3.0, budget::EarlyHigh);
  for (int r = 0; r < Rounds; ++r) {
    Lanes sum, s, difference, target;
    for (int i = 0; i < 4; ++i) {
      sum[i] = StoredDouble(ld::Narrow(rng() % 2 ? across(rng) : top(rng)));
      s[i] = StoredValue(rng, -2, 20);
      target[i] = rng() % 4 == 0 ? StoredValue(rng, 0, 3) : static_cast<double>(rng() % 2);
      difference[i] = target[i] - sum[i];  // the output neuron's output is its sum
    }
    Near sl, term, outTerm;
    form.earlyTerm(sum, s, sl, term);
    form.earlyTerm(sum, difference, sl, outTerm);
    for (int i = 0; i < 4; ++i) {
      const long double p = ld::Pow2(ExpArgument(static_cast<long double>(sum[i])));
      slope.See(sl, i, p / ((p + 1.0L) * (p + 1.0L)));
      const long double g = ToX87(Logistic(sum[i]));
      hidden.See(term, i, (g * (1.0L - g)) * s[i]);
      output.See(outTerm, i, ToX87(OutputErrorTerm(sum[i], ToExtended(sum[i]), ToExtended(target[i]))));
    }
  }
  slope.Check();
  hidden.Check();
  output.Check();
}

}  // namespace
