// The logistic g = 1 / (exp(-x) + 1) of four stored sums at once, in double
// arithmetic, bit for bit as the extended operations form it: the argument
// y = |x| log2(e), 2^y, its reciprocal for a positive sum, the + 1 and the
// reciprocal each round to 64 bits. Each step is formed as a pair of doubles
// within a known bound of its exact value, then rounded to 64 bits by
// adding and taking away 1.5 * 2^(e - 11), whose unit is that rounding's
// (the remainder is exact); where the pair lies too close to a midpoint, or
// to a power of two whose side decides the binade, the lane is flagged.
// Flagged too are sums outside 2^-60 .. 2^9 in magnitude or with more bits
// than a stored value. The caller forms flagged lanes the extended way.
// Beside it, a quick 2^y in plain doubles and the logistic from it, within a
// few units of the extended values, for callers whose next rounding is
// coarse enough to be decided by them.
// Internal; for functions built for the vector form's target
// (numeric/simd/vector.h).
#pragma once

#include "numeric/budget.h"
#include "numeric/simd/vector.h"

namespace xt {

namespace vector_logistic {

using namespace vec;

// The error budget of the forms below, derived term by term in
// docs/error-budget.md. Bounds are in units of 2^-53 of the value
// (each less than a unit in the last place of its double), or as a power of
// two relative to the value (the Log constants); each window is derived from
// the bounds it must cover and tied to them by static_assert.
namespace budget {
using namespace ::xt::budget_units;  // the units

// QuickPow2 against the 64-bit 2^y the extended form gives, for |x| below
// 2^QuickRangeLog: the roundings of the table entry, of the entry times
// 2^low and of the last step (together at most 2 × 2^(-1/16) + 2^(-1/32):
// 2^(k/16) is exact for k = 0, where the other two cost at most a unit
// each), the rest r formed within 2^-59 (ln 2 of it), the series and its
// evaluation (QuickSeries), the extended form's rounding of y (half a unit
// of 2^-54, times ln 2) and of 2^y.
inline constexpr double QuickRoundings = 2 * 0.95761 + 0.97858;  // 2^(-1/16), 2^(-1/32), rounded up
inline constexpr double QuickRest = 0.6932 * 0x1p-6;
// p(r) = r inner(r), |r| <= 2^-5: the degree-7 series within 2^-59.5
// (0.71 × 2^-59) of 2^r - 1; ln2High's error and the two roundings of the
// inner sum near ln 2, each 2^-54 times r; the product of the scaled entry
// and r, 2^-53 of |p| <= 0.0217 (1.42 × 2^-59): 5.13 × 2^-59 in all,
// relative to 1 + p >= 0.978.
inline constexpr double QuickSeries = 0.09;
static_assert(QuickSeries > (3 + 0.71 + 1.42) * 0x1p-6 / 0.978);
inline constexpr double QuickArgument = 0.6932 * 0x1p-55 * 0x1p53;
inline constexpr double QuickPow2Bound = QuickRoundings + QuickRest + QuickSeries + QuickArgument + ExtendedRounding;

// Pow2's 2^y as one double before its rounding to 64 bits (ahead): its
// rounding, the pair's error (2^Pow2PairLog) and 2^y's extended rounding.
inline constexpr int Pow2SeriesLog = -76;              // 2^r - 1 by the degree-5 series
inline constexpr int Pow2PairLog = Pow2SeriesLog + 1;  // R = T (1 + p), T below 2
inline constexpr double AheadBound = DoubleRounding + 0x1p-22 + ExtendedRounding;

// EarlyLogistics from a 2^y within pow2Bound units: 2^y's error passes
// through at most once (the logistic moves relatively no more than 2^y),
// then the sum's and the quotient's roundings, and the extended form's own
// three roundings (exp(-x), the + 1, the reciprocal).
constexpr double EarlyLogisticsBound(double pow2Bound) {
  return pow2Bound + 2 * DoubleRounding + 3 * ExtendedRounding;
}
// From QuickPow2Pair, whose 2^y + 1 is formed beside 2^y, not from it:
// t + 1 and the last step round it (two units), where 2^y's last rounding
// and the sum's did; 2^y, the numerator for a negative sum, rounds apart.
// One unit more than from 2^y alone.
inline constexpr double QuickLogisticsBound = EarlyLogisticsBound(QuickPow2Bound) + DoubleRounding;
inline constexpr double AheadLogisticsBound = EarlyLogisticsBound(AheadBound);

// The exact steps of Logistics: each pair's bound relative to its value,
// and the windows that flag them. A window of 2^-w of the 64-bit half unit
// flags the pairs whose low part lies within 2^-(64 + w) of a midpoint.
inline constexpr int ArgumentPairLog = -105;    // the rest b + low: one rounding of a value below 2^-52 a
inline constexpr int ReciprocalStartLog = -50;  // the divisions' start: 1 / ahead, or the early logistic
inline constexpr int ReciprocalPairLog = 2 * ReciprocalStartLog + 2;  // one Newton step and its rounding
inline constexpr int PlusOnePairLog = -105;     // the sum's error exact, the rest one rounding
inline constexpr int TightWindowBits = 24, LooseWindowBits = 10;
constexpr bool WindowCovers(int windowBits, int pairLog) { return pairLog < -64 - windowBits; }
static_assert(WindowCovers(TightWindowBits, ArgumentPairLog) && WindowCovers(TightWindowBits, ReciprocalPairLog) &&
              WindowCovers(TightWindowBits, PlusOnePairLog));
static_assert(WindowCovers(LooseWindowBits, Pow2PairLog));
// 1 / ahead (ahead's error and the quotient's rounding) and the early
// logistic lie within 2^ReciprocalStartLog = 2^3 units of the reciprocals.
static_assert(AheadBound + DoubleRounding < 0x1p3 && AheadLogisticsBound < 0x1p3 && ReciprocalStartLog == -53 + 3);
// Where a 64-bit pair lies within 2^-NearPowerBits of a power of two, the
// side it lies on decides the binade, and so the grid: flagged.
inline constexpr int NearPowerBits = 40;
}  // namespace budget

// 2^(j/64) and 2^(j/4096), j = 0 .. 63, as high + low doubles (within
// 2^-105 of the real values); and 2^(k/16), k = 0 .. 15, rounded, for
// QuickPow2: two 512-bit registers' worth.
struct Pow2Pairs {
  alignas(64) double sixteenths[16];
  double coarseHigh[64], coarseLow[64], fineHigh[64], fineLow[64];
};

struct Constants {
  D4 log2eHigh, log2eLow;  // the extended log2(e) as a 53-bit and an 11-bit part
  D4 ln2High, ln2Low;      // ln 2 as high + low
  D4 c2, c3, c4, c5, c6, c7;  // ln(2)^k / k!
  D4 scale4096, negativeInverse4096, sixteenthsShift, two52, one;
  I4 magnitude, exponentField, fraction, notStored;
  I4 plainLow, plainRange, sign;
  I4 nearPower, nearPowerWidth, roundOffset, tieOffset, tightWindow, looseWindow;
  I4 exponentBias, sixteenth;
};

extern const Pow2Pairs pow2Pairs;
extern const Constants constants;

// A value exactly high + low, |low| a small fraction of high's unit.
struct Pair {
  D4 high, low;
};

// y = |x| log2(e) rounded to 64 bits, as a + k: a = |x| log2eHigh rounded,
// k on a's 64-bit grid. |x| times the 11-bit part is exact for a stored x.
struct Argument {
  D4 a, k;
};

inline namespace XOR_VECTOR_FORM {

// low rounded to the 64-bit grid of high's binade (high > 0, |low| below
// 2^-12 of high), so that high + result is high + low rounded to 64 bits,
// a tie to even (high is even on that grid). Flags the lanes where low lies
// within window of a midpoint, but for one exactly on it where low is
// exact (inexact clear), and where high lies within 2^-40 of a power of two
// on the side low points to.
XOR_VECTOR_INLINE D4 RoundedLow(D4 high, D4 low, I4 window, I4 inexact, I4& rare) {
  const Constants& k = constants;
  const I4 h = Bits(high);
  const I4 toPower = (h + k.nearPower) & k.fraction;  // below 2^12: near the top; below 2^13: near the bottom
  const I4 lowNegative = Bits(low) < 0;
  rare |= (toPower < k.nearPowerWidth) & (lowNegative ^ (toPower < k.nearPower));
  const I4 c = (h & k.exponentField) - k.roundOffset;  // 1.5 * 2^(e - 11)
  const D4 rounded = (low + FromBits(c)) - FromBits(c);
  const I4 d = Bits(low - rounded) & k.magnitude;
  rare |= (d > c - window) & ((d != c - k.tieOffset) | inexact);
  return rounded;
}

// The rounding error of a + b, exact (TwoSum).
XOR_VECTOR_INLINE D4 SumError(D4 a, D4 b, D4 sum) {
  const D4 bPart = sum - a;
  return (a - (sum - bPart)) + (b - bPart);
}

// high + low rounded to 64 bits, as a pair: the double nearest and the rest.
XOR_VECTOR_INLINE Pair Rounded(D4 high, D4 low, I4 window, I4 inexact, I4& rare) {
  const D4 r = RoundedLow(high, low, window, inexact, rare);
  const D4 h = high + r;
  return {h, (high - h) + r};
}

XOR_VECTOR_INLINE Argument ArgumentOf(D4 ax, I4& rare) {
  const Constants& c = constants;
  const D4 a = ax * c.log2eHigh;
  const D4 b = Fma(ax, c.log2eHigh, -a), low = ax * c.log2eLow;
  const D4 rest = b + low;
  return {a, RoundedLow(a, rest, c.tightWindow, Bits(SumError(b, low, rest)) != 0, rare)};
}

// 2^y rounded to 64 bits. y = n + J/4096 + r with 0 <= J < 4096 from a and
// r = (a - J/4096) + k (exact as rh + rl), |r| < 2^-12; 2^(J/4096) from the
// tables as T = th + tl, and 2^r = 1 + p with p = c1 r + ... + c5 r^5, within
// 2^-76 (the tail in plain doubles on rh). R = T (1 + p) lies in (1, 2)
// within 2^-75 (Pow2PairLog) of 2^(y - n): the loose window, 2^-74,
// decides all but about one in 1000. ahead gets R 2^n as one double before
// that rounding, within AheadBound of the rounded value. Pow2Pair gives R
// as a pair before that rounding, and scale = 2^n.
XOR_VECTOR_INLINE Pair Pow2Pair(Argument y, D4& scale) {
  const Constants& c = constants;
  const Pow2Pairs& t = pow2Pairs;
  const D4 whole = Floor(y.a * c.scale4096);
  const D4 r0 = Fma(whole, c.negativeInverse4096, y.a);
  const D4 rh = r0 + y.k;
  const D4 rl = y.k - (rh - r0);
  const I4 j = Bits(whole + c.two52) - Bits(c.two52);
  const I4 coarse = ShiftRight(j, 6) & 63, fine = j & 63;
  scale = FromBits((ShiftRight(j, 12) + c.exponentBias) << 52);  // 2^n

  const D4 ch = Gather(t.coarseHigh, coarse), cl = Gather(t.coarseLow, coarse);
  const D4 fh = Gather(t.fineHigh, fine), fl = Gather(t.fineLow, fine);
  const D4 th = ch * fh;
  const D4 tl = Fma(ch, fh, -th) + Fma(ch, fl, cl * fh);

  const D4 linear = c.ln2High * rh;
  const D4 linearLow = Fma(c.ln2High, rh, -linear);
  const D4 r2 = rh * rh;
  const D4 tail = r2 * Fma(r2, Fma(rh, c.c5, c.c4), Fma(rh, c.c3, c.c2));
  const D4 rest = linearLow + (Fma(c.ln2High, rl, c.ln2Low * rh) + tail);
  const D4 ph = linear + rest;
  const D4 pl = rest - (ph - linear);

  const D4 q = th * ph;
  const D4 small = Fma(th, pl, Fma(tl, ph, Fma(th, ph, -q)));
  const D4 rHigh = th + q;
  return {rHigh, (q - (rHigh - th)) + (tl + small)};
}
XOR_VECTOR_INLINE Pair Pow2(Argument y, I4& rare, D4& ahead) {
  D4 scale;
  const Pair p = Pow2Pair(y, scale);
  ahead = (p.high + p.low) * scale;
  const Pair r = Rounded(p.high, p.low, constants.looseWindow, All<-1>, rare);  // 2^f is never a midpoint
  return {r.high * scale, r.low * scale};
}

// 1 / v rounded to 64 bits, from q within 2^-50 of it, formed ahead, and
// the residual 1 - v q: q (1 + residual) is within 2^-98 of the real value,
// which is never a midpoint.
XOR_VECTOR_INLINE Pair ReciprocalPair(Pair v, D4 q) {
  const D4 e = Fma(-v.low, q, Fma(-v.high, q, constants.one));
  return {q, q * e};
}
XOR_VECTOR_INLINE Pair Reciprocal(Pair v, D4 q, I4& rare) {
  const Pair r = ReciprocalPair(v, q);
  return Rounded(r.high, r.low, constants.tightWindow, All<-1>, rare);
}

// v + 1 rounded to 64 bits: the larger plus the smaller, its error exact.
XOR_VECTOR_INLINE Pair PlusOne(Pair v, I4& rare) {
  const Constants& c = constants;
  const D4 big = Max(v.high, c.one), small = Min(v.high, c.one);
  const D4 s = big + small;
  const D4 error = small - (s - big), low = error + v.low;
  return Rounded(s, low, c.tightWindow, Bits(SumError(error, v.low, low)) != 0, rare);
}

// The lanes outside the plain range: magnitudes from 2^-60 up to 2^9, the
// significand's last 13 bits clear.
XOR_VECTOR_INLINE Mask Unplain(D4 x) {
  const Constants& c = constants;
  const I4 b = Bits(x);
  return GreaterUnsignedFlipped((b & c.magnitude) - c.plainLow, c.plainRange, c.sign) | AnyBits(b, c.notStored);
}

// 2^(k/16) for k, the low four bits of each lane of j: one permute across
// two registers for AVX-512, a gather for AVX2.
XOR_VECTOR_INLINE D4 Sixteenth(I4 j) { return Lookup16(pow2Pairs.sixteenths, j, constants.sixteenth); }

// 2^y for y = |x| log2(e) as one double, quickly, without deciding the
// extended form's roundings. y = j/16 + r + low: j = RN(16 |x| log2eHigh)
// from the exact product, r that product less j/16 rounded once (|r| <=
// 2^-5, within 2^-59), low = |x| log2eLow exactly (below 2^-43). 2^(k/16)
// (k = j mod 16) from the table (rounded, 2^-53) times 2^low = 1 + low ln 2
// (rounded once more) as t, then t (1 + p(r)), p = c1 r + ... + c7 r^7
// within 2^-59.5 of 2^r - 1, one rounding in the last step: low stays off
// the chain of r. Within QuickPow2Bound (3.2 units of 2^-53) of the 64-bit
// value the extended form rounds 2^y to, for |x| below 2^9 (its rounding of
// y is part of that bound).
//   domain:   a stored x of the plain range (Unplain clear), |x| below
//             2^QuickRangeLog.
//   bound:    budget::QuickPow2Bound (3.2 units).
//   fallback: none here: the caller flags the rest (Unplain), and the
//             forms built on it narrow with the slacks that cover it.
// QuickPow2 and, beside it, 2^y + 1 from the same last step (t + 1 in
// place of t): the + 1 need not wait for 2^y.
struct Quick {
  D4 pow2, plusOne;
};
XOR_VECTOR_INLINE Quick QuickPow2Pair(D4 x) {
  const Constants& c = constants;
  const D4 ax = FromBits(Bits(x) & c.magnitude);
  // 1.5 * 2^48 + j/16 (a unit of 1/16 in that binade): j in the low bits.
  const D4 shifted = Fma(ax, c.log2eHigh, c.sixteenthsShift);
  const D4 r = Fma(ax, c.log2eHigh, c.sixteenthsShift - shifted);
  const I4 j = Bits(shifted);
  // 2^(k/16) times 2^(j / 16) by way of the exponent field: j << 48 puts
  // j / 16 there (the shift's bits move out). Unsigned: for the lanes
  // outside the range (flagged by Unplain) the sum may wrap.
  const U4 scale = (__builtin_bit_cast(U4, j) << 48) & __builtin_bit_cast(U4, c.exponentField);
  const D4 entry = __builtin_bit_cast(D4, __builtin_bit_cast(U4, Sixteenth(j)) + scale);
  const D4 t = Fma(entry, ax * c.log2eLow * c.ln2High, entry);
  const D4 r2 = r * r;
  const D4 inner = Fma(r2 * r2, Fma(r2, c.c7, Fma(r, c.c6, c.c5)), Fma(r2, Fma(r, c.c4, c.c3), Fma(r, c.c2, c.ln2High)));
  const D4 tr = t * r;
  return {Fma(tr, inner, t), Fma(tr, inner, t + c.one)};
}
XOR_VECTOR_INLINE D4 QuickPow2(D4 x) { return QuickPow2Pair(x).pow2; }

// The logistic of each lane's x from an early 2^y as one double, within
// EarlyLogisticsBound of that 2^y's bound (3.0 units from Pow2's ahead, 5.2
// from QuickPow2) of the extended value: exp(-x) is 1 / 2^y for a positive
// sum, else 2^y, so the logistic is 2^y / (2^y + 1) or 1 / (2^y + 1).
//   domain:   QuickPow2's, or Pow2's ahead.
//   bound:    budget::EarlyLogisticsBound of the 2^y's bound:
//             QuickLogisticsBound, AheadLogisticsBound.
//   fallback: the outputs narrow with OutputSlack (EarlyOutputs), which
//             flags what the bound does not decide; the logistics are then
//             formed exactly (Logistics) or the extended way.
XOR_VECTOR_INLINE D4 EarlyLogistics(D4 x, D4 pow2, D4 plusOne) {
  return Select(Greater(Bits(x), I4{}), constants.one, pow2) / plusOne;
}
XOR_VECTOR_INLINE D4 EarlyLogistics(D4 x, D4 pow2) { return EarlyLogistics(x, pow2, pow2 + constants.one); }
// From QuickPow2Pair, within QuickLogisticsBound.
XOR_VECTOR_INLINE D4 EarlyLogistics(D4 x, Quick q) { return EarlyLogistics(x, q.pow2, q.plusOne); }

// The logistic of each lane's x as the extended value's high and low
// doubles; rare gets the lanes to form the extended way. early gets
// EarlyLogistics on the way.
XOR_VECTOR_INLINE Pair Logistics(D4 x, Mask& flags, D4& early) {
  const Constants& c = constants;
  flags |= Unplain(x);
  I4 rare{};
  D4 ahead;
  const Pair p = Pow2(ArgumentOf(FromBits(Bits(x) & c.magnitude), rare), rare, ahead);
  // The divisions start from 2^y before its rounding.
  const D4 inverse = c.one / ahead;
  const I4 positive = Bits(x) > 0;
  early = EarlyLogistics(x, ahead);
  I4 reciprocalRare{};
  const Pair q = Reciprocal(p, inverse, reciprocalRare);
  rare |= reciprocalRare & positive;
  const Pair e{Select(positive, p.high, q.high), Select(positive, p.low, q.low)};
  const Pair g = Reciprocal(PlusOne(e, rare), early, rare);
  flags |= MaskOf(rare);
  return g;
}

}  // namespace XOR_VECTOR_FORM

}  // namespace vector_logistic

}  // namespace xt
