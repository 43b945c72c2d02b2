// The quick logistic in plain doubles against the build's own extended
// form (the x87's, or the software type in the software build) and, for
// the slope, MPFR: each near value within its bound over seeded random
// stored sums and edge tables, the largest error seen printed beside each
// bound; the domain flags; and, decisively, each near value narrowed with
// its slack equal to NarrowValue of the extended value wherever it is not
// flagged.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "numeric/numeric.h"
#include "numeric/quick-logistic.h"

using namespace xt;

namespace {

namespace ql = quick_logistic;
namespace budget = quick_logistic::budget;

const Extended One = ToExtended(1);

std::uint64_t BitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }
double Stored(double v) { return NarrowValue(ToExtended(v)); }

// An extended value as its nearest double and the rest, both exact.
struct Parts {
  double high, low;
};
Parts PartsOf(Extended e) {
  const double high = ToDouble(e);
  return {high, ToDouble(e - ToExtended(high))};
}

// How far near lies from the extended e, in units of 2^-53 of e (near - high
// is exact within a factor 2).
double UnitsOff(double near, Extended e) {
  const Parts p = PartsOf(e);
  return std::fabs((near - p.high) - p.low) / (std::fabs(p.high) * 0x1p-53);
}

// The largest errors seen over the run, against their bounds.
struct Worst {
  const char* what;
  double bound;
  double seen = 0;
  bool Within(double units) {
    seen = std::max(seen, units);
    return units <= bound;
  }
  void Print() const { std::printf("largest %s error: %.3f units of 2^-53, bound %.3f\n", what, seen, bound); }
};
Worst pow2Worst{"Pow2", budget::Pow2Bound}, logisticWorst{"Logistic", budget::LogisticBound};
Worst slopeWorst{"Slope", budget::SlopeBound}, hiddenWorst{"hidden ErrorTerm", budget::HiddenTermBound};
Worst outputWorst{"output ErrorTerm", budget::OutputTermBound};

// The extended form's values, as the extended pass forms them.
Extended Pow2Of(double sum) { return ExpOfNegated(-std::fabs(sum)); }  // 2^y, y = |sum| log2(e)
Extended LogisticOf(double sum) { return One / ExpOfNegatedPlusOne(sum); }
Extended HiddenTermOf(double sum, double s) {
  const Extended g = LogisticOf(sum);
  return (g * (One - g)) * ToExtended(s);
}
Extended OutputTermOf(double sum, double output, double target) {
  const Extended e1 = ExpOfNegatedPlusOne(sum);
  const Extended q = (ToExtended(target) - ToExtended(output)) / e1;
  return q * (One - One / e1);
}

// The slope's units off P64 / (P64 + 1)^2, for P64 the extended 2^y, exactly.
double SlopeUnitsOff(double near, Extended pow2) {
  mpfr_t p, q, d;
  mpfr_inits2(256, p, q, d, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_ui(p, Significand(pow2) >> 32, MPFR_RNDN);
  mpfr_mul_2ui(p, p, 32, MPFR_RNDN);
  mpfr_add_ui(p, p, Significand(pow2) & 0xFFFFFFFF, MPFR_RNDN);
  mpfr_mul_2si(p, p, BiasedExponent(pow2) - 16383 - 63, MPFR_RNDN);
  mpfr_add_ui(q, p, 1, MPFR_RNDN);
  mpfr_sqr(q, q, MPFR_RNDN);
  mpfr_div(q, p, q, MPFR_RNDN);  // the slope
  mpfr_set_d(d, near, MPFR_RNDN);
  mpfr_sub(d, d, q, MPFR_RNDN);
  mpfr_div(d, d, q, MPFR_RNDN);
  const double units = std::fabs(mpfr_get_d(d, MPFR_RNDN)) * 0x1p53;
  mpfr_clears(p, q, d, static_cast<mpfr_ptr>(nullptr));
  return units;
}

std::string Hex(double d) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", d);
  return text;
}
std::string Hex(Extended e) {
  const Parts p = PartsOf(e);
  return Hex(p.high) + " + " + Hex(p.low);
}

// Up to ten failures per test are reported.
struct Failures {
  int count = 0;
  template <class... Text>
  void Add(const Text&... text) {
    if (++count > 10) return;
    testing::Message m;
    (m << ... << text);
    ADD_FAILURE() << m;
  }
};

// A random significand times 2^e, e from low to low + count - 1, either sign.
double RandomMagnitude(std::mt19937_64& rng, int low, int count) {
  const double significand = 1.0 + static_cast<double>(rng() >> 12) * 0x1p-52;
  const double m = std::ldexp(significand, static_cast<int>(rng() % static_cast<unsigned>(count)) + low);
  return rng() % 2 ? m : -m;
}

// Sums of the whole range: uniform, every magnitude, and as a network forms them.
std::vector<double> RandomSums(std::uint64_t seed, int count, double low, double high) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  std::normal_distribution<double> typical(0.0, 4.0);
  std::vector<double> sums;
  for (int i = 0; i < count; ++i) {
    double x;
    switch (i % 3) {
      case 0: x = uniform(rng); break;
      case 1: x = RandomMagnitude(rng, -128, 138); break;
      default: x = typical(rng);
    }
    x = Stored(x);
    if (x >= low && x <= high) sums.push_back(x);
  }
  return sums;
}

// Sums where the steps change course: 0 and tiny sums, the ends of the
// range and of the slope's domain, y on and between the table's points
// j/64 (2^y across a power of two, j's rounding), each with its stored
// neighbours.
std::vector<double> EdgeSums() {
  std::vector<double> sums = {0.0, -0.0};
  const double below512 = 512.0 * (1 - 0x1p-40);
  for (const double at : {0x1p-128, 0x1p-100, 0x1p-60, 0x1p-20, 0x1p-13, 0x1p-7, 0.5, 1.0, 6.5, 44.36, 64.0, below512}) {
    double up = Stored(at), down = up;
    for (int k = 0; k < 200; ++k) {
      for (const double x : {up, down, -up, -down})
        if (std::fabs(x) < 512) sums.push_back(x);
      up = Stored(up * (1 + 0x1p-39));
      down = Stored(down * (1 - 0x1p-39));
    }
  }
  for (int n : {0, 1, 2, 9, 63, 92, 100, 511, 700, 737})
    for (int k = 0; k < 128; ++k) {
      const double y = n + k / 128.0;
      for (int step = -4; step <= 4; ++step) {
        const double x = Stored(y / 1.4426950408889634 * (1 + step * 0x1p-39));
        if (x > 0 && x < 512) {
          sums.push_back(x);
          sums.push_back(-x);
        }
      }
    }
  return sums;
}

// Sums whose extended logistic lies within 64 ulps of a 40-bit midpoint.
const std::vector<double>& NearMidpointSums() {
  static const std::vector<double> sums = [] {
    std::vector<double> near;
    for (const double x : RandomSums(23, 2'000'000, -40.0, 40.0)) {
      const std::uint64_t dropped = BitsOf(ToDouble(LogisticOf(x))) & 0x1FFF;
      if (dropped + 64 - 0x1000 <= 128) near.push_back(x);
    }
    return near;
  }();
  return sums;
}

class QuickLogistic : public testing::Test {
 protected:
  static void TearDownTestSuite() {
    for (const Worst* w : {&pow2Worst, &logisticWorst, &slopeWorst, &hiddenWorst, &outputWorst}) w->Print();
  }
};

// Pow2 and Logistic within their bounds wherever the sum is in range.
void CheckPow2AndLogistic(const std::vector<double>& sums) {
  Failures f;
  for (const double x : sums) {
    bool outside = false;
    const double p = ql::Pow2(x, outside);
    if (outside) {
      f.Add("sum ", Hex(x), " in range flagged");
      continue;
    }
    const double g = ql::Logistic(x, p);
    const Extended wantP = Pow2Of(x), wantG = LogisticOf(x);
    if (!pow2Worst.Within(UnitsOff(p, wantP)) || !logisticWorst.Within(UnitsOff(g, wantG)))
      f.Add("sum ", Hex(x), ": 2^y ", Hex(p), " for ", Hex(wantP), ", logistic ", Hex(g), " for ", Hex(wantG));
  }
}

TEST_F(QuickLogistic, Pow2AndLogisticStayWithinTheirBounds) {
  CheckPow2AndLogistic(RandomSums(7, 1'500'000, -511.9, 511.9));
  CheckPow2AndLogistic(EdgeSums());
  CheckPow2AndLogistic(NearMidpointSums());
}

// The slope against its exact value from the extended 2^y, the error terms
// against the extended ones: hidden, s a stored value of any size; output,
// t 0 or 1 and o the stored logistic of the sum or any stored value in (0, 1).
void CheckSlopes(const std::vector<double>& sums, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Failures f;
  for (const double x : sums) {
    bool outside = false;
    const double p = ql::Pow2(x, outside);
    const double slope = ql::Slope(x, p, outside);
    if (outside) {
      f.Add("sum ", Hex(x), " in the domain flagged");
      continue;
    }
    const double s = Stored(RandomMagnitude(rng, -40, 50));
    const double target = static_cast<double>(rng() % 2);
    const double output = rng() % 2 ? NarrowValue(LogisticOf(x)) : Stored(static_cast<double>(rng() >> 11) * 0x1p-53);
    const double hidden = ql::ErrorTerm(s, slope), out = ql::ErrorTerm(target - output, slope);
    const Extended wantHidden = HiddenTermOf(x, s), wantOut = OutputTermOf(x, output, target);
    const bool slopeOk = slopeWorst.Within(SlopeUnitsOff(slope, Pow2Of(x)));
    const bool hiddenOk = hiddenWorst.Within(UnitsOff(hidden, wantHidden));
    const bool outOk = target == output || outputWorst.Within(UnitsOff(out, wantOut));
    if (!slopeOk || !hiddenOk || !outOk)
      f.Add("sum ", Hex(x), ": slope ", Hex(slope), "; s ", Hex(s), ": ", Hex(hidden), " for ", Hex(wantHidden),
            "; t ", target, ", o ", Hex(output), ": ", Hex(out), " for ", Hex(wantOut));
  }
}

TEST_F(QuickLogistic, SlopesAndErrorTermsStayWithinTheirBounds) {
  CheckSlopes(RandomSums(11, 600'000, budget::EarlyLow, budget::EarlyHigh), 12);
  std::vector<double> edges;
  for (const double x : EdgeSums())
    if (x >= budget::EarlyLow && x <= budget::EarlyHigh) edges.push_back(x);
  CheckSlopes(edges, 13);
}

// Beyond the range (or not a stored value) Pow2 flags the sum; beyond the
// slope's domain Slope does; just inside neither does.
TEST_F(QuickLogistic, FlagsWhatItDoesNotTake) {
  const double below512 = 512.0 * (1 - 0x1p-40);
  for (const double x : {512.0, -512.0, 1024.0, 11356.0, -1e300, 1.0 + 0x1p-52, -3.0 - 0x1p-40,
                         double(NAN), double(INFINITY), -double(INFINITY)}) {
    bool outside = false;
    ql::Pow2(x, outside);
    EXPECT_TRUE(outside) << Hex(x);
  }
  for (const double x : {0.0, -0.0, 0x1p-128, below512, -below512, budget::EarlyHigh, budget::EarlyLow}) {
    bool outside = false;
    ql::Slope(x, ql::Pow2(x, outside), outside);
    EXPECT_EQ(outside, x > budget::EarlyHigh || x < budget::EarlyLow) << Hex(x);
  }
  const double beyond[] = {Stored(budget::EarlyHigh * (1 + 0x1p-39)), Stored(budget::EarlyLow * (1 + 0x1p-39)), 7.0,
                           -100.0, double(NAN)};
  for (const double x : beyond) {
    bool outside = false;
    ql::Slope(x, 1.0, outside);
    EXPECT_TRUE(outside) << Hex(x);
  }
}

// The same bits from every processor and compiler: a hash of the near
// values and flags of seeded sums built from integers alone, as x86-64
// gives it (the x87's build, the software type's, GCC's and Clang's).
TEST_F(QuickLogistic, GivesTheSameBitsEverywhere) {
  std::mt19937_64 rng(61);
  std::uint64_t hash = 0xcbf29ce484222325;
  const auto mix = [&](std::uint64_t v) {
    for (int k = 0; k < 8; ++k) hash = (hash ^ ((v >> (8 * k)) & 0xFF)) * 0x100000001b3;
  };
  for (int i = 0; i < 100'000; ++i) {
    const std::uint64_t r = rng();
    // A stored value: 39 fraction bits, |x| from 2^-40 to 2^9.5, either sign.
    const std::uint64_t exponent = 1023 - 40 + (r >> 58) % 50;
    const double x = std::bit_cast<double>(((r & 1) << 63) | (exponent << 52) | (((r >> 1) & ((std::uint64_t{1} << 39) - 1)) << 13));
    bool outside = false, slopeOutside = false, flag = false;
    const double p = ql::Pow2(x, outside);
    const double g = ql::Logistic(x, p), slope = ql::Slope(x, p, slopeOutside);
    const double narrowed = ql::NarrowNear<budget::OutputSlack>(g, flag);
    if (outside) continue;
    for (const double v : {p, g, slope, narrowed}) mix(BitsOf(v));
    mix(std::uint64_t{slopeOutside} | std::uint64_t{flag} << 1);
  }
  EXPECT_EQ(hash, 0xb4fee8d40681be49u) << std::hex << hash;
}

// Two at once, each lane bit for bit the single form, flags and all, in
// and out of every domain.
TEST_F(QuickLogistic, PairsGiveTheBitsOfSingleValues) {
  std::vector<double> sums = RandomSums(51, 200'000, -600.0, 600.0);
  for (const double x : {double(NAN), double(INFINITY), 1.0 + 0x1p-52, 0.0, -0.0, 512.0, budget::EarlyLow, 7.0})
    sums.insert(sums.begin(), x);
  std::mt19937_64 rng(52);
  Failures f;
  for (std::size_t i = 0; i + 1 < sums.size(); i += 2) {
    const ql::Pair x{sums[i], sums[i + 1]}, s{Stored(static_cast<double>(rng() >> 11) * 0x1p-60), -0x1p-10};
    ql::PairFlags outside{}, slopeOutside{}, outputFlag{}, termFlag{};
    const ql::Pair p = ql::Pow2(x, outside);
    const ql::Pair g = ql::NarrowNear<budget::OutputSlack>(ql::Logistic(x, p), outputFlag);
    const ql::Pair slope = ql::Slope(x, p, slopeOutside);
    const ql::Pair d = ql::NarrowNear<budget::ErrorTermSlack>(ql::ErrorTerm(s, slope), termFlag);
    for (int k = 0; k < 2; ++k) {
      bool outsideOne = false, slopeOutsideOne = false, outputFlagOne = false, termFlagOne = false;
      const double pOne = ql::Pow2(x[k], outsideOne);
      const double gOne = ql::NarrowNear<budget::OutputSlack>(ql::Logistic(x[k], pOne), outputFlagOne);
      const double slopeOne = ql::Slope(x[k], pOne, slopeOutsideOne);
      const double dOne = ql::NarrowNear<budget::ErrorTermSlack>(ql::ErrorTerm(s[k], slopeOne), termFlagOne);
      const auto flagged = [&](const ql::PairFlags& m) { return m[k] == ~std::uint64_t{0}; };
      const auto clear = [&](const ql::PairFlags& m) { return m[k] == 0; };
      for (const ql::PairFlags* m : {&outside, &slopeOutside, &outputFlag, &termFlag})
        if (!flagged(*m) && !clear(*m)) f.Add("sum ", Hex(x[k]), ": a flag neither set nor clear");
      const bool same = BitsOf(p[k]) == BitsOf(pOne) && BitsOf(g[k]) == BitsOf(gOne) &&
                        BitsOf(slope[k]) == BitsOf(slopeOne) && BitsOf(d[k]) == BitsOf(dOne) &&
                        flagged(outside) == outsideOne && flagged(slopeOutside) == slopeOutsideOne &&
                        flagged(outputFlag) == outputFlagOne && flagged(termFlag) == termFlagOne;
      // NaN's bits may differ; its flags may not.
      if (!same && !(std::isnan(x[k]) && outsideOne && flagged(outside)))
        f.Add("sum ", Hex(x[k]), ": pair 2^y ", Hex(p[k]), ", g ", Hex(g[k]), ", slope ", Hex(slope[k]), "; single ",
              Hex(pOne), ", ", Hex(gOne), ", ", Hex(slopeOne));
    }
  }
}

// NarrowNear<Slack> gives NarrowValue of every extended value within Slack
// + 1 ulps (less one extended unit) of a double it does not flag, and flags
// exactly the doubles within Slack ulps of a midpoint and those outside
// 2^-127 .. 2^126 but zero.
template <int Slack>
void CheckNarrowNear(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Failures f;
  for (int i = 0; i < 200'000; ++i) {
    double near = RandomMagnitude(rng, -135, 270);
    if (i % 2) {  // near a midpoint
      const std::uint64_t b = (BitsOf(near) & ~std::uint64_t{0x1FFF}) | 0x1000;
      near = std::bit_cast<double>(b + static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 81) - 40));
    }
    bool flag = false;
    const double narrowed = ql::NarrowNear<Slack>(near, flag);
    const std::uint64_t magnitude = BitsOf(near) & ~(std::uint64_t{1} << 63);
    const std::int64_t fromMidpoint = static_cast<std::int64_t>(magnitude & 0x1FFF) - 0x1000;
    const bool outside = std::fabs(near) < 0x1p-127 || std::fabs(near) >= 0x1p126;
    if (flag != (std::abs(fromMidpoint) <= Slack || outside)) f.Add("slack ", Slack, ": ", Hex(near), " flag ", flag);
    if (flag) continue;
    const double ulp = std::ldexp(1.0, std::ilogb(near) - 52);
    for (const double off : {0.0, Slack + 1 - 0x1p-11, -(Slack + 1 - 0x1p-11)}) {
      const Extended e = ToExtended(near) + ToExtended(off * ulp);
      if (BitsOf(NarrowValue(e)) != BitsOf(narrowed))
        f.Add("slack ", Slack, ": ", Hex(near), " narrows to ", Hex(narrowed), ", ", Hex(e), " to ", Hex(NarrowValue(e)));
    }
  }
  bool flag = false;
  EXPECT_EQ(BitsOf(ql::NarrowNear<Slack>(0.0, flag)), 0u);
  EXPECT_EQ(BitsOf(ql::NarrowNear<Slack>(-0.0, flag)), 0u);
  EXPECT_FALSE(flag);
}

TEST_F(QuickLogistic, NarrowNearDecidesEveryValueItsSlackCovers) {
  CheckNarrowNear<budget::OutputSlack>(31);
  CheckNarrowNear<budget::ErrorTermSlack>(32);
}

// What the extended pass relies on: each near value narrowed with its
// slack, wherever neither the domain nor the narrowing flags it, is the
// stored value the extended form narrows to. The flags stay rare.
struct Tally {
  std::size_t values = 0, flagged = 0;
  void Print(const char* what) const {
    std::printf("%s: %zu of %zu flagged (%.3f%%)\n", what, flagged, values, 100.0 * static_cast<double>(flagged) / static_cast<double>(values));
  }
};

TEST_F(QuickLogistic, NarrowedNearValuesMatchTheExtendedForm) {
  std::vector<double> sums = RandomSums(41, 1'500'000, -511.9, 511.9);
  for (const std::vector<double>& more : {EdgeSums(), NearMidpointSums()}) sums.insert(sums.end(), more.begin(), more.end());
  std::mt19937_64 rng(42);
  Tally outputs, hidden, out;
  Failures f;
  for (const double x : sums) {
    bool outside = false;
    const double p = ql::Pow2(x, outside);
    bool flag = outside;
    const double g = ql::NarrowNear<budget::OutputSlack>(ql::Logistic(x, p), flag);
    if (std::fabs(x) < 80) {  // beyond, the outputs lie below 2^-127 or near 1
      ++outputs.values;
      outputs.flagged += flag;
    }
    if (const double want = NarrowValue(LogisticOf(x)); !flag && BitsOf(g) != BitsOf(want))
      f.Add("sum ", Hex(x), ": output ", Hex(g), ", extended ", Hex(want));

    const double slope = ql::Slope(x, p, outside);
    if (outside) continue;
    const double s = Stored(RandomMagnitude(rng, -40, 50));
    flag = outside;
    const double d = ql::NarrowNear<budget::ErrorTermSlack>(ql::ErrorTerm(s, slope), flag);
    ++hidden.values;
    if (flag) {
      ++hidden.flagged;
    } else if (const double want = NarrowValue(HiddenTermOf(x, s)); BitsOf(d) != BitsOf(want)) {
      f.Add("sum ", Hex(x), ", s ", Hex(s), ": hidden term ", Hex(d), ", extended ", Hex(want));
    }

    const double target = static_cast<double>(rng() % 2);
    const double output = NarrowValue(LogisticOf(x));
    flag = outside;
    const double o = ql::NarrowNear<budget::ErrorTermSlack>(ql::ErrorTerm(target - output, slope), flag);
    ++out.values;
    if (flag) {
      ++out.flagged;
    } else if (const double want = NarrowValue(OutputTermOf(x, output, target)); BitsOf(o) != BitsOf(want)) {
      f.Add("sum ", Hex(x), ", t ", target, ", o ", Hex(output), ": output term ", Hex(o), ", extended ", Hex(want));
    }
  }
  outputs.Print("hidden outputs");
  hidden.Print("hidden error terms");
  out.Print("output error terms");
  // Mostly the midpoints' windows, about 2 (Slack + 1) / 2^13 of the values.
  EXPECT_LT(outputs.flagged, outputs.values / 20);
  EXPECT_LT(hidden.flagged, hidden.values / 20);
  EXPECT_LT(out.flagged, out.values / 20);
}

}  // namespace
