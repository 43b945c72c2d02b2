// The error budget's units and shared windows, defined once for every
// quick form and both passes (docs/error-budget.md, "Units"): each form's
// bounds are built on these beside the static_asserts that tie them to
// the slack of the narrowing that consumes them. A bound is a number of
// units of 2^-53 of the value, which is at most a unit in the last place of
// the double formed, so a bound in units is one in ulps too.
#pragma once

namespace xt::budget_units {

// A unit as a fraction of the value, for bounds summed from absolute
// errors (a series' roundings) before they are expressed in units.
inline constexpr double Unit = 0x1p-53;
// One rounding to nearest in double (a unit, for a product's or a
// quotient's bound), and a sum's half unit in the last place.
inline constexpr double DoubleRounding = 1.0;
inline constexpr double HalfUlp = 0.5;
// One rounding to the extended form's 64 bits, in the same units; and its
// half unit.
inline constexpr double ExtendedRounding = 0x1p-11;
inline constexpr double ExtendedHalfUlp = ExtendedRounding / 2;

// Whether a narrowing with this slack decides every value whose extended
// value lies within bound units of its double: the values it does not flag
// lie at least slack + 1 units from a midpoint (and from 2^-128).
constexpr bool SlackCovers(int slack, double bound) { return bound < slack + 1; }

// The early window: the sums from EarlyLow to EarlyHigh, where an error
// term is formed from the quick slope of the sum and the extended form
// need not be. Below EarlyLow (2^y + 1)^2 would stay a normal double up to
// |sum| 354; at -64 it is near 2^185, the slope near 2^-92.
inline constexpr double EarlyHigh = 6.5, EarlyLow = -64.0;
static_assert(-EarlyLow * 1.4427 * 2 < 1023);

// The range of every quick exponential (the extended pass's Pow2, the vector
// pass's QuickPow2 and the lanes pass's): |x| below 2^QuickRangeLog, so that
// y = |x| log2(e) stays below 2^10. A larger sum is flagged and met the
// extended way.
inline constexpr int QuickRangeLog = 9;

// exp(x) by its series, for constants.
constexpr double ExpSeries(double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < 60; ++k) sum += term *= x / k;
  return sum;
}
// The extended form's error terms against the quick ones. Its three
// roundings of g = 1 / (exp(-sum) + 1), which 1 - g magnifies by
// g / (1 - g) = exp(sum), below exp(EarlyHigh) (for a negative sum below 1,
// and 1 - g then one more rounding); then, for a hidden neuron, the
// roundings of g (1 - g) and of the product with s. For the output neuron,
// (t - o) / e1 * (1 - 1 / e1): e1's two roundings, the quotient's and
// t - o's beside the three of g magnified, and the product's.
inline constexpr double Magnification = ExpSeries(EarlyHigh);
inline constexpr double HiddenExtendedCost = (3 * Magnification + 2) * ExtendedRounding;
inline constexpr double OutputExtendedCost = (3 * Magnification + 5) * ExtendedRounding;

}  // namespace xt::budget_units
