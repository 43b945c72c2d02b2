// The extended pass's common formulas formed in plain double arithmetic,
// each a double within a known bound of the value the extended form gives,
// on Lanes values at a time, and their error budget: each bound derived from
// its terms (docs/error-budget.md) and tied by static_assert to the
// slack of the narrowing that consumes it. No fused operation: the same
// digits on every machine and in the software build. Internal to the unit.
#pragma once

#include <cstdint>

#include "numeric/batch.h"
#include "numeric/budget.h"

namespace xt {

namespace extended_formulas {

using real48_detail::Doubles;
using real48_detail::Halves;
using real48_detail::Vec;

// --- The budget --------------------------------------------------------
//
// Every bound is in units in the last place (ulps) of the double formed,
// `near`: 2^-52 of its binade. An unflagged narrowing with slack S leaves
// the double at least S + 1 ulps from every 40-bit midpoint and from
// 2^-128, so an extended value within a bound below S + 1 narrows alike.

namespace budget {
using namespace ::xt::budget_units;  // the units (numeric/budget.h)

constexpr double Pow2(int e) { return e >= 0 ? static_cast<double>(std::uint64_t{1} << e) : 1.0 / Pow2(-e); }


// A product outweighs near when its exponent exceeds near's by more than
// CancelBinades (flagged, Outweighs): a sum that cancelled the product's
// leading bits leaves its rounding too coarse.
inline constexpr int CancelBinades = 2;

// s + w x: near = RN(s + RN(w x)) against RN64(s + RN64(w x)): near's own
// rounding; the double product's, at most 2^CancelBinades of near's ulp;
// the extended product's, as many binades up (w x is at most RN(w x)); the
// extended sum's, at most one binade above near.
inline constexpr double TermBound =
    HalfUlp + HalfUlp * Pow2(CancelBinades) + ExtendedHalfUlp * Pow2(CancelBinades) + ExtendedHalfUlp * 2;
inline constexpr int TermSlack = 2;
// m st + d x: near = RN(RN(m st) + RN(d x)) against RN64(RN64(m st) +
// RN64(d x)): near's rounding; each product's in double and in extended, as
// for TermBound; the extended sum's.
inline constexpr double StepBound =
    HalfUlp + 2 * (HalfUlp * Pow2(CancelBinades) + ExtendedHalfUlp * Pow2(CancelBinades)) + ExtendedHalfUlp * 2;
inline constexpr int StepSlack = 4;
// (g (1 - g)) s for the extended logistic g kept as high + low doubles
// (KeepExtended) and a stored s, in units of 2^-53 of the value (less than
// an ulp): 1 - high (exact from 1/2 up, else one rounding of a complement
// of at least 1/2) less low, rounded: 2 units; high times it and low times
// it, added: 2 more (the low product's rounding is 2^-53 of a part below
// 2^-53 of the whole); times s: 1. Against the extended form's three
// roundings of 2^-11 units each.
inline constexpr double DeltaBound = 5 * 1.0 + 3 * 0x1p-11;
inline constexpr int DeltaSlack = 5;
// a + b of two doubles (stored values): one rounding either way.
inline constexpr double SumBound = HalfUlp + ExtendedHalfUlp;
inline constexpr int SumSlack = 0;

static_assert(SlackCovers(TermSlack, TermBound) && SlackCovers(StepSlack, StepBound) &&
              SlackCovers(DeltaSlack, DeltaBound) && SlackCovers(SumSlack, SumBound));
}  // namespace budget

[[gnu::always_inline]] inline Vec MagnitudeOf(Doubles v) { return real48_detail::BitsOf(v) & ~real48_detail::DoubleSign; }
// Flags the lanes where a's exponent exceeds that of near (|near| as bits)
// by more than CancelBinades. On the high words of the 64-bit difference,
// which a borrow lowers by at most one: a flag from an exponent difference
// of CancelBinades on (by the fractions' high bits), none above it left
// unflagged.
[[gnu::always_inline]] inline Vec Outweighs(Doubles a, Vec nearMagnitude) {
  const Halves limit = real48_detail::SplatHalves(0x7FFFFFFF, (budget::CancelBinades << 20) - 1);
  return reinterpret_cast<Vec>(real48_detail::AsHalves(MagnitudeOf(a) - nearMagnitude) > limit);
}

// a + b for doubles a and b, rounded once; reached gets all ones where the
// exact sum lies on it or beyond it away from zero: its error, formed
// exactly (TwoSum), is zero or of the sum's sign. A double on a midpoint
// then narrows away from zero as the extended sum does (SumSlack 0).
[[gnu::always_inline]] inline Doubles SumNear(Doubles a, Doubles b, Vec& reached) {
  const Doubles sum = a + b;
  const Doubles bPart = sum - a;
  const Doubles error = (a - (sum - bPart)) + (b - bPart);
  const Vec sameSign = real48_detail::SpreadHalf<true>(real48_detail::AsHalves(real48_detail::BitsOf(error) ^ real48_detail::BitsOf(sum)) >
                                                       real48_detail::SplatHalves(-1, -1));
  reached = sameSign | reinterpret_cast<Vec>(error == Doubles{});
  return sum;
}

// s + w x for stored s, w and x (a term of a running sum): within TermBound
// of the extended form unless flagged in rare.
[[gnu::always_inline]] inline Doubles TermNear(Doubles s, Doubles w, Doubles x, Vec& rare) {
  const Doubles product = w * x;
  const Doubles near = s + product;
  rare |= Outweighs(product, MagnitudeOf(near));
  return near;
}

// m st + d x for stored m, st, d and x (a new step): within StepBound of
// the extended form unless flagged in rare.
[[gnu::always_inline]] inline Doubles StepNear(Doubles m, Doubles st, Doubles d, Doubles x, Vec& rare) {
  const Doubles momentumTerm = m * st, errorTerm = d * x;
  const Doubles near = momentumTerm + errorTerm;
  const Vec magnitude = MagnitudeOf(near);
  rare |= Outweighs(momentumTerm, magnitude) | Outweighs(errorTerm, magnitude);
  return near;
}

// (g (1 - g)) s, a hidden error term, for the extended logistic g as high +
// low (exact for g from 2^-969 up; a smaller g gives a term far below
// 2^-128 either way) and a stored s: within DeltaBound of the extended form.
[[gnu::always_inline]] inline Doubles DeltaNear(Doubles high, Doubles low, Doubles s) {
  const Doubles complement = (real48_detail::SplatDouble(1.0) - high) - low;
  const Doubles slope = high * complement + low * complement;
  return slope * s;
}

}  // namespace extended_formulas

}  // namespace xt
