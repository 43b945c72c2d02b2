// The 80-bit extended format in integer arithmetic, for machines whose long
// double is something else: the value record, its four operations rounded to
// nearest even at 64 bits, negation, magnitude, the comparisons and the
// conversions, each giving the very bits the x87 unit gives with 64-bit
// precision and every exception masked (as SetupArithmetic leaves it):
// denormal and zero results below the range, +-inf above it, the x87's NaNs.
// Nothing here ends the program; the fatal conditions are tested where the
// values are narrowed or raised to a power, as for long double.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

#include "numeric/simd/arch.h"

namespace xt {

// value = (-1)^sign * significand * 2^(exponent - 16383 - 63) for a biased
// exponent of 1 to 0x7FFE, the significand's bit 63 set; exponent 0 holds
// zero and the denormals, significand * 2^(1 - 16383 - 63) with bit 63 clear;
// exponent 0x7FFF holds +-inf (significand 2^63) and the NaNs (bit 63 set,
// bit 62 set for a quiet one, some bit below 63 set). Every function takes
// the encodings the x87 produces; unnormals, pseudo-infinities and
// pseudo-NaNs (bit 63 clear under a nonzero exponent) and pseudo-denormals
// (bit 63 set under exponent 0) are outside every contract.
struct SoftExtended {
  std::uint64_t significand;
  std::uint16_t signExponent;  // bit 15 the sign, bits 0..14 the biased exponent
};

#if XOR_TARGET(UNROLLED_PASSES)
#define XOR_SOFT_INLINE [[gnu::always_inline]] inline
#else
// Elsewhere the compiler chooses (arch.h).
#define XOR_SOFT_INLINE inline
#endif

namespace soft_extended_detail {

using u128 = unsigned __int128;

inline constexpr std::uint16_t SignBit = 0x8000;
inline constexpr std::uint16_t ExponentMask = 0x7FFF;
inline constexpr int ExponentBias = 16383;
// The biased exponent of infinities and NaNs.
inline constexpr int MaxExponent = 0x7FFF;
// The explicit leading bit, and a NaN's quiet bit below it.
inline constexpr std::uint64_t IntegerBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t QuietBit = std::uint64_t{1} << 62;
// The word below a significand at its midpoint.
inline constexpr std::uint64_t Half = std::uint64_t{1} << 63;

// A double: 52 fraction bits, exponent bias 1023; the extended exponent of
// a double's exponent field is the field plus this.
inline constexpr unsigned DoubleFractionBits = 52;
inline constexpr std::uint64_t DoubleFractionMask = (std::uint64_t{1} << DoubleFractionBits) - 1;
inline constexpr int DoubleToExtendedBias = ExponentBias - 1023;
// Significand bits a double drops.
inline constexpr unsigned DoubleDroppedBits = 63 - DoubleFractionBits;

XOR_SOFT_INLINE constexpr std::uint64_t Hi(u128 v) { return static_cast<std::uint64_t>(v >> 64); }
XOR_SOFT_INLINE constexpr std::uint64_t Lo(u128 v) { return static_cast<std::uint64_t>(v); }

XOR_SOFT_INLINE constexpr int ExponentField(SoftExtended a) { return a.signExponent & ExponentMask; }
XOR_SOFT_INLINE constexpr std::uint16_t SignField(SoftExtended a) {
  return static_cast<std::uint16_t>(a.signExponent & SignBit);
}
XOR_SOFT_INLINE constexpr SoftExtended Pack(std::uint16_t sign, int exponent, std::uint64_t significand) {
  return {significand, static_cast<std::uint16_t>(sign | exponent)};
}
// A denormal's exponent field 0 weighs as field 1 does.
XOR_SOFT_INLINE constexpr int EffectiveExponent(int biased) { return biased + (biased == 0); }

XOR_SOFT_INLINE constexpr unsigned CountLeadingZeros(u128 v) {
  return Hi(v) != 0 ? static_cast<unsigned>(std::countl_zero(Hi(v)))
                    : 64 + static_cast<unsigned>(std::countl_zero(Lo(v)));
}

// v / 2^n, the bits shifted out ORed into bit 0 (any n).
XOR_SOFT_INLINE constexpr u128 ShiftRightJam(u128 v, unsigned n) {
  if (n == 0) return v;
  if (n >= 128) return v != 0;
  return (v >> n) | ((v << (128 - n)) != 0);
}

// floor((hi * 2^64 + lo) / d) and the remainder; hi < d.
XOR_SOFT_INLINE std::uint64_t DivideWords(std::uint64_t hi, std::uint64_t lo, std::uint64_t d, std::uint64_t& rem) {
#if XOR_TARGET(WIDE_DIVIDE)
  std::uint64_t q;
  asm("divq %[d]" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), [d] "r"(d) : "cc");
  return q;
#else
  const u128 n = (u128{hi} << 64) | lo;
  rem = static_cast<std::uint64_t>(n % d);
  return static_cast<std::uint64_t>(n / d);
#endif
}

// 1 where a significand ending in `kept` with `below` the bits dropped
// under it (`half` their midpoint) rounds up to nearest even, else 0.
XOR_SOFT_INLINE constexpr std::uint64_t RoundingIncrement(std::uint64_t kept, std::uint64_t below,
                                                         std::uint64_t half) {
  return std::uint64_t{below > half} | (std::uint64_t{below == half} & kept & 1);
}

// Results beyond the normal range: a denormal or zero for exponent <= 0
// (rounded once, at the denormals' last bit), +-inf for exponent >= 0x7FFF.
SoftExtended RoundPackOutOfRange(std::uint16_t sign, int exponent, u128 r);

// The value r * 2^(exponent - 16383 - 127), r's bit 127 set, rounded to
// nearest even at 64 bits into the format (any exponent).
XOR_SOFT_INLINE SoftExtended RoundPack(std::uint16_t sign, int exponent, u128 r) {
  if (static_cast<unsigned>(exponent - 1) >= MaxExponent - 1) [[unlikely]] {
    return RoundPackOutOfRange(sign, exponent, r);
  }
  std::uint64_t significand = Hi(r);
  const std::uint64_t below = Lo(r);
  significand += RoundingIncrement(significand, below, Half);
  // A carry out of the word leaves 1.0 one exponent up; from 0x7FFE that is
  // infinity's encoding, as overflow wants.
  const bool carried = significand == 0;
  return Pack(sign, exponent + carried, significand | (std::uint64_t{carried} << 63));
}

// |a| + |b| with the given sign; a and b finite.
XOR_SOFT_INLINE SoftExtended AddMagnitudes(std::uint16_t sign, SoftExtended a, SoftExtended b) {
  int ea = EffectiveExponent(ExponentField(a)), eb = EffectiveExponent(ExponentField(b));
  std::uint64_t sa = a.significand, sb = b.significand;
  if (ea < eb) {
    std::swap(ea, eb);
    std::swap(sa, sb);
  }
  // Both at scale 2^-126 of a's exponent, b's bits beyond the word jammed.
  const u128 sum = (u128{sa} << 63) + ShiftRightJam(u128{sb} << 63, static_cast<unsigned>(ea - eb));
  if (sum == 0) return Pack(sign, 0, 0);
  const unsigned shift = CountLeadingZeros(sum);
  return RoundPack(sign, ea + 1 - static_cast<int>(shift), sum << shift);
}

// |a| - |b| with a's sign, or b's flipped where |b| is the larger; an exact
// zero is +0 (rounding to nearest). a and b finite.
XOR_SOFT_INLINE SoftExtended SubtractMagnitudes(std::uint16_t signA, SoftExtended a, SoftExtended b) {
  int ea = EffectiveExponent(ExponentField(a)), eb = EffectiveExponent(ExponentField(b));
  std::uint64_t sa = a.significand, sb = b.significand;
  std::uint16_t sign = signA;
  if (ea < eb || (ea == eb && sa <= sb)) {
    if (ea == eb && sa == sb) return Pack(0, 0, 0);
    std::swap(ea, eb);
    std::swap(sa, sb);
    sign ^= SignBit;
  }
  // The jammed bit keeps the difference on the right side of every rounding
  // boundary: at most two bits of normalising shift follow a lossy alignment.
  const u128 difference = (u128{sa} << 63) - ShiftRightJam(u128{sb} << 63, static_cast<unsigned>(ea - eb));
  const unsigned shift = CountLeadingZeros(difference);
  return RoundPack(sign, ea + 1 - static_cast<int>(shift), difference << shift);
}

// a + b where either is inf or NaN, b's sign flipped by flip first (but a
// NaN b is taken as it stands, as the x87's subtraction takes it).
SoftExtended AddSpecial(SoftExtended a, SoftExtended b, std::uint16_t flip);

// a + (b with its sign flipped by flip): the sum, or the difference.
XOR_SOFT_INLINE SoftExtended AddFlipped(SoftExtended a, SoftExtended b, std::uint16_t flip) {
  if (ExponentField(a) == MaxExponent || ExponentField(b) == MaxExponent) [[unlikely]] {
    return AddSpecial(a, b, flip);
  }
  const std::uint16_t signA = SignField(a);
  const auto signB = static_cast<std::uint16_t>((b.signExponent ^ flip) & SignBit);
  return signA == signB ? AddMagnitudes(signA, a, b) : SubtractMagnitudes(signA, a, b);
}

// Whether the biased exponent is that of a normal number (1 to 0x7FFE).
XOR_SOFT_INLINE constexpr bool IsNormalExponent(int biased) {
  return static_cast<unsigned>(biased - 1) < MaxExponent - 1;
}

// sa * 2^(ea - 16383 - 63) times sb * 2^(eb - 16383 - 63), both significands'
// bit 63 set (the exponents may lie below 1, for normalised denormals).
XOR_SOFT_INLINE SoftExtended MultiplyNormalised(std::uint16_t sign, int ea, std::uint64_t sa, int eb,
                                                std::uint64_t sb) {
  const u128 product = u128{sa} * sb;  // in [2^126, 2^128)
  const unsigned shift = static_cast<unsigned>(Hi(product) >> 63) ^ 1;
  return RoundPack(sign, ea + eb - ExponentBias + 1 - static_cast<int>(shift), product << shift);
}

// a * b where either is zero, a denormal, inf or NaN.
SoftExtended MultiplySpecial(SoftExtended a, SoftExtended b);

// sa * 2^(ea - 16383 - 63) / sb * 2^(eb - 16383 - 63), both significands'
// bit 63 set.
XOR_SOFT_INLINE SoftExtended DivideNormalised(std::uint16_t sign, int ea, std::uint64_t sa, int eb,
                                              std::uint64_t sb) {
  // The dividend scaled by 2^63 or 2^64 so that the quotient fills the word.
  const bool atLeast = sa >= sb;
  const std::uint64_t hi = atLeast ? sa >> 1 : sa;
  const std::uint64_t lo = atLeast ? sa << 63 : 0;
  std::uint64_t rem;
  const std::uint64_t q = DivideWords(hi, lo, sb, rem);
  // The quotient's next bit is 2 rem >= sb, that is rem >= sb - rem; any
  // other remainder is sticky.
  const std::uint64_t complement = sb - rem;
  const std::uint64_t below =
      (std::uint64_t{rem >= complement} << 63) | std::uint64_t{rem != 0 && rem != complement};
  return RoundPack(sign, ea - eb + ExponentBias - 1 + atLeast, (u128{q} << 64) | below);
}

// a / b where either is zero, a denormal, inf or NaN.
SoftExtended DivideSpecial(SoftExtended a, SoftExtended b);

// Conversions beyond the common case.
SoftExtended FromDoubleSpecial(std::uint64_t bits);
double ToDoubleSpecial(SoftExtended a);

XOR_SOFT_INLINE constexpr std::uint16_t ProductSign(SoftExtended a, SoftExtended b) {
  return static_cast<std::uint16_t>((a.signExponent ^ b.signExponent) & SignBit);
}

// The magnitude as an integer that orders magnitudes (exponent, then significand).
XOR_SOFT_INLINE constexpr u128 MagnitudeKey(SoftExtended a) {
  return (u128{static_cast<std::uint16_t>(a.signExponent & ExponentMask)} << 64) | a.significand;
}

}  // namespace soft_extended_detail

// --- Arithmetic --------------------------------------------------------------
// Each is the exact result rounded once to nearest even at 64 bits, with
// the extended range's denormals below 2^-16382 (rounded at their last bit,
// 2^-16445) and +-inf at or beyond 2^16384 after rounding. Special operands
// and invalid operations give what the x87 gives with its exceptions masked:
// inf - inf, 0 * inf, 0 / 0 and inf / inf the default NaN (negative, quiet,
// significand 0xC000000000000000); x / 0 for x != 0 +-inf; a NaN operand the
// NaN quietened, of two NaNs a quiet one over a signalling one, then the
// larger significand, then the positive one.

XOR_SOFT_INLINE SoftExtended Add(SoftExtended a, SoftExtended b) {
  return soft_extended_detail::AddFlipped(a, b, 0);
}

// a - b; a NaN b comes back with its own sign.
XOR_SOFT_INLINE SoftExtended Subtract(SoftExtended a, SoftExtended b) {
  return soft_extended_detail::AddFlipped(a, b, soft_extended_detail::SignBit);
}

XOR_SOFT_INLINE SoftExtended Multiply(SoftExtended a, SoftExtended b) {
  using namespace soft_extended_detail;
  const int ea = ExponentField(a), eb = ExponentField(b);
  if (!IsNormalExponent(ea) || !IsNormalExponent(eb)) [[unlikely]] return MultiplySpecial(a, b);
  return MultiplyNormalised(ProductSign(a, b), ea, a.significand, eb, b.significand);
}

XOR_SOFT_INLINE SoftExtended Divide(SoftExtended a, SoftExtended b) {
  using namespace soft_extended_detail;
  const int ea = ExponentField(a), eb = ExponentField(b);
  if (!IsNormalExponent(ea) || !IsNormalExponent(eb)) [[unlikely]] return DivideSpecial(a, b);
  return DivideNormalised(ProductSign(a, b), ea, a.significand, eb, b.significand);
}

// -a, exactly: the sign flipped, NaNs included (as the x87's fchs).
XOR_SOFT_INLINE constexpr SoftExtended Negate(SoftExtended a) {
  return {a.significand, static_cast<std::uint16_t>(a.signExponent ^ soft_extended_detail::SignBit)};
}

// |a|, exactly: the sign cleared, NaNs included (as the x87's fabs).
XOR_SOFT_INLINE constexpr SoftExtended Abs(SoftExtended a) {
  return {a.significand, static_cast<std::uint16_t>(a.signExponent & soft_extended_detail::ExponentMask)};
}

// --- Comparisons -------------------------------------------------------------
// As the x87 compares: -0 equals +0, and a NaN compares false with anything,
// itself included (so a != b is !Equal(a, b), true there).

XOR_SOFT_INLINE constexpr bool IsNaN(SoftExtended a) {
  using namespace soft_extended_detail;
  return ExponentField(a) == MaxExponent && (a.significand << 1) != 0;
}

XOR_SOFT_INLINE constexpr bool Equal(SoftExtended a, SoftExtended b) {
  using namespace soft_extended_detail;
  if (IsNaN(a) || IsNaN(b)) return false;
  const u128 ka = MagnitudeKey(a), kb = MagnitudeKey(b);
  return (ka == kb && SignField(a) == SignField(b)) || (ka | kb) == 0;
}

XOR_SOFT_INLINE constexpr bool Less(SoftExtended a, SoftExtended b) {
  using namespace soft_extended_detail;
  if (IsNaN(a) || IsNaN(b)) return false;
  const u128 ka = MagnitudeKey(a), kb = MagnitudeKey(b);
  if (SignField(a) != SignField(b)) return SignField(a) != 0 && (ka | kb) != 0;
  return SignField(a) != 0 ? kb < ka : ka < kb;
}

XOR_SOFT_INLINE constexpr bool LessEqual(SoftExtended a, SoftExtended b) {
  using namespace soft_extended_detail;
  if (IsNaN(a) || IsNaN(b)) return false;
  const u128 ka = MagnitudeKey(a), kb = MagnitudeKey(b);
  if (SignField(a) != SignField(b)) return SignField(a) != 0 || (ka | kb) == 0;
  return SignField(a) != 0 ? kb <= ka : ka <= kb;
}

// --- Conversions -------------------------------------------------------------

// The double, exactly (every double is an extended value; denormal doubles
// become normal). A signalling NaN comes back quietened, as the x87 loads it.
XOR_SOFT_INLINE SoftExtended ToSoftExtended(double d) {
  using namespace soft_extended_detail;
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const auto field = static_cast<int>((bits >> DoubleFractionBits) & 0x7FF);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & SignBit);
  if (static_cast<unsigned>(field - 1) < 0x7FE) [[likely]] {
    return Pack(sign, field + DoubleToExtendedBias, ((bits & DoubleFractionMask) << DoubleDroppedBits) | IntegerBit);
  }
  if ((bits << 1) == 0) return Pack(sign, 0, 0);
  return FromDoubleSpecial(bits);
}

// The integer, exactly (0 is +0).
XOR_SOFT_INLINE constexpr SoftExtended ToSoftExtended(std::uint64_t n) {
  using namespace soft_extended_detail;
  if (n == 0) return Pack(0, 0, 0);
  const int shift = std::countl_zero(n);
  return Pack(0, ExponentBias + 63 - shift, n << shift);
}
XOR_SOFT_INLINE constexpr SoftExtended ToSoftExtended(std::int64_t n) {
  const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const SoftExtended m = ToSoftExtended(magnitude);
  return n < 0 ? Negate(m) : m;
}
XOR_SOFT_INLINE constexpr SoftExtended ToSoftExtended(std::int32_t n) { return ToSoftExtended(std::int64_t{n}); }

// The double nearest to a, ties to even, as static_cast<double> of the x87's
// long double rounds it: double denormals below 2^-1022 rounded at their
// last bit (2^-1074), +-inf from (2 - 2^-53) * 2^1023 up, a NaN's top 52
// significand bits with the quiet bit set.
XOR_SOFT_INLINE double ToDouble(SoftExtended a) {
  using namespace soft_extended_detail;
  const int field = ExponentField(a) - DoubleToExtendedBias;  // the double's exponent field
  const std::uint64_t sign = std::uint64_t{SignField(a)} << 48;
  if (static_cast<unsigned>(field - 1) < 0x7FE) [[likely]] {
    std::uint64_t kept = a.significand >> DoubleDroppedBits;
    const std::uint64_t dropped = a.significand & ((std::uint64_t{1} << DoubleDroppedBits) - 1);
    constexpr std::uint64_t half = std::uint64_t{1} << (DoubleDroppedBits - 1);
    kept += RoundingIncrement(kept, dropped, half);
    // The leading bit adds one to the exponent field, a carry out of the
    // significand one more (up to infinity's field).
    return std::bit_cast<double>(sign | ((static_cast<std::uint64_t>(field - 1) << DoubleFractionBits) + kept));
  }
  return ToDoubleSpecial(a);
}

// --- The exponential's argument ------------------------------------------------

// log2(e) rounded to nearest extended: 0xB.8AA3B295C17F0BCp-3.
inline constexpr SoftExtended SoftLog2E{0xB8AA3B295C17F0BC, 0x3FFF};

// |x| * log2(e) as one extended product, as ExpArgument forms it: the
// magnitude taken as -x where x < 0, so that -0 and NaNs keep their sign.
XOR_SOFT_INLINE SoftExtended ExpArgument(SoftExtended x) {
  return Multiply(Less(x, SoftExtended{0, 0}) ? Negate(x) : x, SoftLog2E);
}

// --- Operators: the functions above under their usual signs ------------------

XOR_SOFT_INLINE SoftExtended operator+(SoftExtended a, SoftExtended b) { return Add(a, b); }
XOR_SOFT_INLINE SoftExtended operator-(SoftExtended a, SoftExtended b) { return Subtract(a, b); }
XOR_SOFT_INLINE SoftExtended operator*(SoftExtended a, SoftExtended b) { return Multiply(a, b); }
XOR_SOFT_INLINE SoftExtended operator/(SoftExtended a, SoftExtended b) { return Divide(a, b); }
XOR_SOFT_INLINE constexpr SoftExtended operator-(SoftExtended a) { return Negate(a); }
XOR_SOFT_INLINE SoftExtended& operator+=(SoftExtended& a, SoftExtended b) { return a = Add(a, b); }
XOR_SOFT_INLINE SoftExtended& operator-=(SoftExtended& a, SoftExtended b) { return a = Subtract(a, b); }
XOR_SOFT_INLINE SoftExtended& operator*=(SoftExtended& a, SoftExtended b) { return a = Multiply(a, b); }
XOR_SOFT_INLINE SoftExtended& operator/=(SoftExtended& a, SoftExtended b) { return a = Divide(a, b); }
XOR_SOFT_INLINE constexpr bool operator==(SoftExtended a, SoftExtended b) { return Equal(a, b); }
XOR_SOFT_INLINE constexpr bool operator!=(SoftExtended a, SoftExtended b) { return !Equal(a, b); }
XOR_SOFT_INLINE constexpr bool operator<(SoftExtended a, SoftExtended b) { return Less(a, b); }
XOR_SOFT_INLINE constexpr bool operator<=(SoftExtended a, SoftExtended b) { return LessEqual(a, b); }
XOR_SOFT_INLINE constexpr bool operator>(SoftExtended a, SoftExtended b) { return Less(b, a); }
XOR_SOFT_INLINE constexpr bool operator>=(SoftExtended a, SoftExtended b) { return LessEqual(b, a); }

#undef XOR_SOFT_INLINE

}  // namespace xt
