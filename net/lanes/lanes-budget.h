// The lanes pass's error budget: for each quick value, the bound on its
// distance from the value the extended form stores, built on the shared
// units (numeric/budget.h), and the slack that consumes it, tied to it by
// static_assert so that a bound loosened without its slack fails to
// compile. A lane whose double lies more than the slack from a 40-bit
// midpoint narrows as the extended value does (SlackCovers); one that lies
// within it is in doubt. docs/error-budget.md ("The lanes pass") derives
// each term.
#pragma once

#include "numeric/budget.h"

namespace xt::lanes::budget {
using namespace ::xt::budget_units;  // the units (numeric/budget.h)

// --- The quick exponential E = exp(x), |x| below 2^QuickRangeLog ---------
// n = round(x log2e), r = (x - n L1) - n L2 with L1 = ln 2 to 32 bits (n L1
// and the first difference exact), p = the degree-13 series of e^r by
// Horner's rule, E = p 2^n (exact: 2^n stays normal).
using budget_units::QuickRangeLog;
inline constexpr int SeriesDegree = 13;
inline constexpr double Ln2High = 0x1.62E42FEEp-1, Ln2Low = 0x1.a39ef35793c76p-33;
inline constexpr double Log2e = 0x1.71547652b82fep+0;
// |r| stays below ln 2 / 2 but for the roundings of x log2e.
inline constexpr double RestBound = 0.34658;
inline constexpr double MaxN = (1 << QuickRangeLog) * 1.4427 + 1;

constexpr double Coefficient(int k) {
  double f = 1;
  for (int i = 2; i <= k; ++i) f *= i;
  return 1 / f;
}
// Half a unit in the last place of any double of magnitude up to m, as an
// absolute error.
constexpr double HalfUlpUpTo(double m) {
  double p = 1;
  while (p > m) p /= 2;
  while (p * 2 <= m) p *= 2;
  return HalfUlp * 2 * p * Unit;
}
// Horner's rule's absolute error: each step's product and sum round once
// (fused: the step rounds once), and the error so far is carried times |r|.
constexpr double HornerError(bool fused) {
  double error = 0, magnitude = Coefficient(SeriesDegree);
  for (int k = SeriesDegree - 1; k >= 0; --k) {
    const double product = magnitude * RestBound;
    magnitude = product + Coefficient(k);
    error = error * RestBound + (fused ? 0 : HalfUlpUpTo(product)) + HalfUlpUpTo(magnitude);
  }
  return error;
}
// 1, 1 and 1/2 are exact; the others round once.
constexpr double CoefficientError() {
  double error = 0, power = RestBound * RestBound * RestBound;
  for (int k = 3; k <= SeriesDegree; ++k, power *= RestBound) error += HalfUlpUpTo(Coefficient(k)) * power;
  return error;
}
constexpr double Power(double x, int n) {
  double p = 1;
  for (int i = 0; i < n; ++i) p *= x;
  return p;
}
inline constexpr double Truncation =
    Power(RestBound, SeriesDegree + 1) * Coefficient(SeriesDegree + 1) * ExpSeries(RestBound);
// r's error: the second difference's rounding, L2's and n L2's (fused,
// n L2 is not rounded).
constexpr double RestError(bool fused) { return RestBound * Unit + MaxN * Ln2Low * (fused ? 1 : 2) * Unit; }
// E against exp(x), relative: p against e^r over e^r's least value, and r's error.
constexpr double QuickExpOf(bool fused) {
  return ((HornerError(fused) + CoefficientError() + Truncation) / ExpSeries(-RestBound) + RestError(fused) * 1.001) /
         Unit;
}
inline constexpr double QuickExp = QuickExpOf(false);
// The same with a fused multiply-add (the forms whose target has one,
// simd::Fused): n from x log2e + 1.5 2^52 in one rounding (|r| still within
// RestBound), r = (x - n L1) - n L2 with each difference fused (the first
// still exact), Horner's rule in fused steps.
inline constexpr double FusedQuickExp = QuickExpOf(true);

// The extended Exp against exp(x) for |x| below 2^QuickRangeLog: y = |x|
// log2e rounded (log2e itself within half a unit), times ln 2 on 2^y; 2^y's
// rounding and the reciprocal's for a positive sum.
inline constexpr double ExtendedExp = (0.6932 * MaxN * 2 + 2) * ExtendedRounding;

// --- Values formed from E ------------------------------------------------
// g = 1 / (E + 1): E's error passes through at most once, then the sum's
// and the quotient's roundings; the extended form's the same, with its own
// three roundings.
constexpr double LogisticBoundOf(double quickExp) {
  return quickExp + 2 * DoubleRounding + ExtendedExp + 3 * ExtendedRounding;
}
inline constexpr int LogisticSlack = 6, FusedLogisticSlack = 5;
static_assert(SlackCovers(LogisticSlack, LogisticBoundOf(QuickExp)));
static_assert(SlackCovers(FusedLogisticSlack, LogisticBoundOf(FusedQuickExp)));

// E's error in a value formed as E / (E + 1)^2 (times a factor that does
// not depend on E): that function moves relatively by (1 - E) / (1 + E)
// times E's relative move, at most once (the square's factors move against
// the numerator); the second-order rest, far below a thousandth of it, is
// the 1.001.
constexpr double SlopeExp(double quickExp) { return quickExp * 1.001; }
// The hidden error term (g (1 - g)) S from the slope E / (E + 1)^2: E's
// error passes through once (SlopeExp), E + 1's rounding twice through the
// square, the square, the quotient and the product with S round once each.
// The extended form
// subtracts g from 1, which magnifies the roundings of g (two) by
// g / (1 - g) = exp(sum): that part, 2^-10 exp(sum) units, is added per lane
// (MagnifiedSlack); the rest is E's error once and three roundings.
constexpr double HiddenTermBoundOf(double quickExp) {
  return SlopeExp(quickExp) + 5 * DoubleRounding + ExtendedExp + 5 * ExtendedRounding;
}
inline constexpr int HiddenTermSlack = 9, FusedHiddenTermSlack = 8;
// One unit held back for the magnification's own floor.
static_assert(SlackCovers(HiddenTermSlack - 1, HiddenTermBoundOf(QuickExp)));
static_assert(SlackCovers(FusedHiddenTermSlack - 1, HiddenTermBoundOf(FusedQuickExp)));
// The output neuron's error term ((t - o) / (E + 1)) (E / (E + 1)), as
// (t - o) E / (E + 1)^2: E's error once (SlopeExp), the roundings of t - o,
// of E + 1 (through both quotients), of the two quotients and of the
// product; the extended form rounds the same and 1 - 1 / (E + 1) magnifies
// its two roundings by exp(sum) as above.
constexpr double OutputTermBoundOf(double quickExp) {
  return SlopeExp(quickExp) + 6 * DoubleRounding + 2 * ExtendedExp + 5 * ExtendedRounding;
}
inline constexpr int OutputTermSlack = 10, FusedOutputTermSlack = 10;
static_assert(SlackCovers(OutputTermSlack - 1, OutputTermBoundOf(QuickExp)));
static_assert(SlackCovers(FusedOutputTermSlack - 1, OutputTermBoundOf(FusedQuickExp)));
// Magnification: 2^-10 exp(sum) units, with exp(sum) below 2^k for the
// exponent k of 1 / E: 2^max(k - MagnificationShift, 0) units.
inline constexpr int MagnificationShift = 10;
// g's two roundings, magnified: 2 ExtendedRounding exp(sum).
static_assert(2 * ExtendedRounding * (1 << MagnificationShift) == 1);

// --- Sums ----------------------------------------------------------------
// a + b of two stored values: one rounding against the extended form's
// one; exact (and so decided on a midpoint too) where its error is zero.
inline constexpr double SumBound = HalfUlp + ExtendedHalfUlp;
inline constexpr int SumSlack = 1;
static_assert(SlackCovers(SumSlack, SumBound));
// s + w x with the product rounded, where the product's exponent exceeds
// the result's by c (0 where it does not): the sum's rounding and both
// forms' product roundings, 2^c units each: within 2^c + 1 units for c up
// to MaxCancel, beyond which the lane is in doubt.
inline constexpr int MaxCancel = 9;
constexpr double TermBound(int c) {
  return HalfUlp + ExtendedHalfUlp + (1 + ExtendedRounding) * (1 << c);
}
constexpr bool TermSlacksCover() {
  for (int c = 0; c <= MaxCancel; ++c)
    if (!SlackCovers((1 << c) + 1, TermBound(c))) return false;
  return true;
}
static_assert(TermSlacksCover());
// m step + d x, two rounded products whose exponents exceed the result's
// by at most c: within 2^(c + 1) + 1 units for c up to MaxCancel - 1.
constexpr double StepBound(int c) {
  return HalfUlp + ExtendedHalfUlp + (1 + ExtendedRounding) * 2 * (1 << c);
}
constexpr bool StepSlacksCover() {
  for (int c = 0; c < MaxCancel; ++c)
    if (!SlackCovers((2 << c) + 1, StepBound(c))) return false;
  return true;
}
static_assert(StepSlacksCover());

// With a fused multiply-add (the forms whose target has one,
// simd::Fused), the same values with fewer roundings, and a bound that no
// longer grows with the product: the lane is over where |s| (for a step,
// |m step|) exceeds 2^c times the double formed, c the kind's limit. Then
// a product P = v - s (v the exact value, within 1.5 ulp of the double) is
// within 2^c + 1.001 times the double, and the extended form's rounding of
// it, ExtendedRounding P, within that many 2^-11 units of the double.
constexpr double FusedProductCost(int c) { return ExtendedRounding * ((1 << c) + 1.001); }
// s + w x in one rounding: that rounding, the extended form's sum and its
// product. Below one unit: slack 0, only a double on a midpoint undecided.
inline constexpr int FusedTermCancel = 9;
inline constexpr double FusedTermBound = HalfUlp + ExtendedHalfUlp + FusedProductCost(FusedTermCancel);
inline constexpr int FusedTermSlack = 0;
static_assert(SlackCovers(FusedTermSlack, FusedTermBound));
// m step + d x as a = m step rounded, its error e exact (a fused
// multiply-add), t = d x + a in one rounding, then t + e: within half an
// ulp of t (at most one of the double's, t lying in its binade or the
// next) and the last sum's half ulp of v. The extended form rounds both
// products (|a| and |d x| each within 2^c + 1.001 times the double) and
// the sum.
inline constexpr int FusedStepCancel = 10;
inline constexpr double FusedStepBound = 3 * HalfUlp + ExtendedHalfUlp + 2 * FusedProductCost(FusedStepCancel);
inline constexpr int FusedStepSlack = 2;
static_assert(SlackCovers(FusedStepSlack, FusedStepBound));

// A slack must leave the midpoint's neighbours apart: the next midpoint
// below a power of two lies 2^11 units below it.
static_assert((1 << MaxCancel) + 1 < 2048 && HiddenTermSlack + (1 << 10) < 2048);

}  // namespace xt::lanes::budget
