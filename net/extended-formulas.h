// The extended pass's common formulas formed in plain double arithmetic,
// each a double within a known bound of the value the extended form gives,
// on Lanes values at a time, and their error budget: each bound derived from
// its terms (docs/extended-pass-budget.md) and tied by static_assert to the
// slack of the narrowing that consumes it. No fused operation: the same
// digits on every machine and in the software build. Internal to the unit.
#pragma once

#include <cstdint>

#include "numeric/batch.h"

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

constexpr bool SlackCovers(int slack, double bound) { return bound < slack + 1; }
constexpr double Pow2(int e) { return e >= 0 ? static_cast<double>(std::uint64_t{1} << e) : 1.0 / Pow2(-e); }

// A rounding to nearest in double, of a value in near's binade.
inline constexpr double HalfUlp = 0.5;
// One extended rounding, in ulps of a double of the same binade.
inline constexpr double ExtendedHalfUlp = 0x1p-12;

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
// a + b of two stored values: one rounding either way.
inline constexpr double SumBound = HalfUlp + ExtendedHalfUlp;
inline constexpr int SumSlack = 0;

static_assert(SlackCovers(TermSlack, TermBound) && SlackCovers(SumSlack, SumBound));
}  // namespace budget

// Flags the lanes where a's exponent exceeds that of near (|near| as bits)
// by more than CancelBinades. On the high words of the 64-bit difference,
// which a borrow lowers by at most one: a flag from an exponent difference
// of CancelBinades on (by the fractions' high bits), none above it left
// unflagged.
[[gnu::always_inline]] inline Vec MagnitudeOf(Doubles v) { return real48_detail::BitsOf(v) & ~real48_detail::DoubleSign; }
[[gnu::always_inline]] inline Vec Outweighs(Doubles a, Vec nearMagnitude) {
  const Halves limit = real48_detail::SplatHalves(0x7FFFFFFF, (budget::CancelBinades << 20) - 1);
  return reinterpret_cast<Vec>(real48_detail::AsHalves(MagnitudeOf(a) - nearMagnitude) > limit);
}

// s + w x for stored s, w and x (a term of a running sum): within TermBound
// of the extended form unless flagged in rare.
[[gnu::always_inline]] inline Doubles TermNear(Doubles s, Doubles w, Doubles x, Vec& rare) {
  const Doubles product = w * x;
  const Doubles near = s + product;
  rare |= Outweighs(product, MagnitudeOf(near));
  return near;
}

}  // namespace extended_formulas

}  // namespace xt
