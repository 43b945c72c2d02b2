// The extended pass's double shortcuts against the exact model of the
// extended form (MPFR, tests/support/reference.h): each formula's double
// before its narrowing within its bound of the extended value, and each
// value the narrowing leaves unflagged narrowed as the extended value is,
// over edge tables (near midpoints, cancellation, near 2^-128 and the end
// of the range, zero, both signs) and seeded random cases. Each test prints
// the largest error it saw beside the bound; failures print in hex.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "net/extended/double-forms.h"
#include "tests/support/reference.h"

using namespace xt;

namespace {

namespace budget = extended_formulas::budget;
using real48_detail::Doubles;
using real48_detail::Lanes;
using real48_detail::Vec;

// One formula's case: its operands as doubles (stored values) and the
// extended value the extended pass forms from them.
struct Case {
  double s, w, x, y = 0;
};

// The double near the extended value, whether it is flagged (by the
// formula or by the narrowing), and the stored value it narrows to.
struct Shortcut {
  double near, narrowed;
  bool flagged;
};

template <std::uint32_t Slack, class Form>
std::vector<Shortcut> Shortcuts(const std::vector<Case>& cases, Form form) {
  std::vector<Shortcut> out(cases.size());
  for (std::size_t i = 0; i < cases.size(); i += Lanes) {
    Doubles s{}, w{}, x{}, y{};
    for (std::uint32_t l = 0; l < Lanes && i + l < cases.size(); ++l) {
      s[l] = cases[i + l].s;
      w[l] = cases[i + l].w;
      x[l] = cases[i + l].x;
      y[l] = cases[i + l].y;
    }
    Vec rare{}, packed, reached{};
    const Doubles near = form(s, w, x, y, rare, reached);
    // The narrowing's flags, lane by lane: the formula's come first.
    for (std::uint32_t l = 0; l < Lanes && i + l < cases.size(); ++l) {
      Doubles one{};
      one[0] = near[l];
      Vec own{}, laneReached{};
      laneReached[0] = reached[l];
      const Vec narrowed = real48_detail::NarrowNearLanes<Slack, false>(one, own, packed, laneReached);
      out[i + l] = {near[l], std::bit_cast<double>(narrowed[0]), rare[l] != 0 || own[0] != 0 || own[1] != 0};
    }
  }
  return out;
}

// How far the double a lies from b, in units in a's last place.
long double UlpsOff(double a, long double b) {
  int e;
  std::frexp(a, &e);
  return std::fabs(static_cast<long double>(a) - b) / std::ldexp(1.0L, e - 53);
}

std::string HexOf(const Case& c) {
  return "operands " + Hex(static_cast<long double>(c.s)) + ", " + Hex(static_cast<long double>(c.w)) + ", " +
         Hex(static_cast<long double>(c.x)) + ", " + Hex(static_cast<long double>(c.y));
}

// Checks every case's shortcut against the extended value: the bound where
// unflagged and nonzero, and the stored value where unflagged.
void Check(const char* what, double bound, const std::vector<Case>& cases, const std::vector<Shortcut>& got,
           const std::vector<long double>& extended) {
  long double worst = 0;
  std::size_t flagged = 0, failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (got[i].flagged) {
      ++flagged;
      continue;
    }
    const long double e = extended[i];
    const std::optional<Real48> want = RefNarrowFast(e);
    const long double off = got[i].near == 0 && e == 0 ? 0 : UlpsOff(got[i].near, e);
    if (off > worst) worst = off;
    const bool sameStored = want && got[i].narrowed == StoredDouble(*want);
    if ((off > bound || !sameStored) && ++failures <= 10)
      ADD_FAILURE() << what << ": " << HexOf(cases[i]) << ": extended " << Hex(e) << ", near "
                    << Hex(static_cast<long double>(got[i].near)) << " (" << static_cast<double>(off)
                    << " ulps), narrowed " << Hex(ToReal48(got[i].narrowed)) << ", wanted " << Hex(want);
  }
  std::printf("largest %s error: %.4Lf ulps, bound %.4f; %zu of %zu flagged\n", what, worst, bound, flagged,
              cases.size());
  EXPECT_EQ(failures, 0u) << what;
}

// The extended pass's own forms, each operation one correctly rounded
// extended operation of the model.
std::vector<long double> TermsExtended(const std::vector<Case>& cases) {
  std::vector<long double> e;
  for (const Case& c : cases)
    e.push_back(ExtAdd(static_cast<long double>(c.s), ExtMul(static_cast<long double>(c.w), static_cast<long double>(c.x))));
  return e;
}
std::vector<long double> SumsExtended(const std::vector<Case>& cases) {
  std::vector<long double> e;
  for (const Case& c : cases) e.push_back(ExtAdd(static_cast<long double>(c.s), static_cast<long double>(c.w)));
  return e;
}

// A stored value with a random 40-bit significand, magnitude 2^e to 2^(e+1).
double Stored(std::mt19937_64& rng, int e, bool negative) {
  const double significand = 1.0 + std::ldexp(static_cast<double>(rng() >> 25), -39);
  const double v = std::ldexp(significand, e);
  return negative ? -v : v;
}
// The stored value nearest a double (narrowed as a store does).
double StoredNear(double d) { return StoredDouble(ToReal48(d)); }

class ExtendedFormulas : public testing::Test {
 protected:
  std::mt19937_64 rng{1848};
  bool Coin() { return rng() % 2 != 0; }
  int Between(int low, int high) { return low + static_cast<int>(rng() % static_cast<std::uint64_t>(high - low + 1)); }

  // s + w x across the cases the pass meets and its edges.
  std::vector<Case> TermCases() {
    std::vector<Case> cases;
    const double edges[] = {0.0, 1.0, -1.0, 0x1p-128, -0x1p-128, StoredNear(0x1.fffffffffep126), 0.5};
    for (double s : edges)
      for (double w : edges)
        for (double x : edges)
          if (std::fabs(w * x) < 0x1p126) cases.push_back({s, w, x});
    for (int r = 0; r < 200'000; ++r) {
      const double w = Stored(rng, Between(-12, 2), Coin()), x = Stored(rng, Between(-12, 2), Coin());
      switch (r % 9) {
        case 0:  // typical: the sum and the product of any size
          cases.push_back({Stored(rng, Between(-16, 4), Coin()), w, x});
          break;
        case 1:  // an input of 0 or 1: the sum of two stored values, often on a midpoint
          cases.push_back({Stored(rng, Between(-3, 1), Coin()), w, Coin() ? 1.0 : 0.0});
          break;
        case 2: {  // the sum cancelling the product's leading bits, by 0 to 12 binades
          const double p = StoredNear(-w * x * (1.0 + std::ldexp(Coin() ? 1.0 : -1.0, -Between(0, 12))));
          cases.push_back({p, w, x});
          break;
        }
        case 3: {  // the product far below the sum: its bits decide the dropped ones
          const double s = Stored(rng, Between(-2, 2), Coin());
          cases.push_back({s, Stored(rng, Between(-30, -14), Coin()), x});
          break;
        }
        case 4:  // near 2^-128
          cases.push_back({Stored(rng, -128 + Between(0, 2), Coin()), Stored(rng, -64, Coin()),
                           Stored(rng, -66 - Between(0, 4), Coin())});
          break;
        case 5:  // near the end of the range
          cases.push_back({Stored(rng, 126, Coin()), Stored(rng, 63, Coin()), Stored(rng, 60 + Between(0, 3), Coin())});
          break;
        case 6:  // an exact zero among the operands
          cases.push_back({Coin() ? 0.0 : Stored(rng, 0, Coin()), Coin() ? 0.0 : w, Coin() ? x : 0.0});
          break;
        case 7: {  // as 2 and 3, kept where the double sum lies within 4 ulps of a midpoint
          for (;;) {
            const double w2 = Stored(rng, Between(-12, 2), Coin()), x2 = Stored(rng, Between(-12, 2), Coin());
            const double s = Coin() ? StoredNear(-w2 * x2 * (1.0 + std::ldexp(Coin() ? 1.0 : -1.0, -Between(1, 3))))
                                    : Stored(rng, Between(-2, 2), Coin());
            const std::uint64_t dropped = std::bit_cast<std::uint64_t>(s + w2 * x2) & 0x1FFF;
            if (dropped + 4 - 0x1000 <= 8) {
              cases.push_back({s, w2, x2});
              break;
            }
          }
          break;
        }
        default:  // the extremes of the stored range in the product
          cases.push_back({Stored(rng, Between(-20, 20), Coin()), Stored(rng, Between(-120, 120), Coin()),
                           Stored(rng, Between(-6, 6), Coin())});
          break;
      }
    }
    return cases;
  }
};

TEST_F(ExtendedFormulas, TermsStayWithinTheirBoundAndNarrowAsTheExtendedForm) {
  const std::vector<Case> cases = TermCases();
  auto term = [](Doubles s, Doubles w, Doubles x, Doubles, Vec& rare, Vec&) {
    return extended_formulas::TermNear(s, w, x, rare);
  };
  Check("s + w x", budget::TermBound, cases, Shortcuts<budget::TermSlack>(cases, term), TermsExtended(cases));
}

TEST_F(ExtendedFormulas, SumsOfTwoStoredValuesNarrowAsTheExtendedForm) {
  std::vector<Case> cases;
  const double edges[] = {0.0, 1.0, -1.0, 0x1p-128, -0x1p-128, 0x1.000002p-128, StoredNear(0x1.fffffffffep126)};
  for (double a : edges)
    for (double b : edges) cases.push_back({a, b, 0});
  for (int r = 0; r < 200'000; ++r) {
    const int e = Between(-127, 125);
    // Same binade half the time, so that the exact sum often lies on a
    // midpoint; a third of the time the second a stored value times a power
    // of two (SumNear takes any two doubles).
    const double b = Stored(rng, Coin() ? e : e - Between(1, 60), Coin());
    cases.push_back({Stored(rng, e, Coin()), r % 3 == 0 ? std::ldexp(b, Between(-8, 1)) : b, 0});
  }
  auto sum = [](Doubles a, Doubles b, Doubles, Doubles, Vec&, Vec& reached) {
    return extended_formulas::SumNear(a, b, reached);
  };
  Check("a + b", budget::SumBound, cases, Shortcuts<budget::SumSlack>(cases, sum), SumsExtended(cases));
}

// momentum*step + d*x (the software type's new steps): typical steps, the
// two products cancelling by 0 to 12 binades, inputs of 1 (the biases'),
// zeros, and cases kept where the double lies within 6 ulps of a midpoint.
TEST_F(ExtendedFormulas, StepsStayWithinTheirBoundAndNarrowAsTheExtendedForm) {
  std::vector<Case> cases;  // momentum, step, d, x
  for (int r = 0; r < 200'000; ++r) {
    const double mu = Stored(rng, -Between(1, 4), false);
    double step = Stored(rng, -Between(2, 16), Coin()), d = Stored(rng, -Between(3, 16), Coin());
    const double x = r % 4 == 0 ? 1.0 : Stored(rng, -Between(0, 4), false);
    switch (r % 5) {
      case 0:  // the products cancelling
        step = StoredNear(-d * x / mu * (1.0 + std::ldexp(Coin() ? 1.0 : -1.0, -Between(0, 12))));
        break;
      case 1:
        if (Coin()) step = 0; else d = 0;
        break;
      case 2:
        for (;;) {
          step = Stored(rng, -Between(2, 16), Coin());
          d = Stored(rng, -Between(3, 16), Coin());
          const std::uint64_t dropped = std::bit_cast<std::uint64_t>(mu * step + d * x) & 0x1FFF;
          if (dropped + 6 - 0x1000 <= 12) break;
        }
        break;
      default:
        break;
    }
    cases.push_back({mu, step, d, x});
  }
  std::vector<long double> extended;
  for (const Case& c : cases)
    extended.push_back(ExtAdd(ExtMul(static_cast<long double>(c.s), static_cast<long double>(c.w)),
                              ExtMul(static_cast<long double>(c.x), static_cast<long double>(c.y))));
  auto step = [](Doubles m, Doubles st, Doubles d, Doubles x, Vec& rare, Vec&) {
    return extended_formulas::StepNear(m, st, d, x, rare);
  };
  Check("m st + d x", budget::StepBound, cases, Shortcuts<budget::StepSlack>(cases, step), extended);
}

// (g (1 - g)) s from an extended logistic g kept as two doubles (the
// software type's hidden error terms), g across (0, 1) and crowded toward
// both ends, where 1 - g or g is small.
TEST_F(ExtendedFormulas, HiddenErrorTermsStayWithinTheirBoundAndNarrowAsTheExtendedForm) {
  std::vector<Case> cases;  // s, g's high and low parts
  std::vector<long double> extended;
  for (int r = 0; r < 200'000; ++r) {
    const long double fraction = static_cast<long double>(rng() | (std::uint64_t{1} << 63)) * 0x1p-64L;
    long double g = 0;
    switch (r % 3) {
      case 0: g = ExtendedNearest(std::ldexp(fraction, -Between(0, 60))); break;
      case 1: g = ExtSub(1.0L, ExtendedNearest(std::ldexp(fraction, -Between(1, 64)))); break;
      default: g = ExtendedNearest(std::ldexp(fraction, -Between(1, 2))); break;
    }
    const double high = static_cast<double>(g), low = static_cast<double>(ExtSub(g, high));
    const double sum = Stored(rng, Between(-40, 3), Coin());
    cases.push_back({sum, high, low});
    extended.push_back(ExtMul(ExtMul(g, ExtSub(1.0L, g)), static_cast<long double>(sum)));
  }
  auto delta = [](Doubles s, Doubles high, Doubles low, Doubles, Vec&, Vec&) {
    return extended_formulas::DeltaNear(high, low, s);
  };
  Check("(g (1 - g)) s", budget::DeltaBound, cases, Shortcuts<budget::DeltaSlack>(cases, delta), extended);
}

// The narrowing itself: for doubles across the midpoints' windows, 2^-128
// and the end of the range, every extended value within the slack's reach
// (slack + 1 ulps less one extended step) narrows as the double does, or
// the double is flagged.
TEST_F(ExtendedFormulas, AnUnflaggedDoubleNarrowsAsEveryExtendedValueWithinItsSlack) {
  std::size_t checked = 0, failures = 0;
  auto each = [&](double d) {
    Doubles one{};
    one[0] = d;
    Vec rare{}, packed;
    const double narrowed = std::bit_cast<double>(
        real48_detail::NarrowNearLanes<budget::TermSlack, false>(one, rare, packed)[0]);
    if (rare[0] != 0 || rare[1] != 0) return;
    int e;
    std::frexp(d, &e);
    const long double reach = std::ldexp(1.0L, e - 53) * (budget::TermSlack + 1);
    for (long double extended : {static_cast<long double>(d), NextExtended(d + reach, -1),
                                 NextExtended(d - reach, 1)}) {
      ++checked;
      const std::optional<Real48> want = RefNarrowFast(extended);
      if ((!want || StoredDouble(*want) != narrowed) && ++failures <= 10)
        ADD_FAILURE() << "double " << Hex(static_cast<long double>(d)) << " narrowed to " << Hex(ToReal48(narrowed))
                      << ", extended " << Hex(extended) << " to " << Hex(want);
    }
  };
  for (double base : {1.0, -1.5, 0x1p-128, -0x1p-128, 0x1.8p-127, StoredNear(0x1.fffffffffep126), 0x1p126}) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(base);
    for (int step = -64; step <= 64; ++step) {
      // Around the base and around the midpoint above it.
      each(std::bit_cast<double>(bits + static_cast<std::uint64_t>(step)));
      each(std::bit_cast<double>(bits + 4096 + static_cast<std::uint64_t>(step)));
    }
  }
  for (int r = 0; r < 100'000; ++r) {
    const double d = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), Between(-130, 127));
    each(Coin() ? -d : d);
  }
  std::printf("%zu extended values checked\n", checked);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
