// The software extended arithmetic's rare cases, out of line: results below
// or beyond the normal range, operands that are zero, denormal, infinite or
// NaN, and the conversions of those.
#include "numeric/soft-extended.h"

namespace xt::soft_extended_detail {

namespace {

// What the x87 gives for an invalid operation with its exception masked.
constexpr SoftExtended DefaultNaN{0xC000000000000000, 0xFFFF};

constexpr bool IsInfinity(SoftExtended a) {
  return ExponentField(a) == MaxExponent && (a.significand << 1) == 0;
}
constexpr bool IsZero(SoftExtended a) { return ExponentField(a) == 0 && a.significand == 0; }
constexpr bool IsQuiet(SoftExtended a) { return (a.significand & QuietBit) != 0; }
constexpr SoftExtended Infinity(std::uint16_t sign) { return Pack(sign, MaxExponent, IntegerBit); }
constexpr SoftExtended Zero(std::uint16_t sign) { return Pack(sign, 0, 0); }

// The result of an operation with a NaN among its operands: the NaN
// quietened; of two, a quiet one over a signalling one, then the one with
// the larger significand, then the positive one (the x87's rules).
SoftExtended PropagateNaN(SoftExtended a, SoftExtended b) {
  SoftExtended r = b;
  if (IsNaN(a) && IsNaN(b)) {
    if (IsQuiet(a) != IsQuiet(b)) {
      r = IsQuiet(a) ? a : b;
    } else if (a.significand != b.significand) {
      r = a.significand > b.significand ? a : b;
    } else {
      r = SignField(a) == 0 ? a : b;
    }
  } else if (IsNaN(a)) {
    r = a;
  }
  return {r.significand | QuietBit, r.signExponent};
}

// A finite nonzero value with its significand's bit 63 set: a denormal's
// exponent then lies below 1.
struct Normalised {
  int exponent;
  std::uint64_t significand;
};

Normalised Normalise(SoftExtended a) {
  const int e = ExponentField(a);
  if (e != 0) return {e, a.significand};
  const int shift = std::countl_zero(a.significand);
  return {1 - shift, a.significand << shift};
}

}  // namespace

SoftExtended RoundPackOutOfRange(std::uint16_t sign, int exponent, u128 r) {
  if (exponent >= MaxExponent) return Infinity(sign);
  // Down to the denormals' scale, exponent 1, the bits shifted out jammed,
  // then one rounding there.
  r = ShiftRightJam(r, static_cast<unsigned>(1 - exponent));
  std::uint64_t significand = Hi(r);  // below 2^63
  const std::uint64_t below = Lo(r);
  significand += RoundingIncrement(significand, below, Half);
  // Rounding up to 2^63 reaches the smallest normal, exponent field 1.
  return Pack(sign, static_cast<int>(significand >> 63), significand);
}

SoftExtended AddSpecial(SoftExtended a, SoftExtended b, std::uint16_t flip) {
  if (IsNaN(a) || IsNaN(b)) return PropagateNaN(a, b);
  const SoftExtended flipped{b.significand, static_cast<std::uint16_t>(b.signExponent ^ flip)};
  if (!IsInfinity(a)) return flipped;
  if (IsInfinity(flipped) && SignField(a) != SignField(flipped)) return DefaultNaN;
  return a;
}

SoftExtended MultiplySpecial(SoftExtended a, SoftExtended b) {
  if (IsNaN(a) || IsNaN(b)) return PropagateNaN(a, b);
  const std::uint16_t sign = ProductSign(a, b);
  if (IsInfinity(a) || IsInfinity(b)) return IsZero(a) || IsZero(b) ? DefaultNaN : Infinity(sign);
  if (IsZero(a) || IsZero(b)) return Zero(sign);
  const Normalised na = Normalise(a), nb = Normalise(b);
  return MultiplyNormalised(sign, na.exponent, na.significand, nb.exponent, nb.significand);
}

SoftExtended DivideSpecial(SoftExtended a, SoftExtended b) {
  if (IsNaN(a) || IsNaN(b)) return PropagateNaN(a, b);
  const std::uint16_t sign = ProductSign(a, b);
  if (IsInfinity(a)) return IsInfinity(b) ? DefaultNaN : Infinity(sign);
  if (IsInfinity(b)) return Zero(sign);
  // Division by zero: the x87's exception is masked too.
  if (IsZero(b)) return IsZero(a) ? DefaultNaN : Infinity(sign);
  if (IsZero(a)) return Zero(sign);
  const Normalised na = Normalise(a), nb = Normalise(b);
  return DivideNormalised(sign, na.exponent, na.significand, nb.exponent, nb.significand);
}

SoftExtended FromDoubleSpecial(std::uint64_t bits) {
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & SignBit);
  const std::uint64_t fraction = bits & DoubleFractionMask;
  if ((bits >> DoubleFractionBits & 0x7FF) == 0) {
    // A denormal double, fraction * 2^-1074: normal here.
    const int shift = std::countl_zero(fraction);
    return Pack(sign, ExponentBias + 63 - 1074 - shift, fraction << shift);
  }
  if (fraction == 0) return Infinity(sign);
  return Pack(sign, MaxExponent, (fraction << DoubleDroppedBits) | IntegerBit | QuietBit);
}

double ToDoubleSpecial(SoftExtended a) {
  const std::uint64_t sign = std::uint64_t{SignField(a)} << 48;
  constexpr std::uint64_t infinity = std::uint64_t{0x7FF} << DoubleFractionBits;
  if (ExponentField(a) == MaxExponent) {
    if ((a.significand << 1) == 0) return std::bit_cast<double>(sign | infinity);
    constexpr std::uint64_t quiet = std::uint64_t{1} << (DoubleFractionBits - 1);
    return std::bit_cast<double>(sign | infinity | quiet | ((a.significand >> DoubleDroppedBits) & DoubleFractionMask));
  }
  const int field = ExponentField(a) - DoubleToExtendedBias;
  if (field >= 0x7FF) return std::bit_cast<double>(sign | infinity);
  // Below the normal doubles: in units of the smallest denormal, 2^-1074,
  // the value is significand * 2^(e - 15372) with e <= 15360.
  const auto shift = static_cast<unsigned>(ExponentBias + 63 - 1074 - EffectiveExponent(ExponentField(a)));
  const u128 r = ShiftRightJam(u128{a.significand} << 64, shift);
  std::uint64_t kept = Hi(r);
  const std::uint64_t below = Lo(r);
  kept += RoundingIncrement(kept, below, Half);
  // Rounding up to 2^52 reaches the smallest normal double.
  return std::bit_cast<double>(sign | kept);
}

}  // namespace xt::soft_extended_detail
