// The vector pass's formulas on four lanes, each a double within a known
// bound of its extended value, and the pass's error budget: each bound
// derived from its terms (docs/error-budget.md), and each slack that
// consumes one tied to it by static_assert, so that a bound loosened
// without its slack fails to compile. Internal to the unit; for functions
// built for the vector form's target (numeric/simd/vector.h).
#pragma once

#include "numeric/vector-logistic.h"
#include "numeric/vector-real48.h"
#include "numeric/simd/vector.h"

namespace xt {

namespace fast_formulas {

using namespace vec;
using namespace vector_real48;

// --- The budget --------------------------------------------------------
//
// The sums' bounds (Term, Sum, Step) are in units in the last place of the
// double formed, the products' and quotients' in units of 2^-53 of the
// value, which is less than a unit in the last place: either way a lane
// whose double lies more than the slack from a midpoint narrows as its
// extended value does (SlackCovers).

namespace budget {
using namespace vector_logistic::budget;  // with the units (numeric/budget.h)

// A product outweighs a result when its exponent exceeds the result's by
// more than CancelBinades: beyond that the extended form's rounding of the
// product would cost more than 2^(CancelBinades - 12) of the result's unit.
inline constexpr int CancelBinades = 8;
inline constexpr double CancelCost = 0x1p-12 * (1 << CancelBinades);
// A term's product is not formed: where s, the sum so far, does not exceed
// the result's exponent by more than SumCancelBinades, the product does not
// by more than one binade more, |w x| <= |s| + |result| (one unit more for
// the result's rounding) being below 2^(e + SumCancelBinades + 1) +
// 2^(e + 1) (1 + 2^-53) < 2^(e + CancelBinades + 1) for the result's
// exponent e.
inline constexpr int SumCancelBinades = 7;
static_assert(SumCancelBinades + 1 == CancelBinades);

// Two stored values of StoredBits significant bits whose exponents differ
// by d have a sum of at most StoredBits + 1 + d bits: exact in a double for
// d up to SumExactBinades. A Sum on a midpoint is then reached, with no
// need to form its error.
inline constexpr int StoredBits = 53 - vector_real48::bits::DroppedBits;
inline constexpr int SumExactBinades = 53 - StoredBits - 1;
static_assert(StoredBits == 40 && SumExactBinades == 12);

// s + w*x by one fused rounding, against the extended form's rounded
// product and rounded sum; and a + b of two stored values.
inline constexpr double TermBound = HalfUlp + CancelCost + ExtendedRounding / 2;
inline constexpr double SumBound = HalfUlp + ExtendedRounding / 2;
inline constexpr int TermSlack = 0, SumSlack = 0;

// momentum*step + d*x: two roundings (the partial sum no larger than the
// result), the extended roundings of the two products (the second product
// at most one binade above the first's limit) and of the sum.
inline constexpr double StepBound = 2 * HalfUlp + CancelCost + 2 * CancelCost + ExtendedRounding / 2;
inline constexpr int StepSlack = 1;

// (g (1 - g)) s from the extended g as two doubles: four roundings (1 - g's
// high part, less its low part, the fused product, times s) against the
// extended form's three.
inline constexpr double DeltaBound = 4 * DoubleRounding + 3 * ExtendedRounding;
inline constexpr int DeltaSlack = 4;

// The hidden outputs from EarlyLogistics of QuickPow2.
inline constexpr double OutputBound = QuickLogisticsBound;
inline constexpr int OutputSlack = 8;

// The early error terms, for a sum from EarlyLow to EarlyHigh. The slope
// 2^y / (2^y + 1)^2 from QuickPow2Pair: 2^y's error before its last
// rounding passes through at most once ((1 - 2^y) / (1 + 2^y) at most 1),
// that rounding once, the two of 2^y + 1 twice through the square, the
// square and the quotient. Against the extended form, whose
// three roundings of g = 1 / (exp(-sum) + 1) the subtraction 1 - g
// magnifies by g / (1 - g) = exp(sum) (up to exp(EarlyHigh), below
// 2^MagnificationLog), and rounds g (1 - g) and the product with s; the
// product s * slope's rounding, and one more for t - o at the output (the
// extended form's own for the output neuron, OutputExtendedCost).
inline constexpr double SlopeBound = QuickPow2Bound + 6 * DoubleRounding;
inline constexpr double HiddenTermBound = SlopeBound + HiddenExtendedCost + DoubleRounding;
inline constexpr double OutputTermBound = SlopeBound + OutputExtendedCost + 2 * DoubleRounding;
inline constexpr int ErrorTermSlack = 16;
// QuickPow2's range (2^9) holds over the early window.
static_assert(-EarlyLow < (1 << QuickRangeLog));

static_assert(SlackCovers(TermSlack, TermBound) && SlackCovers(SumSlack, SumBound));
static_assert(SlackCovers(StepSlack, StepBound));
static_assert(SlackCovers(DeltaSlack, DeltaBound));
static_assert(SlackCovers(OutputSlack, OutputBound));
static_assert(SlackCovers(ErrorTermSlack, HiddenTermBound) && SlackCovers(ErrorTermSlack, OutputTermBound));
}  // namespace budget

// The constants of the pass's own formulas, kept in memory as the
// narrowing's are.
struct PassConstants {
  I4 cancelled = All<std::int64_t{budget::CancelBinades} << 52>, fraction = All<(std::int64_t{1} << 52) - 1>;
  I4 sumCancelled = All<std::int64_t{budget::SumCancelBinades} << 52>;
  I4 exactBinades = All<std::int64_t{budget::SumExactBinades} << 52>;
  I4 exactWidth = All<std::int64_t{2 * budget::SumExactBinades} << 52>;
  D4 one = {1.0, 1.0, 1.0, 1.0};
  D4 earlyHigh = {budget::EarlyHigh, budget::EarlyHigh, budget::EarlyHigh, budget::EarlyHigh};
  D4 earlyLow = {budget::EarlyLow, budget::EarlyLow, budget::EarlyLow, budget::EarlyLow};
};
alignas(32) inline const PassConstants passConstants;
// Those the updates take, on eight lanes (for the forms of lane bits).
struct PassConstants8 {
  I8 cancelled = All8<std::int64_t{budget::CancelBinades} << 52>, fraction = All8<(std::int64_t{1} << 52) - 1>;
  I8 sumCancelled = All8<std::int64_t{budget::SumCancelBinades} << 52>;
};
alignas(64) inline const PassConstants8 passConstants8;

// Split out of the functions below, for the form's namespace: a
// momentum term (MomentumTermOf) on the lanes of V.
template <class V>
struct Momentum {
  V m, mLow;
};
using MomentumTerm = Momentum<D4>;

inline namespace XOR_VECTOR_FORM {

XOR_VECTOR_INLINE const PassConstants& P() { return Hidden(&passConstants); }
// The constants for lanes of IV (I4, or I8).
template <class IV>
XOR_VECTOR_INLINE const auto& POf() {
  if constexpr (sizeof(IV) == sizeof(I8))
    return Hidden(&passConstants8);
  else
    return P();
}

// The formulas of the updates take four lanes, or in the forms of lane bits
// eight (two neurons at once): V is D4 or D8, each lane the same operations.

// Whether a's exponent exceeds b's by more than CancelBinades.
template <class V>
XOR_VECTOR_INLINE Mask Outweighs(V a, V b) {
  return Greater(Magnitude(a) - Magnitude(b), POf<IntOf<V>>().cancelled);
}

// Whether a + b, exactly, lies on sum = RN(a + b) or beyond it away from
// zero; the error of the rounded sum is formed exactly, as in TwoSum.
template <class V>
XOR_VECTOR_INLINE Mask ReachedBy(V a, V b, V sum) {
  const V bPart = sum - a;
  const V error = (a - (sum - bPart)) + (b - bPart);
  return Equal(error, V{}) | Greater(Bits(error) ^ Bits(sum), Wide<IntOf<V>>(All<-1>));
}
// The same for near = RN(s + w*x), where w*x is exactly a double (the
// product formed only here, for a lane on a midpoint).
template <class V>
struct TermReached {
  V s, w, x, near;
  XOR_VECTOR_INLINE Mask operator()() const {
    const V product = w * x;
    return Equal(Fma(w, x, -product), V{}) & ReachedBy(s, product, near);
  }
};
// For a + b of two stored values: where their exponents differ by
// SumExactBinades or fewer, the double is exact and, on a midpoint, reached.
struct SumReached {
  D4 a, b, near;
  XOR_VECTOR_INLINE Mask operator()() const { return ReachedBy(a, b, near); }
  // The lanes whose exponents differ by more than SumExactBinades: their
  // magnitudes' difference, offset by that many binades, above twice them
  // as an unsigned number.
  XOR_VECTOR_INLINE Mask MaybeInexact() const {
    const I4 apart = Magnitude(a) - Magnitude(b) + P().exactBinades;
    return GreaterUnsigned(apart, P().exactWidth);
  }
};

// s + w*x, a term of a running sum (or weight + rate*step): one rounding of
// the exact value where the extended form rounds the product and the sum,
// within TermBound unless the sum cancelled the product's leading bits
// (flagged where s, and so the product, outweighs the result: by more than
// SumCancelBinades; the product itself is not formed). On a midpoint the
// exact value decides when the product is a double.
//   domain:   stored s, w, x (or a weight, the rate and a new step).
//   bound:    budget::TermBound (0.563 ulp).
//   fallback: rare gets the lanes where s outweighs the result; Term
//             narrows with budget::TermSlack and flags the rest.
template <class V>
XOR_VECTOR_INLINE V TermNear(V s, V w, V x, Mask& rare) {
  const V near = Fma(w, x, s);
  rare |= Greater(Magnitude(s) - Magnitude(near), POf<IntOf<V>>().sumCancelled);
  return near;
}
template <bool PlusZero = true, class V>
XOR_VECTOR_INLINE V Term(V s, V w, V x, Mask& rare) {
  const V near = TermNear(s, w, x, rare);
  return NarrowLanes<budget::TermSlack, TermReached<V>, PlusZero>(near, rare, TermReached<V>{s, w, x, near});
}

// a + b of two stored values: one rounding of the exact sum either way.
XOR_VECTOR_INLINE D4 Sum(D4 a, D4 b, Mask& rare) {
  const D4 near = a + b;
  return NarrowLanes<budget::SumSlack>(near, rare, SumReached{a, b, near});
}

// momentum*step + d*x: the first product split exactly, then two roundings,
// within StepBound while the partial sum has no larger exponent than the
// result and the first product does not outweigh it (else flagged). Then
// the second product is below the first plus twice the result, at most one
// binade more.
//
// The product, split into m and mLow, does not depend on the rest of the
// pass: it is formed at the start, where the processor has time to spare.
//   domain:   stored momentum, step, x; d a stored error term.
//   bound:    budget::StepBound (1.188 ulps).
//   fallback: rare gets the lanes where the partial sum or the first
//             product outweighs the result; Step narrows with
//             budget::StepSlack and flags the rest.
template <class V>
XOR_VECTOR_INLINE Momentum<V> MomentumTermOf(V momentum, V step) {
  const V m = momentum * step;
  return {m, Fma(momentum, step, -m)};
}
template <class V>
XOR_VECTOR_INLINE V StepNear(Momentum<V> mt, V d, V x, Mask& rare) {
  const V partial = Fma(d, x, mt.m);
  const V near = partial + mt.mLow;
  rare |= Greater(Magnitude(partial), Magnitude(near) | POf<IntOf<V>>().fraction);  // a larger exponent
  rare |= Outweighs(mt.m, near);
  return near;
}
template <class V>
XOR_VECTOR_INLINE V Step(Momentum<V> mt, V d, V x, Mask& rare) {
  return NarrowLanes<budget::StepSlack>(StepNear(mt, d, x, rare), rare);
}

// (g*(1 - g))*s for an extended g given as high + low doubles.
//   domain:   g the extended logistic as KeepExtended keeps it, s stored.
//   bound:    budget::DeltaBound (4.001 units).
//   fallback: Delta narrows with budget::DeltaSlack and flags the rest.
XOR_VECTOR_INLINE D4 DeltaNear(D4 gHigh, D4 gLow, D4 s) {
  const D4 complement = (P().one - gHigh) - gLow;
  const D4 slope = Fma(gHigh, complement, gLow * complement);
  return slope * s;
}
XOR_VECTOR_INLINE D4 Delta(D4 gHigh, D4 gLow, D4 s, Mask& rare) {
  return NarrowLanes<budget::DeltaSlack>(DeltaNear(gHigh, gLow, s), rare);
}

// The hidden outputs from the early logistics.
XOR_VECTOR_INLINE D4 EarlyOutputs(D4 early, Mask& rare) { return NarrowLanes<budget::OutputSlack>(early, rare); }

// s g (1 - g) for the logistic g of a sum whose 2^y is pow2 (y = |sum|
// log2(e)): s times the slope pow2 / (pow2 + 1)^2 for either sign of the
// sum, as the error terms take it; the slope is formed in the forward pass,
// beside the next layer. From QuickPow2's 2^y, for a sum from EarlyLow to
// EarlyHigh (EarlyTermOutside clear), the term lies within HiddenTermBound
// (OutputTermBound where s = t - o is formed in double) of what the
// extended form gives: narrowed with ErrorTermSlack, it decides the stored
// value but near a midpoint.
//   domain:   the early window (EarlyTermOutside clear), Unplain clear.
//   bound:    budget::HiddenTermBound (11.14 units), OutputTermBound (12.15)
//             for s = t - o, on the extended form's costs (numeric/budget.h).
//   fallback: rare gets what ErrorTermSlack does not decide; the caller
//             forms the logistics (FormedErrorTerms), else the extended
//             stage (net/vector/fallback.h).
XOR_VECTOR_INLINE D4 SlopeOf(vector_logistic::Quick q) { return q.pow2 / (q.plusOne * q.plusOne); }
XOR_VECTOR_INLINE D4 EarlyErrorTerm(D4 s, D4 slope, Mask& rare) {
  return NarrowLanes<budget::ErrorTermSlack>(s * slope, rare);
}
XOR_VECTOR_INLINE Mask EarlyTermOutside(D4 sum) { return Greater(sum, P().earlyHigh) | Less(sum, P().earlyLow); }

}  // namespace XOR_VECTOR_FORM

}  // namespace fast_formulas

}  // namespace xt
