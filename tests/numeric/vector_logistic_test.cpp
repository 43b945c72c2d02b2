// The four-at-once logistic in doubles against the extended form, one value
// at a time: 1 / (exp(-x) + 1) kept as its nearest double and the rest. A
// lane not flagged must match to the bit, and its early double lie within
// its bound, as must the quick 2^y and the logistic from it for every sum
// in the plain range; the flags must stay rare on the sums a network forms,
// and must catch what lies outside the plain range.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/numeric.h"
#include "numeric/simd/cpu.h"
#include "numeric/vector-logistic.h"
#include "tests/support/vector_lanes.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {

bool HasVectorUnit() { return ProcessorHas(VectorIsa::Avx2); }

std::uint64_t BitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

// The vector logistic of each lane, in the form under test (vector_lanes.h).
using Lane = vector_lanes::Logistic;
using vector_lanes::Form;

namespace budget = vector_logistic::budget;

// How far a lies from b, in units of 2^-53 of b.
long double UnitsOff(long double a, long double b) { return std::fabs(a - b) / (std::fabs(b) * 0x1p-53L); }

// The largest errors seen over the run of the tests, against their bounds.
struct Worst {
  const char* what;
  double bound;
  long double seen = 0;
  void See(long double units) { seen = std::max(seen, units); }
  bool Within(long double units) {
    See(units);
    return units <= bound;
  }
  void Print() const { std::printf("largest %s error: %.3Lf units of 2^-53, bound %.3f\n", what, seen, bound); }
};
Worst quickWorst{"QuickPow2", budget::QuickPow2Bound}, quickEarlyWorst{"EarlyLogistics (QuickPow2)", budget::QuickLogisticsBound};
Worst aheadWorst{"EarlyLogistics (Pow2's ahead)", budget::AheadLogisticsBound};

// The extended form, as the scalar pass keeps it, in the build's Extended
// (the x87's, or the software type of the software build).
const Extended One = ToExtended(1);
Lane ExtendedForm(double x) {
  const Extended g = One / ExpOfNegatedPlusOne(x);
  const double high = ToDouble(g);
  return {high, ToDouble(g - ToExtended(high)), high, high, high, false, false};
}

double Stored(long double v) { return ToDouble(Widen(Narrow(FromX87(v)))); }

// Runs the values four at a time; counts flagged lanes, fails on a wrong one.
struct Tally {
  std::size_t lanes = 0, rare = 0, wrong = 0;
};
Tally Check(const Form& form, const std::vector<double>& values) {
  Tally t;
  for (std::size_t i = 0; i < values.size(); i += 4) {
    double x[4] = {1.0, 1.0, 1.0, 1.0};
    for (std::size_t k = 0; k < 4 && i + k < values.size(); ++k) x[k] = values[i + k];
    Lane v[4];
    form.logistics(x, v);
    for (std::size_t k = 0; k < 4 && i + k < values.size(); ++k) {
      ++t.lanes;
      // The quick 2^y and the logistic from it hold wherever the sum is plain.
      if (!v[k].unplain) {
        const long double p = AsLongDouble(Pow2(ExpArgument(ToExtended(x[k]))));
        const long double g = AsLongDouble(One / ExpOfNegatedPlusOne(x[k]));
        const bool quickOk = quickWorst.Within(UnitsOff(v[k].quickPow2, p));
        if (!quickEarlyWorst.Within(UnitsOff(v[k].quickEarly, g)) || !quickOk) {
          if (++t.wrong <= 10)
            ADD_FAILURE() << std::hexfloat << "x = " << x[k] << ": quick 2^y " << v[k].quickPow2 << " for " << p
                          << ", logistic " << v[k].quickEarly << " for " << g;
        }
      }
      if (v[k].rare) {
        ++t.rare;
        continue;
      }
      const Lane e = ExtendedForm(x[k]);
      const long double g = static_cast<long double>(e.high) + e.low;
      const bool earlyFar = !aheadWorst.Within(UnitsOff(v[k].early, g));
      if (BitsOf(v[k].high) != BitsOf(e.high) || BitsOf(v[k].low) != BitsOf(e.low) || earlyFar) {
        if (++t.wrong <= 10)
          ADD_FAILURE() << std::hexfloat << "x = " << x[k] << ": vector " << v[k].high << " + " << v[k].low
                        << " (early " << v[k].early << "), extended " << e.high << " + " << e.low;
      }
    }
  }
  return t;
}

// Each vector form in turn, skipped where the processor lacks it.
class VectorLogistic : public testing::TestWithParam<const Form*> {
 protected:
  void SetUp() override {
    if (!GetParam()->has()) GTEST_SKIP() << "the processor lacks " << GetParam()->name;
  }
  // A change that eats into a margin shows here before it breaks a result.
  static void TearDownTestSuite() {
    for (const Worst* w : {&quickWorst, &quickEarlyWorst, &aheadWorst}) w->Print();
  }
  const Form& form = *GetParam();
};
INSTANTIATE_TEST_SUITE_P(Forms, VectorLogistic, testing::ValuesIn(vector_lanes::FormsHere()),
                         [](const testing::TestParamInfo<const Form*>& p) { return std::string(p.param->id); });
// The exact steps' pairs, the same operations in either form: in the AVX2 form.
class VectorLogisticSteps : public testing::Test {
 protected:
  void SetUp() override {
    if (!HasVectorUnit()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  }
};

// Sums as a network forms them, stored values of a few units: flagged
// rarely. And stored values of every magnitude the plain range holds.
TEST_P(VectorLogistic, MatchesTheExtendedFormOnStoredSums) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> typical(0.0, 4.0);
  std::vector<double> values;
  for (int i = 0; i < 2'000'000; ++i) values.push_back(Stored(typical(rng)));
  const Tally t = Check(form, values);
  EXPECT_EQ(t.wrong, 0u);
  EXPECT_LT(t.rare, t.lanes / 200) << t.rare << " of " << t.lanes << " lanes flagged";

  values.clear();
  for (int i = 0; i < 1'000'000; ++i) {
    const double m = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, static_cast<int>(rng() % 69) - 60);
    values.push_back(Stored(rng() % 2 ? m : -m));
  }
  EXPECT_EQ(Check(form, values).wrong, 0u);
}

// Where the steps change course: the binade edges of 2^y's integer part,
// exp(-x) + 1 rounding to 1 (x about 44.4) or to 2^y, small and large sums.
TEST_P(VectorLogistic, MatchesTheExtendedFormNearItsEdges) {
  std::vector<double> values;
  for (const double at : {0x1p-60, 0x1p-40, 0x1p-13, 0.5, 1.0, 43.668, 44.0, 44.36, 45.0, 88.0, 256.0, 511.99}) {
    double up = Stored(at), down = up;
    for (int k = 0; k < 2000; ++k) {
      for (const double x : {up, down, -up, -down}) values.push_back(x);
      up = Stored(std::nextafter(up, 1e300) * (1 + 0x1p-39));
      down = Stored(down * (1 - 0x1p-39));
    }
  }
  // Sums whose 2^y lies a hair from a power of two: y just below or above n.
  for (int n = 1; n < 700; ++n)
    for (int k = -20; k <= 20; ++k) {
      const double x = Stored(static_cast<long double>(n) / 1.4426950408889634074L * (1 + k * 0x1p-39L));
      values.push_back(x);
      values.push_back(-x);
    }
  // Sums whose y lies a hair from an odd multiple of 1/32, where the quick
  // 2^y changes its table entry and its rest is at its largest.
  for (int m = 1; m < 32 * 700; m += 2)
    for (int k = -4; k <= 4; ++k) {
      const double x = Stored(static_cast<long double>(m) / 32 / 1.4426950408889634074L * (1 + k * 0x1p-39L));
      values.push_back(x);
      values.push_back(-x);
    }
  const Tally t = Check(form, values);
  EXPECT_EQ(t.wrong, 0u);
}

// Outside the plain range, or not a stored value: always flagged.
TEST_P(VectorLogistic, FlagsWhatItDoesNotTake) {
  const double outside[] = {0.0,  0x1p-61, -0x1p-100, 512.0, -512.0, 11356.0, -1e300, 1.0 + 0x1p-52, -3.0 - 0x1p-40,
                            NAN, INFINITY, -INFINITY};
  for (const double x : outside) {
    const double lanes[4] = {x, 0.5, x, -0.5};
    Lane v[4];
    form.logistics(lanes, v);
    EXPECT_TRUE(v[0].rare && v[2].rare) << std::hexfloat << x;
    EXPECT_FALSE(v[1].rare || v[3].rare) << std::hexfloat << x;
  }
}

// The forms read the quick 2^y's table differently (a permute, a gather)
// but run the same operations: every lane the same doubles, each form as
// the AVX2 form's.
TEST(VectorLogisticForms, GiveTheSameDoublesInEveryLane) {
  if (!vector_lanes::avx2Form.has()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> sums(-80.0, 80.0);
  for (int i = 0; i < 100'000; ++i) {
    double x[4];
    for (double& v : x) v = Stored(sums(rng));
    Lane a[4], b[4];
    vector_lanes::avx2Form.logistics(x, a);
    for (const vector_lanes::Form* form : vector_lanes::FormsHere()) {
      if (form == &vector_lanes::avx2Form) continue;
      form->logistics(x, b);
      for (int k = 0; k < 4; ++k) {
        const Lane &p = a[k], &q = b[k];
        ASSERT_TRUE(BitsOf(p.quickPow2) == BitsOf(q.quickPow2) && BitsOf(p.quickEarly) == BitsOf(q.quickEarly) &&
                    BitsOf(p.high) == BitsOf(q.high) && BitsOf(p.low) == BitsOf(q.low) &&
                    BitsOf(p.early) == BitsOf(q.early) && p.rare == q.rare && p.unplain == q.unplain)
            << std::hexfloat << form->name << ", x = " << x[k] << ": quick 2^y " << p.quickPow2 << " and " << q.quickPow2;
      }
    }
  }
}

// The exact steps' pairs before their roundings, against MPFR: Pow2's R
// within 2^Pow2PairLog of 2^(y - n), and a reciprocal from a start within
// 2^ReciprocalStartLog within 2^ReciprocalPairLog of 1 / v. The largest
// relative errors seen are printed beside the bounds.
struct PairLanes {
  double high[4], low[4], scale[4], yHigh[4], yLow[4];
};
[[gnu::target("avx2,fma"), gnu::noinline]] void Pow2Pairs(const double (&x)[4], PairLanes& out) {
  vec::I4 rare{};
  const vec::D4 v{x[0], x[1], x[2], x[3]};
  const auto y = vector_logistic::ArgumentOf(vec::FromBits(vec::Bits(v) & vector_logistic::constants.magnitude), rare);
  vec::D4 scale;
  const vector_logistic::Pair r = vector_logistic::Pow2Pair(y, scale);
  for (int i = 0; i < 4; ++i) {
    out.high[i] = r.high[i];
    out.low[i] = r.low[i];
    out.scale[i] = scale[i];
    out.yHigh[i] = y.a[i];
    out.yLow[i] = y.k[i];
  }
}
[[gnu::target("avx2,fma"), gnu::noinline]] void ReciprocalPairs(const double (&high)[4], const double (&low)[4],
                                                               const double (&start)[4], PairLanes& out) {
  const vector_logistic::Pair v{vec::D4{high[0], high[1], high[2], high[3]}, vec::D4{low[0], low[1], low[2], low[3]}};
  const vector_logistic::Pair r =
      vector_logistic::ReciprocalPair(v, vec::D4{start[0], start[1], start[2], start[3]});
  for (int i = 0; i < 4; ++i) {
    out.high[i] = r.high[i];
    out.low[i] = r.low[i];
  }
}

// log2 of |high + low - want| / want, with want as MPFR has it.
double RelativeLog(double high, double low, const mpfr_t want) {
  mpfr_t got;
  mpfr_init2(got, 256);
  mpfr_set_d(got, high, MPFR_RNDN);
  mpfr_add_d(got, got, low, MPFR_RNDN);  // exact at 256 bits
  mpfr_sub(got, got, want, MPFR_RNDN);
  mpfr_div(got, got, want, MPFR_RNDN);
  const double r = mpfr_zero_p(got) ? -1000.0 : std::log2(std::fabs(mpfr_get_d(got, MPFR_RNDN)));
  mpfr_clear(got);
  return r;
}

TEST_F(VectorLogisticSteps, PairsStayWithinTheirBounds) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> typical(0.0, 8.0);
  double pow2Worst = -1000, reciprocalWorst = -1000;
  mpfr_t want;
  mpfr_init2(want, 256);
  for (int r = 0; r < 50'000; ++r) {
    double x[4], high[4], low[4], start[4];
    for (int i = 0; i < 4; ++i) {
      // A stored sum of the plain range.
      x[i] = Stored(r % 2 ? typical(rng) : std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52,
                                                        static_cast<int>(rng() % 69) - 60));
      if (!(std::fabs(x[i]) > 0x1p-60 && std::fabs(x[i]) < 511)) x[i] = 1.0;
      // v = exp(-x) + 1 as the extended form has it, and a start within 2^-50 of 1 / v.
      const Extended e1 = ExpOfNegatedPlusOne(x[i]);
      high[i] = ToDouble(e1);
      low[i] = ToDouble(e1 - ToExtended(high[i]));
      start[i] = (1.0 / high[i]) * (1.0 + static_cast<double>(static_cast<std::int64_t>(rng() % 15) - 7) * 0x1p-53);
    }
    PairLanes p, q;
    Pow2Pairs(x, p);
    ReciprocalPairs(high, low, start, q);
    for (int i = 0; i < 4; ++i) {
      // 2^(y - n): y = a + k exactly, n from the scale.
      int n;
      std::frexp(p.scale[i], &n);
      mpfr_set_d(want, p.yHigh[i], MPFR_RNDN);
      mpfr_add_d(want, want, p.yLow[i], MPFR_RNDN);
      mpfr_sub_si(want, want, n - 1, MPFR_RNDN);
      mpfr_exp2(want, want, MPFR_RNDN);
      pow2Worst = std::max(pow2Worst, RelativeLog(p.high[i], p.low[i], want));
      mpfr_set_d(want, high[i], MPFR_RNDN);
      mpfr_add_d(want, want, low[i], MPFR_RNDN);
      mpfr_ui_div(want, 1, want, MPFR_RNDN);
      reciprocalWorst = std::max(reciprocalWorst, RelativeLog(q.high[i], q.low[i], want));
    }
  }
  mpfr_clear(want);
  std::printf("largest Pow2 pair error: 2^%.2f, bound 2^%d\n", pow2Worst, budget::Pow2PairLog);
  std::printf("largest reciprocal pair error: 2^%.2f, bound 2^%d\n", reciprocalWorst, budget::ReciprocalPairLog);
  EXPECT_LT(pow2Worst, budget::Pow2PairLog);
  EXPECT_LT(reciprocalWorst, budget::ReciprocalPairLog);
}

}  // namespace
