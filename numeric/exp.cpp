// The exponential: 2 raised to |x| * log2(e), the reciprocal for negative x.
// 2^y is computed in integer arithmetic and correctly rounded, so that every
// x86-64 machine gives the same bits (the x87's f2xm1 and the C library's
// exp2l are only faithful, and differ between makers).
#include <bit>
#include <cstring>

#include "numeric/batch.h"
#include "numeric/exp-internal.h"
#include "numeric/numeric.h"
#include "numeric/simd/arch.h"
#include "numeric/simd/sse2.h"

namespace xt {

namespace {

using u128 = unsigned __int128;
using namespace exp_table;

constexpr int ExponentBias = 16383;

[[gnu::always_inline]] constexpr std::uint64_t Hi(u128 v) { return static_cast<std::uint64_t>(v >> 64); }
[[gnu::always_inline]] constexpr std::uint64_t Lo(u128 v) { return static_cast<std::uint64_t>(v); }
[[gnu::always_inline]] constexpr u128 Mul(std::uint64_t a, std::uint64_t b) { return u128{a} * b; }
[[gnu::always_inline]] inline std::uint64_t MulHi(std::uint64_t a, std::uint64_t b) { return Hi(Mul(a, b)); }
// floor(a * b / 2^64), exact.
[[gnu::always_inline]] inline u128 MulHi(std::uint64_t a, u128 b) { return Mul(a, Hi(b)) + MulHi(a, Lo(b)); }
// a * b / 2^128, at most 3 below its floor (the low words' carries are dropped).
[[gnu::always_inline]] inline u128 MulHi(u128 a, u128 b) {
  return Mul(Hi(a), Hi(b)) + MulHi(Hi(a), Lo(b)) + MulHi(Lo(a), Hi(b));
}

// The positive extended value of these fields. For the x87 it is built in a
// vector register and stored once: the ten-byte load then reads from one
// store, not two.
[[gnu::always_inline]] inline Extended FromFields(std::uint64_t significand, std::uint64_t biasedExponent) {
#if defined(XOR_NATIVE_EXTENDED) && XOR_TARGET(SSE2)
  return sse2::FromWords<long double>(significand, biasedExponent & 0xFFFF);
#else
  return MakeExtended(static_cast<std::uint16_t>(biasedExponent), significand);
#endif
}

// y = n + fraction / 2^128, exact for every y from 2^-64 up to 2^14.
struct Split {
  std::uint64_t n;
  u128 fraction;
};

// Splits y = significand * 2^(e - 63), e < 14; y below 2^-64, where 2^y
// rounds to 1, gives false.
[[gnu::always_inline]] inline bool SplitSignificand(std::uint64_t significand, int e, Split& s) {
  if (e < -64) [[unlikely]] return false;
  // Word shifts and selections, without a branch: y near 1 is common.
  const bool whole = e >= 0;  // y >= 1
  const bool high = e >= -1;  // the fraction's top bit is y's
  const auto up = static_cast<unsigned>(e + 1) & 63, down = static_cast<unsigned>(-1 - e) & 63;
  s.n = whole ? significand >> (63 - static_cast<unsigned>(e)) : 0;
  s.fraction = high ? u128{significand << up} << 64
                    : (u128{significand >> down} << 64) | (significand << (64 - down));
  return true;
}

[[gnu::always_inline]] inline bool SplitArgument(Extended y, Split& s) {
  // -0 and denormals also land below 2^-64.
  return SplitSignificand(Significand(y), BiasedExponent(y) - ExponentBias, s);
}

// ---------------------------------------------------------------------------
// Fast path. 2^f = 2^(j1/64) * 2^(j2/4096) * 2^(u/4096), where j1, j2 are the
// top 6 + 6 bits of f and u in [0, 1) the rest, and 2^(u/4096) = 1 + p(u)
// with p(u) = sum a_k u^k, a_k = ln(2)^k / k! / 2^(12 k), taken to k = 6.
//
// p = a1 u + a2 u^2 + a3 u^3 + u^4 q4, q4 = a4 + a5 u + a6 u^2, the pieces
// formed side by side (u^2, u^3, u^4 from u) so that the chain stays short.
//
// Error bound, against the computed R = 2^f * 2^127 (all in real numbers):
//   series cut after a_6: below a_7 (1 + 2^-12) < 2^-100.0;
//   u^3 as a 64-bit word is under by less than 2 units of 2^-64, times
//   a3 < 2^-40.1: < 2^-103.1; a3's rounding, 2^-105;
//   u^4 (under by < 3 units of 2^-64) times q4 < 2^-54.6, and q4's three
//   rounded constants and two truncations at scale 2^-118: < 2^-115;
//   the correction for bits of u beyond 64 (only y < 2^-13): its omitted
//   terms < 3 a3 u^2 2^-64 < 2^-104.5;
//   the other truncations and constants, a few units of 2^-140.
//   So |p error| < 1.2 * 2^-100. The tables' product T (scale 2^-127) is off
//   by under 8 units; T < 2 turns the p error into < 2.4 * 2^-100 = 2^28.3
//   units of 2^-127; the final product and shift lose under 2 more units.
// So |R - 2^f 2^127| < 2^29 = FastBound (2^28.2 is the largest seen against
// MPFR). Where the 64 bits below the significand lie within FastBound of the
// midpoint 2^63 the rounding is left to the wide path: about 2^30 of the
// 2^64 patterns, one input in 2^34.
constexpr std::uint64_t FastBound = exp_internal::Pow2FastBound;
constexpr std::uint64_t Midpoint = std::uint64_t{1} << 63;

// 2^(j1/64) 2^(j2/4096) at scale 2^-127, off by under 8 units, for the top
// 12 bits of f.
[[gnu::always_inline]] inline u128 TablePower(u128 f) {
  const auto j1 = static_cast<unsigned>(f >> 122);
  const auto j2 = static_cast<unsigned>(f >> 116) & 63;
  return MulHi(Pow2Coarse[j1], Pow2Fine[j2]) << 1;
}

// 2^f at scale 2^-127 for f = fraction / 2^128, within FastBound.
[[gnu::always_inline]] inline u128 FastPow2Fraction(u128 f) {
  const auto u = static_cast<std::uint64_t>(f >> 52);  // u * 2^64
  const std::uint64_t uLow = Lo(f) << 12;               // further bits of u, * 2^128

  const u128 u2 = Mul(u, u);                     // u^2, scale 2^-128
  const std::uint64_t u3 = MulHi(Hi(u2), u);     // u^3, scale 2^-64
  const std::uint64_t u4 = MulHi(Hi(u2), Hi(u2));  // u^4, scale 2^-64
  const std::uint64_t q4 = Pow2Coef4 + MulHi(u, Pow2Coef5) + MulHi(Hi(u2), Pow2Coef6);  // scale 2^-118
  // p(u) at scale 2^-140.
  u128 p = MulHi(u, Pow2Coef1) + MulHi(u2, Pow2Coef2) + (Mul(u3, Pow2Coef3) >> 28) +
           (Mul(u4, q4) >> 42);
  if (uLow != 0) [[unlikely]] {
    // Only y < 2^-13 has bits of u beyond the word: add them times
    // p'(u) = a1 + 2 a2 u, at scale 2^-76.
    const std::uint64_t slope = Hi(Pow2Coef1) + 2 * MulHi(u, Hi(Pow2Coef2));
    p += MulHi(uLow, slope);
  }
  const u128 t = TablePower(f);
  return t + (MulHi(t, p) >> 12);
}

// ---------------------------------------------------------------------------
// Quick path, tried first: the same scheme in single words, good to about
// 2^-73, for y whose fraction has no bits beyond u's word (y >= 2^-13).
//
// p = a1 u + [u^2 (a2 + a3 u) + u^4 (a4 + a5 u)], the bracket at scale 2^-90
// (it stays below 2^64), p at scale 2^-76 (below 2^63.5). Each word product
// truncates by under 1 unit; each constant is off by at most half a unit.
// Error bound, in units of the scale each is kept at:
//   the bracket: a2 + a3 u and a4 + a5 u each within 2 units; u^2 (under by
//   less than 1 unit of 2^-64) times a2 + a3 u < 2^64 adds under 1; the two
//   products and their truncations under 2 + 1 + 1 and 2 + 1; the series cut
//   after a_5, a_6 2^90 < 41 units: under 48 units of 2^-90 in all;
//   p: a1 u within 1.5, the bracket's shift and error 1 + 48 / 2^14: under
//   2.51 units of 2^-76.
// R = T + Hi(T) p, at scale 2^-127: T's error (under 8 units) barely grows;
// T's low word dropped, under 2^64 p < 2^51.47; T < 2^128 times p's error,
// under 2.51 * 2^52 = 2^53.33; the final truncation 1. So |R - 2^f 2^127|
// < 2^53.7 < QuickBound; where the word below the significand lies within it
// of the midpoint (one input in 2^9) the fast path decides.
constexpr std::uint64_t QuickBound = exp_internal::Pow2QuickBound;

[[gnu::always_inline]] inline u128 QuickPow2Fraction(u128 f) {
  const auto u = static_cast<std::uint64_t>(f >> 52);  // u * 2^64
  const std::uint64_t u2 = MulHi(u, u);    // u^2, scale 2^-64
  const std::uint64_t u4 = MulHi(u2, u2);  // u^4, scale 2^-64
  const std::uint64_t q2 = Pow2Quick2 + MulHi(u, Pow2Quick3);  // a2 + a3 u, scale 2^-90
  const std::uint64_t q4 = Pow2Quick4 + MulHi(u, Pow2Quick5);  // a4 + a5 u, scale 2^-90
  const std::uint64_t bracket = MulHi(u2, q2) + MulHi(u4, q4);
  const std::uint64_t p = MulHi(u, Pow2Quick1) + (bracket >> 14);
  const u128 t = TablePower(f);
  return t + (Mul(Hi(t), p) >> 12);
}

// Whether the quick path applies: no bits of u beyond its word.
[[gnu::always_inline]] inline bool QuickApplies(u128 f) { return (Lo(f) << 12) == 0; }

// 2^f rounded to a 64-bit significand; false, leaving `significand` alone,
// where the rounding is too close to call.
[[gnu::always_inline]] inline bool FastPow2Significand(const Split& s, std::uint64_t& significand) {
  if (QuickApplies(s.fraction)) [[likely]] {
    const u128 r = QuickPow2Fraction(s.fraction);
    const std::uint64_t below = Lo(r);
    if (below - (Midpoint - QuickBound) >= 2 * QuickBound) [[likely]] {
      significand = Hi(r) + (below >> 63);
      return true;
    }
  }
  const u128 r = FastPow2Fraction(s.fraction);
  const std::uint64_t below = Lo(r);
  if (below - (Midpoint - FastBound) < 2 * FastBound) [[unlikely]] return false;
  // 2^f < 2 - 2^-62 for every f, so rounding up never carries out.
  significand = Hi(r) + (below >> 63);
  return true;
}

// ---------------------------------------------------------------------------
// Wide path: 2^f = exp(f ln 2) = exp(f ln 2 / 2^16)^(2^16), by the series to
// the 18th term in 320-bit fixed point (one integer bit) and 16 squarings.
// Every operation truncates by under one unit of 2^-319: the series ends
// within 40 units, and each squaring of v < 2 at most doubles the error
// plus one unit, with the doublings' product below 2^17. The result is so
// within 2^24 units, 2^-295: the rounding is decided unless 2^f lies that
// close to a midpoint. No y in range is expected to come within 2^-150 of
// one (about 2^70 inputs, each landing at random among 2^64 patterns per
// unit, gives a nearest approach near 2^-(64 + 64 + 70)); exact midpoints are
// impossible, 2^f being irrational for 0 < f < 1.
constexpr int WideWords = 5;
using WideFixed = std::uint64_t[WideWords];  // least significant word first

// a := a * b / 2^319, truncated; a * b must be below 2^320 * 2^319.
void WideMul(WideFixed& a, const WideFixed& b) {
  std::uint64_t product[2 * WideWords] = {};
  for (int i = 0; i < WideWords; ++i) {
    std::uint64_t carry = 0;
    for (int k = 0; k < WideWords; ++k) {
      const u128 t = Mul(a[i], b[k]) + product[i + k] + carry;
      product[i + k] = Lo(t);
      carry = Hi(t);
    }
    product[i + WideWords] = carry;
  }
  for (int i = 0; i < WideWords; ++i) {
    a[i] = (product[i + WideWords - 1] >> 63) | (product[i + WideWords] << 1);
  }
}

void WideDiv(WideFixed& a, std::uint64_t divisor) {
  u128 remainder = 0;
  for (int i = WideWords - 1; i >= 0; --i) {
    const u128 t = (remainder << 64) | a[i];
    a[i] = static_cast<std::uint64_t>(t / divisor);
    remainder = t % divisor;
  }
}

void WideAdd(WideFixed& a, const WideFixed& b) {
  std::uint64_t carry = 0;
  for (int i = 0; i < WideWords; ++i) {
    const u128 t = u128{a[i]} + b[i] + carry;
    a[i] = Lo(t);
    carry = Hi(t);
  }
}

// 2^f rounded to a 64-bit significand, by the wide path.
__attribute__((noinline)) std::uint64_t WidePow2Significand(const Split& s) {
  // z = f ln 2 / 2^16: the 2 + 5 word product has scale 2^-448; keep scale 2^-319.
  std::uint64_t product[7] = {};
  const std::uint64_t f[2] = {Lo(s.fraction), Hi(s.fraction)};
  for (int i = 0; i < 2; ++i) {
    std::uint64_t carry = 0;
    for (int k = 0; k < WideWords; ++k) {
      const u128 t = Mul(f[i], Ln2Words[WideWords - 1 - k]) + product[i + k] + carry;
      product[i + k] = Lo(t);
      carry = Hi(t);
    }
    product[i + WideWords] = carry;
  }
  WideFixed z = {};
  for (int i = 0; i < WideWords; ++i) {  // shift right by 145 = 2 * 64 + 17
    z[i] = (product[i + 2] >> 17) | (i + 3 < 7 ? product[i + 3] << 47 : 0);
  }

  WideFixed sum = {0, 0, 0, 0, std::uint64_t{1} << 63};  // 1
  WideFixed term;
  std::memcpy(term, z, sizeof term);
  WideAdd(sum, term);
  for (std::uint64_t k = 2; k <= 18; ++k) {
    WideMul(term, z);
    WideDiv(term, k);
    WideAdd(sum, term);
  }
  for (int i = 0; i < 16; ++i) WideMul(sum, sum);

  // sum = 2^f in [1, 2) at scale 2^-319: the top word is the significand.
  return sum[4] + (sum[3] >> 63);
}

Extended WidePow2(const Split& s) { return FromFields(WidePow2Significand(s), s.n + ExponentBias); }

[[gnu::always_inline]] inline std::uint64_t Pow2Significand(const Split& s) {
  std::uint64_t significand;
  if (FastPow2Significand(s, significand)) [[likely]] return significand;
  return WidePow2Significand(s);
}

[[gnu::always_inline]] inline Extended Pow2Inline(Extended y) {
  Split s;
  if (!SplitArgument(y, s)) [[unlikely]] return ToExtended(1);
  return FromFields(Pow2Significand(s), s.n + ExponentBias);
}

}  // namespace

#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
long double ExpArgument(long double x) { return (x < 0 ? -x : x) * exp_internal::Log2ELongDouble; }
#endif

Extended Pow2(Extended y) { return Pow2Inline(y); }

Extended Exp(Extended x) {
  const Extended y = ExpArgument(x);
  // Also catches a NaN, as an invalid operation.
  if (!(y < ToExtended(16384))) [[unlikely]] RunError(y < ToExtended(32768) ? ErrorOverflow : ErrorInvalid);
  const Extended p = Pow2Inline(y);
  return x < ToExtended(0) ? ToExtended(1) / p : p;
}

namespace {

// The argument y = |x| log2(e) of Exp(-x), as one extended product would
// round it, formed from a normal double's bits: y = significand * 2^(e - 63).
struct Argument {
  std::uint64_t significand;
  int e;
};

[[gnu::always_inline]] constexpr Argument ArgumentOf(std::uint64_t bits) {
  const std::uint64_t m = (bits << 11) | Midpoint;  // |x|'s significand, widened to 64 bits
  const u128 product = Mul(m, Log2ESignificand);   // in [2^126, 2^128)
  const std::uint64_t top = Hi(product) >> 63;
  const std::uint64_t high = top ? Hi(product) : (Hi(product) << 1) | (Lo(product) >> 63);
  const std::uint64_t rest = top ? Lo(product) : Lo(product) << 1;
  // Round to nearest, ties to even.
  Argument a{high + ((rest > Midpoint) | ((rest == Midpoint) & high)),
             static_cast<int>((bits >> 52) & 0x7FF) - 1023 + static_cast<int>(top)};
  if (a.significand == 0) [[unlikely]] {  // carried out of the word
    a.significand = Midpoint;
    ++a.e;
  }
  return a;
}

static_assert(ArgumentOf(ExpLimitBits).e == 14 && ArgumentOf(ExpLimitBits - 1).e == 13);

// Exp's runtime errors, decided by y's exponent: y >= 16384 is 2^14 and up.
[[gnu::always_inline]] inline void CheckArgument(const Argument& a) {
  if (a.e >= 14) [[unlikely]] RunError(a.e >= 15 ? ErrorInvalid : ErrorOverflow);
}

// Zero, denormals, infinities and NaNs: not normal, left to Exp.
[[gnu::always_inline]] inline bool IsNormal(std::uint64_t bits) { return ((bits >> 52) & 0x7FF) - 1 < 0x7FE; }

// 2^y for y = |x| log2(e), x the normal double of these bits, after Exp's
// range check; false for y below 2^-64, where 2^y rounds to 1.
[[gnu::always_inline]] inline bool Pow2OfArgument(std::uint64_t bits, Split& s, std::uint64_t& significand) {
  const Argument a = ArgumentOf(bits);
  CheckArgument(a);
  if (!SplitSignificand(a.significand, a.e, s)) return false;
  significand = Pow2Significand(s);
  return true;
}

// Exp(-x) is 1 / 2^y for positive x (-x is negative), else 2^y.
[[gnu::always_inline]] inline bool IsPositive(std::uint64_t bits) { return static_cast<std::int64_t>(bits) > 0; }

}  // namespace

Extended ExpOfNegated(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  if (!IsNormal(bits)) [[unlikely]] return Exp(-ToExtended(x));
  Split s;
  std::uint64_t significand;
  if (!Pow2OfArgument(bits, s, significand)) return ToExtended(1);
  const Extended p = FromFields(significand, s.n + ExponentBias);
  return IsPositive(bits) ? ToExtended(1) / p : p;
}

namespace {
// Exp(-x) + 1 from 2^y, y = |x| log2(e) split as s with the significand of
// 2^y, x of these bits normal.
[[gnu::always_inline]] inline Extended PlusOneOf(std::uint64_t bits, const Split& s, std::uint64_t significand) {
  if (IsPositive(bits) || s.n >= 64) [[unlikely]] {
    const Extended p = FromFields(significand, s.n + ExponentBias);
    return (IsPositive(bits) ? ToExtended(1) / p : p) + ToExtended(1);
  }
  // p + 1 in integers, p = significand * 2^(n - 63) with n < 64, so that 1
  // is a bit of the word; a sum at or above 2^(n + 1) drops its last bit,
  // a tie rounded to even.
  std::uint64_t t;
  const std::uint64_t carry = __builtin_add_overflow(significand, std::uint64_t{1} << (63 - s.n), &t);
  std::uint64_t r = (t >> carry) | (carry << 63);
  r += t & carry & r;
  return FromFields(r, s.n + carry + ExponentBias);
}
}  // namespace

namespace {
// The one body of ExpOfNegatedPlusOne, inlined into the three-lane form too.
[[gnu::always_inline]] inline Extended ExpOfNegatedPlusOneInline(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  if (!IsNormal(bits)) [[unlikely]] return Exp(-ToExtended(x)) + ToExtended(1);
  Split s;
  std::uint64_t significand;
  if (!Pow2OfArgument(bits, s, significand)) return ToExtended(2);
  return PlusOneOf(bits, s, significand);
}
}  // namespace

Extended ExpOfNegatedPlusOne(double x) { return ExpOfNegatedPlusOneInline(x); }

#if XOR_TARGET(BMI2_EXPONENTIALS)
// Built for the processors that run the vector pass, which have mulx.
[[gnu::target("bmi2")]] void ExpsOfNegatedPlusOne(const double (&x)[3], Extended (&e)[3]) {
  // One after the other in one body: the processor overlaps the three
  // chains of dependent integer operations.
  for (int i = 0; i < 3; ++i) e[i] = ExpOfNegatedPlusOneInline(x[i]);
}
#endif

namespace exp_internal {

bool Pow2FastDecides(Extended y) {
  Split s;
  std::uint64_t significand;
  return !SplitArgument(y, s) || FastPow2Significand(s, significand);
}

bool Pow2QuickApplies(Extended y) {
  Split s;
  return SplitArgument(y, s) && QuickApplies(s.fraction);
}

unsigned __int128 Pow2QuickFraction(Extended y) {
  Split s;
  return SplitArgument(y, s) ? QuickPow2Fraction(s.fraction) : u128{1} << 127;
}

unsigned __int128 Pow2FastFraction(Extended y) {
  Split s;
  return SplitArgument(y, s) ? FastPow2Fraction(s.fraction) : u128{1} << 127;
}

Extended Pow2Wide(Extended y) {
  Split s;
  if (!SplitArgument(y, s)) return ToExtended(1);
  return WidePow2(s);
}

}  // namespace exp_internal

}  // namespace xt
