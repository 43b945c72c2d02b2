// The hidden logistic's quick forms in plain doubles, for the extended pass
// on any processor: 2^y for y = |sum| log2(e) of a stored sum, the logistic
// and its slope g (1 - g) from it, each a double within a derived bound of
// the value the extended form gives, and the narrowing that decides a
// stored value from such a double wherever its slack covers the bound.
// Only additions, multiplications and divisions, each rounded once (no
// fused operations; contraction is off), so every processor gives the same
// bits. The budget is derived term by term in docs/error-budget.md.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "numeric/budget.h"
#include "numeric/exp-table.h"
#include "numeric/numeric.h"

namespace xt {

namespace quick_logistic {

#define XOR_QUICK_INLINE [[gnu::always_inline]] inline

// The error budget, on the shared units (numeric/budget.h); each slack is
// tied to its bound by static_assert.
namespace budget {
using namespace ::xt::budget_units;

// Pow2 against the 64-bit 2^y of the extended form, for |sum| below
// 2^QuickRangeLog (so y below 2^10). y = n + j/64 + r, j the nearest, |r| at
// most 2^-7 (+ 2^-41); 2^(j/64) rounded from the table, 2^r = 1 + p(r).
//   the table entry (j mod 64 from 1: below 2^(-1/64)) and the last
//   addition (below 2^(-1/128) of a value at least 2^(1/128)), together at
//   most 1.98383; for j mod 64 = 0 the entry is exact and the last step 1;
//   the product T p rounded: 2^-60 of a value at least 2^(-1/128): 2^-7;
//   p = ln2 r + tail: ln 2's double (2^-54, times |r|), ln2 r's rounding
//   and the sum's, each 2^-61: 2^-8 each (times 1 / (1 + p), 1.006);
//   the tail (degree 2 to 6: its roundings, 2^-67, and the series cut,
//   2^-65): below 2^-10 together;
//   r (formed as 64 r, the same roundings scaled): up to three roundings
//   of 2^-60 (a - j is exact but where a lies just below 1/2 and j is 1)
//   and c's of 2^-69, times ln 2;
//   the extended form's rounding of y (half of 2^-54, times ln 2) and of 2^y.
inline constexpr double TableAndLast = 0.98923 + 0.99460;  // 2^(-1/64), 2^(-1/128), rounded up
inline constexpr double ProductRounding = 0x1p-7 * 1.006;
inline constexpr double SeriesRoundings = 3 * 0x1p-8 * 1.006 + 0x1p-10;
inline constexpr double RestError = 0.6932 * (3 * 0x1p-7 + 0x1p-16);
inline constexpr double ArgumentRounding = 0.6932 * 0x1p-55 * 0x1p53;
inline constexpr double Pow2Bound =
    TableAndLast + ProductRounding + SeriesRoundings + RestError + ArgumentRounding + ExtendedRounding;

// The logistic P / (P + 1) or 1 / (P + 1) from a P within Pow2Bound: P's
// error passes at most once (the logistic moves relatively no more than
// P), the sum's and the quotient's roundings, and the extended form's own
// three (exp(-sum) = 1 / P for a positive sum, the + 1, the reciprocal).
inline constexpr double LogisticBound = Pow2Bound + 2 * DoubleRounding + 3 * ExtendedRounding;
inline constexpr int OutputSlack = 8;

// The slope P / (P + 1)^2 for a sum from EarlyLow to EarlyHigh: P's error
// at most once ((1 - P) / (1 + P) at most 1), the + 1's rounding twice
// through the square, the square's and the quotient's. Against the
// extended form's error terms (HiddenExtendedCost, OutputExtendedCost),
// s * slope rounded; for the output t - o rounded in double too.
inline constexpr double SlopeBound = Pow2Bound + 4 * DoubleRounding;
inline constexpr double HiddenTermBound = SlopeBound + HiddenExtendedCost + DoubleRounding;
inline constexpr double OutputTermBound = SlopeBound + OutputExtendedCost + 2 * DoubleRounding;
inline constexpr int ErrorTermSlack = 16;

// Pow2's range holds over the early window.
static_assert(-EarlyLow < (1 << QuickRangeLog) && EarlyHigh < (1 << QuickRangeLog));
static_assert(SlackCovers(OutputSlack, LogisticBound));
static_assert(SlackCovers(ErrorTermSlack, HiddenTermBound) && SlackCovers(ErrorTermSlack, OutputTermBound));
}  // namespace budget

namespace detail {
using u128 = unsigned __int128;
inline constexpr std::uint64_t Sign = std::uint64_t{1} << 63;

// The nearest double to v / 2^scale for a v with bit 127 set (ties to even).
constexpr double NearestOf(u128 v, int scale) {
  auto top = static_cast<std::uint64_t>(v >> 75);  // 53 bits
  const u128 rest = v & ((u128{1} << 75) - 1), half = u128{1} << 74;
  if (rest > half || (rest == half && (top & 1))) ++top;  // 2^(j/64) < 2 - 2^-52: no carry out
  double d = static_cast<double>(top);
  for (int i = 75; i < scale; ++i) d /= 2;
  return d;
}

struct Tables {
  double pow2[64];  // 2^(j/64) rounded
};
constexpr Tables MakeTables() {
  Tables t{};
  for (int j = 0; j < 64; ++j) t.pow2[j] = NearestOf(exp_table::Pow2Coarse[j], 127);
  return t;
}
alignas(64) inline constexpr Tables tables = MakeTables();

// The extended log2(e) (the 64 bits the extended form multiplies by) cut
// into 13 + 13 + 38 bits: a stored value, 40 significant bits, times
// either 13-bit piece is exact. Each piece, and the truncated double (for
// the table's index alone), times 64: y is formed in units of 1/64.
inline constexpr std::uint64_t Log2E = exp_table::Log2ESignificand;  // times 2^-63
inline constexpr double Log2E1 = static_cast<double>(Log2E >> 51) * 0x1p-6;
inline constexpr double Log2E2 = static_cast<double>((Log2E >> 38) & 0x1FFF) * 0x1p-19;
inline constexpr double Log2E3 = static_cast<double>(Log2E & ((std::uint64_t{1} << 38) - 1)) * 0x1p-57;
inline constexpr double Log2ENear = static_cast<double>(Log2E >> 11) * 0x1p-46;  // truncated: within 2^-52

// ln 2 from the extended constant rounded to 53 bits, and ln(2)^k / k!
// from it in doubles: their relative errors reach the series' tail only.
// Each divided by 64^k, for the rest in units of 1/64 (exact scalings: the
// roundings are those of the series in r).
constexpr double Ln2Of(std::uint64_t significand) {
  std::uint64_t top = significand >> 11;
  const std::uint64_t rest = significand & 0x7FF;
  if (rest > 0x400 || (rest == 0x400 && (top & 1))) ++top;
  return static_cast<double>(top) * 0x1p-53;
}
inline constexpr double C1 = Ln2Of(exp_table::Ln2Significand);
inline constexpr double C2 = C1 * C1 / 2, C3 = C2 * C1 / 3, C4 = C3 * C1 / 4, C5 = C4 * C1 / 5, C6 = C5 * C1 / 6;
inline constexpr double D1 = C1 * 0x1p-6, D2 = C2 * 0x1p-12, D3 = C3 * 0x1p-18, D4 = C4 * 0x1p-24, D5 = C5 * 0x1p-30,
                        D6 = C6 * 0x1p-36;

// Adding and taking away 1.5 * 2^52 rounds a value below 2^51 to an integer,
// which the sum's low bits hold.
inline constexpr double RoundingShift = 0x1.8p52;
inline constexpr std::uint64_t LowMask = (std::uint64_t{1} << real48_detail::DroppedBits) - 1;
inline constexpr double Range = 1 << budget::QuickRangeLog;

// The forms below take one double or two at once (Pair, a GCC vector of
// two, with SSE2 and elsewhere what the compiler makes of it): the same
// operations in each lane, so the same bits. A flag is a bool for a double,
// all ones in a flagged lane of a Pair.
XOR_QUICK_INLINE std::uint64_t Bits(double d) { return std::bit_cast<std::uint64_t>(d); }
XOR_QUICK_INLINE double FromBits(std::uint64_t b) { return std::bit_cast<double>(b); }
XOR_QUICK_INLINE bool AsFlag(bool b) { return b; }
XOR_QUICK_INLINE bool Not(bool b) { return !b; }
XOR_QUICK_INLINE bool Or(bool a, bool b) { return static_cast<bool>(int{a} | int{b}); }
XOR_QUICK_INLINE bool And(bool a, bool b) { return static_cast<bool>(int{a} & int{b}); }
XOR_QUICK_INLINE bool TopBit(std::uint64_t v) { return (v >> 63) != 0; }
XOR_QUICK_INLINE double Select(bool m, double a, double b) { return m ? a : b; }
XOR_QUICK_INLINE double Lookup(std::uint64_t j) { return tables.pow2[j & 63]; }

// The high 32-bit word of a magnitude given as bits, with low and high that
// of powers of two (their low words 0): whether the magnitude lies outside
// [low, high) (NaN too), as an unsigned difference of high words; and
// whether it is 2^high or more, or has any of the dropped bits set.
template <std::uint32_t Low, std::uint32_t High>
XOR_QUICK_INLINE bool HighOutside(std::uint64_t magnitude) {
  return static_cast<std::uint32_t>(magnitude >> 32) - Low >= High - Low;
}
template <std::uint32_t High>
XOR_QUICK_INLINE bool AtOrAboveOrDropped(std::uint64_t magnitude) {
  return (magnitude >> 32) >= High || (magnitude & LowMask) != 0;
}
}  // namespace detail

using Pair = double __attribute__((vector_size(16)));
using PairFlags = std::uint64_t __attribute__((vector_size(16)));

namespace detail {
// A comparison's lanes, whatever integer vector the compiler gives them.
template <class M>
concept PairMask = sizeof(M) == sizeof(PairFlags) && !std::is_same_v<M, Pair>;
XOR_QUICK_INLINE PairFlags Bits(Pair d) { return reinterpret_cast<PairFlags>(d); }
XOR_QUICK_INLINE Pair FromBits(PairFlags b) { return reinterpret_cast<Pair>(b); }
template <PairMask M>
XOR_QUICK_INLINE PairFlags AsFlag(M m) {
  return reinterpret_cast<PairFlags>(m);
}
XOR_QUICK_INLINE PairFlags Not(PairFlags m) { return ~m; }
XOR_QUICK_INLINE PairFlags Or(PairFlags a, PairFlags b) { return a | b; }
XOR_QUICK_INLINE PairFlags And(PairFlags a, PairFlags b) { return a & b; }
XOR_QUICK_INLINE PairFlags TopBit(PairFlags v) { return 0 - (v >> 63); }
template <PairMask M>
XOR_QUICK_INLINE Pair Select(M m, Pair a, Pair b) {
  return FromBits((Bits(a) & AsFlag(m)) | (Bits(b) & ~AsFlag(m)));
}
XOR_QUICK_INLINE Pair Lookup(PairFlags j) { return Pair{tables.pow2[j[0] & 63], tables.pow2[j[1] & 63]}; }

template <class T>
using FlagOf = decltype(AsFlag(T{} < 0.0));

// The same on the 32-bit halves of each lane, as SSE2 compares them (the
// unsigned comparison by its sign-flipped signed form), each lane's result
// spread to both halves.
using Halves = std::int32_t __attribute__((vector_size(16)));
using UHalves = std::uint32_t __attribute__((vector_size(16)));
inline constexpr int LowHalf = real48_detail::BigEndian ? 1 : 0;
XOR_QUICK_INLINE Halves HalvesOf(std::int32_t low, std::int32_t high) {
  Halves h;
  h[LowHalf] = h[2 + LowHalf] = low;
  h[1 - LowHalf] = h[3 - LowHalf] = high;
  return h;
}
XOR_QUICK_INLINE PairFlags HighHalfSpread(Halves h) {
  constexpr int o = 1 - LowHalf;
  return reinterpret_cast<PairFlags>(__builtin_shufflevector(h, h, o, o, 2 + o, 2 + o));
}
template <std::uint32_t Low, std::uint32_t High>
XOR_QUICK_INLINE PairFlags HighOutside(PairFlags magnitude) {
  constexpr auto flip = std::uint32_t{1} << 31;
  constexpr auto moved = static_cast<std::int32_t>(flip - Low), last = static_cast<std::int32_t>((High - Low - 1) ^ flip);
  // Added as unsigned words, which wrap; compared as signed ones.
  const auto sum = reinterpret_cast<UHalves>(magnitude) + reinterpret_cast<UHalves>(HalvesOf(0, moved));
  return HighHalfSpread(reinterpret_cast<Halves>(sum) > HalvesOf(0, last));
}
template <std::uint32_t High>
XOR_QUICK_INLINE PairFlags AtOrAboveOrDropped(PairFlags magnitude) {
  const Halves h = (reinterpret_cast<Halves>(magnitude) & HalvesOf(static_cast<std::int32_t>(LowMask), 0x7FFFFFFF)) >
                   HalvesOf(0, static_cast<std::int32_t>(High) - 1);
  return reinterpret_cast<PairFlags>(h | __builtin_shufflevector(h, h, 1, 0, 3, 2));
}
// The high word of a positive double that is a power of two.
constexpr std::uint32_t HighWord(double powerOfTwo) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(powerOfTwo) >> 32); }
}  // namespace detail

// 2^y for y = |sum| log2(e).
//   domain:   a stored sum (a double holding a stored value), |sum| below
//             2^QuickRangeLog.
//   bound:    budget::Pow2Bound (2.19 units) of the 64-bit 2^y the
//             extended form gives.
//   fallback: outside gets set for every other sum (more bits than a
//             stored value, |sum| of 2^9 or more, infinite or NaN), whose
//             result is meaningless but harmless: the caller takes the
//             extended form.
template <class T>
XOR_QUICK_INLINE T Pow2(T sum, detail::FlagOf<T>& outside) {
  using namespace detail;
  const auto magnitude = Bits(sum) & ~Sign;
  const T ax = FromBits(magnitude);
  // |sum| of Range or more (NaN too), or dropped bits set.
  outside |= AtOrAboveOrDropped<HighWord(Range)>(magnitude);
  // 64 y = a + b + c: a and b exact, c rounded far below the result's unit.
  const T a = ax * Log2E1, b = ax * Log2E2, c = ax * Log2E3;
  // j = the integer nearest 64 y (but within 2^-35 of a half), from a
  // product of its own off the chain; R = 64 y - j, 64 r.
  const T shifted = ax * Log2ENear + RoundingShift;
  const auto j = Bits(shifted) - Bits(RoundingShift);
  const T rest = ((a - (shifted - RoundingShift)) + b) + c;
  // 2^r - 1 = ln2 r + r^2 (c2 + c3 r) + r^4 (c4 + c5 r + c6 r^2), in R.
  const T r2 = rest * rest, r4 = r2 * r2;
  const T tail = r2 * (D2 + D3 * rest) + r4 * ((D4 + D5 * rest) + D6 * r2);
  const T p = D1 * rest + tail;
  const T table = Lookup(j);
  const T v = table + table * p;
  // Times 2^(j / 64) by way of the exponent field.
  return FromBits(Bits(v) + ((j >> 6) << 52));
}

// The logistic 1 / (exp(-sum) + 1) from the sum's Pow2: P / (P + 1) for a
// positive sum (exp(-sum) = 1 / P), 1 / (P + 1) otherwise.
//   domain:   Pow2's (a sum it did not flag).
//   bound:    budget::LogisticBound (4.19 units) of the extended value.
//   fallback: NarrowNear<budget::OutputSlack> flags what the bound does not
//             decide (SlackCovers(OutputSlack, LogisticBound)).
template <class T>
XOR_QUICK_INLINE T Logistic(T sum, T pow2) {
  return detail::Select(sum > 0.0, pow2, T{} + 1.0) / (pow2 + 1.0);
}

// The slope g (1 - g) = P / (P + 1)^2 from the sum's Pow2, for either sign
// of the sum.
//   domain:   the early window, EarlyLow .. EarlyHigh (numeric/budget.h).
//   bound:    budget::SlopeBound of P64 / (P64 + 1)^2, P64 the 64-bit 2^y.
//   fallback: outside gets set for a sum beyond the window (NaN too), where
//             the extended form's g (1 - g) is not within the bounds below.
template <class T>
XOR_QUICK_INLINE T Slope(T sum, T pow2, detail::FlagOf<T>& outside) {
  using namespace detail;
  outside |= Or(Not(AsFlag(sum >= budget::EarlyLow)), Not(AsFlag(sum <= budget::EarlyHigh)));
  const T plusOne = pow2 + 1.0;
  return pow2 / (plusOne * plusOne);
}

// An error term s * slope.
//   domain:   Slope's; for a hidden neuron s is its weighted sum of the
//             error terms above (a stored value), for the output s = t - o,
//             formed in double from the stored target and output.
//   bound:    budget::HiddenTermBound (8.17 units) of the extended
//             (g (1 - g)) s; budget::OutputTermBound (9.17 units) of the
//             extended ((t - o) / e1) (1 - 1 / e1) (both on the extended
//             form's costs, HiddenExtendedCost and OutputExtendedCost).
//   fallback: NarrowNear<budget::ErrorTermSlack> flags what the bounds do
//             not decide.
template <class T>
XOR_QUICK_INLINE T ErrorTerm(T s, T slope) {
  return s * slope;
}

// The stored value (as NarrowValue gives it, +0 for zero) of every extended
// value within a bound of near.
//   domain:   any double; the bound must satisfy SlackCovers(Slack, bound)
//             (each caller's static_assert).
//   fallback: flag gets set where near lies Slack ulps or fewer from a
//             40-bit midpoint, or, but for zero, outside 2^-127 .. 2^126,
//             where the extended value could narrow otherwise, runs out of
//             the range or is to be rounded near 2^-128.
template <int Slack, class T>
XOR_QUICK_INLINE T NarrowNear(T near, detail::FlagOf<T>& flag) {
  static_assert(Slack > 0 && Slack < (1 << (real48_detail::DroppedBits - 2)));
  using namespace detail;
  constexpr std::uint64_t half = std::uint64_t{1} << (real48_detail::DroppedBits - 1);
  const auto magnitude = Bits(near) & ~Sign;
  const T a = FromBits(magnitude);
  // The dropped bits within Slack of the midpoint: below 2 Slack + 1 once
  // moved, the difference's top bit set.
  constexpr auto shift = static_cast<std::uint64_t>(Slack) - half, width = static_cast<std::uint64_t>(2 * Slack + 1);
  flag |= TopBit(((magnitude + shift) & LowMask) - width);
  flag |= And(HighOutside<HighWord(0x1p-127), HighWord(0x1p126)>(magnitude), AsFlag(a != 0.0));
  const auto rounded = (Bits(near) + half) & ~LowMask;
  return Select(a != 0.0, FromBits(rounded), T{});
}

#undef XOR_QUICK_INLINE

}  // namespace quick_logistic

}  // namespace xt
