// The extended type the formulas are written in, `Extended`: the x87's long
// double where long double is the 80-bit format and XOR_SOFT_EXTENDED is not
// defined, else SoftExtended, the same bits from integer arithmetic. The
// helpers below exist for both, so that code written once with them gives
// the same digits on either.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "numeric/decimal.h"
#include "numeric/soft-extended.h"

// Where long double is the 80-bit format, its fields and the conversions
// between the two types exist whichever Extended is.
#if LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384
#define XOR_LONG_DOUBLE_IS_EXTENDED 1
#if !defined(XOR_SOFT_EXTENDED)
#define XOR_NATIVE_EXTENDED 1
#endif
#endif

namespace xt {

#ifdef XOR_NATIVE_EXTENDED
using Extended = long double;
#else
using Extended = SoftExtended;
#endif

// --- The 80-bit fields -------------------------------------------------------
// As SoftExtended lays them out: the significand with its explicit leading
// bit, and the sign bit over the 15-bit biased exponent.

inline std::uint64_t Significand(SoftExtended x) { return x.significand; }
inline std::uint16_t SignExponent(SoftExtended x) { return x.signExponent; }
inline SoftExtended MakeSoftExtended(std::uint16_t signExponent, std::uint64_t significand) {
  return {significand, signExponent};
}

#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
inline std::uint64_t Significand(long double x) {
  std::uint64_t significand;
  std::memcpy(&significand, &x, 8);
  return significand;
}
inline std::uint16_t SignExponent(long double x) {
  std::uint16_t signExponent;
  std::memcpy(&signExponent, reinterpret_cast<const unsigned char*>(&x) + 8, 2);
  return signExponent;
}
inline long double MakeLongDouble(std::uint16_t signExponent, std::uint64_t significand) {
  long double x = 0;  // the six bytes of padding zero
  std::memcpy(&x, &significand, 8);
  std::memcpy(reinterpret_cast<unsigned char*>(&x) + 8, &signExponent, 2);
  return x;
}
// The same value in the other representation, bit for bit.
inline SoftExtended ToSoftExtended(long double x) { return {Significand(x), SignExponent(x)}; }
inline long double ToLongDouble(SoftExtended x) { return MakeLongDouble(x.signExponent, x.significand); }
inline double ToDouble(long double x) { return static_cast<double>(x); }
// The sign cleared, as SoftExtended's Abs (x < 0 ? -x : x keeps -0).
inline long double Abs(long double x) { return __builtin_fabsl(x); }
#endif

// The Extended of these fields (any encoding the x87 produces).
inline Extended MakeExtended(std::uint16_t signExponent, std::uint64_t significand) {
#ifdef XOR_NATIVE_EXTENDED
  return MakeLongDouble(signExponent, significand);
#else
  return MakeSoftExtended(signExponent, significand);
#endif
}

// The biased exponent, 0 to 0x7FFF, and the sign, of either type.
template <class T>
  requires requires(T x) { SignExponent(x); }
inline int BiasedExponent(T x) {
  return SignExponent(x) & soft_extended_detail::ExponentMask;
}
template <class T>
  requires requires(T x) { SignExponent(x); }
inline bool IsNegative(T x) {
  return (SignExponent(x) & soft_extended_detail::SignBit) != 0;
}

// --- Conversions -------------------------------------------------------------
// Exact into Extended; to double rounded to nearest even (denormal doubles
// and +-inf by IEEE rules), as static_cast<double> does on the x87. On the
// x87 each is the plain conversion, so formulas written with them compile
// to the very instructions they did with long double.

#ifdef XOR_NATIVE_EXTENDED
[[gnu::always_inline]] constexpr Extended ToExtended(double d) { return d; }
[[gnu::always_inline]] constexpr Extended ToExtended(std::int32_t n) { return n; }
[[gnu::always_inline]] constexpr Extended ToExtended(std::int64_t n) { return static_cast<long double>(n); }
[[gnu::always_inline]] constexpr Extended ToExtended(std::uint64_t n) { return static_cast<long double>(n); }
#else
[[gnu::always_inline]] inline Extended ToExtended(double d) { return ToSoftExtended(d); }
[[gnu::always_inline]] constexpr Extended ToExtended(std::int32_t n) { return ToSoftExtended(n); }
[[gnu::always_inline]] constexpr Extended ToExtended(std::int64_t n) { return ToSoftExtended(n); }
[[gnu::always_inline]] constexpr Extended ToExtended(std::uint64_t n) { return ToSoftExtended(n); }
#endif

// significand * 2^(exponent - 63) as a constant of either type, exactly;
// significand's bit 63 set and the value normal.
constexpr Extended ExtendedConstant(std::uint64_t significand, int exponent) {
#ifdef XOR_NATIVE_EXTENDED
  long double scale = 1;
  for (int e = exponent - 63; e > 0; --e) scale *= 2;
  for (int e = exponent - 63; e < 0; ++e) scale /= 2;
  return static_cast<long double>(significand) * scale;
#else
  return SoftExtended{significand, static_cast<std::uint16_t>(soft_extended_detail::ExponentBias + exponent)};
#endif
}

// x as a long double, for what only shows or compares a value (a picture, a
// tolerance): exactly where long double holds every 80-bit value (the x87, a
// quad), and the nearest double-double otherwise.
inline long double AsLongDouble(Extended x) {
#if defined(XOR_NATIVE_EXTENDED)
  return x;
#elif defined(XOR_LONG_DOUBLE_IS_EXTENDED)
  return ToLongDouble(x);
#else
  const int exponent = BiasedExponent(x) == 0 ? 1 : BiasedExponent(x);
  const long double magnitude = __builtin_ldexpl(static_cast<long double>(Significand(x)), exponent - 16383 - 63);
  return IsNegative(x) ? -magnitude : magnitude;
#endif
}

// --- The report's digits -------------------------------------------------------

// |x| to 18 significant decimal digits, rounded to nearest even, exactly
// (DecimalDigits18 on the fields); x finite.
inline DecimalDigits DecimalDigits18(SoftExtended x) { return DecimalDigits18(x.signExponent, x.significand); }
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
inline DecimalDigits DecimalDigits18(long double x) { return DecimalDigits18(SignExponent(x), Significand(x)); }
#endif

}  // namespace xt
