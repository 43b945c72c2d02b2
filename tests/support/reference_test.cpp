// Checks of the exact references themselves, where they do more than the
// rules they model: rounding into the extended format, the extended values
// they make without long double arithmetic, the fast integer widening
// against the rational one, and the models' failures where the system stops.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "tests/support/reference.h"

namespace {
// The exponent is split by sign because GMP's shift counts are unsigned. The result is exact at
// any size: Power2(-16446) is the fraction 1/2^16446, far below what a double could hold.
mpq_class Power2(long e) {
  mpq_class q = 1;
  if (e >= 0) {
    mpq_mul_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(e));
  } else {
    mpq_div_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(-e));
  }
  return q;
}

// The expected values as the format's fields, so that every machine checks
// the same bits; on the x87 they are also the hardware's own values.
ExtendedImage Image(std::uint16_t signExponent, std::uint64_t significand) { return {significand, signExponent}; }
// The integer bit, which the extended format stores explicitly: set in the normal numbers below,
// clear in the denormals and zero.
constexpr std::uint64_t Lead = std::uint64_t{1} << 63;

// Pins RoundToExtended on rationals to fixed fields. The later tests use it as their yardstick, so
// a failure here casts doubt on theirs too.
TEST(Reference, RoundsRationalsToExtendedTiesToEven) {
#ifndef XOR_REFERENCE_HOLDS_EXTENDED
  GTEST_SKIP() << "long double cannot hold every extended value on this machine";
#endif
  struct Case {
    const char* name;
    mpq_class exact;
    ExtendedImage expected;
  };
  // Above 1 the step is 2^-63, so 1 + 2^-64 is a tie and goes down to the even Lead, while 1 + 3 *
  // 2^-64 lies between Lead | 1 and Lead | 2 and goes up. The largest finite value is (2^64 - 1) *
  // 2^16320; half a step more is again a tie, and its even neighbour is infinity. Denormals count
  // in units of 2^-16445: 2^-16440 / 3 is 32/3 units, hence 11.
  const Case cases[] = {
      {"exact one", 1, Image(0x3FFF, Lead)},
      {"tie to even below", 1 + Power2(-64), Image(0x3FFF, Lead)},
      {"tie to even above", 1 + 3 * Power2(-64), Image(0x3FFF, Lead | 2)},
      {"one third", mpq_class(1, 3), Image(0x3FFD, 0xAAAAAAAAAAAAAAAB)},
      {"largest finite", Power2(16384) - Power2(16384 - 64), Image(0x7FFE, ~std::uint64_t{0})},
      {"rounds up to overflow", Power2(16384) - Power2(16384 - 65), Image(0x7FFF, Lead)},
      {"smallest denormal", Power2(-16445), Image(0, 1)},
      {"half the smallest denormal ties to zero", Power2(-16446), Image(0, 0)},
      {"just above half the smallest denormal", Power2(-16446) + Power2(-16500), Image(0, 1)},
      {"one and a half smallest denormals tie to two", 3 * Power2(-16446), Image(0, 2)},
      {"denormal rounds on its grid", Power2(-16440) / 3, Image(0, 11)},  // 10.67 steps
      {"negative denormal", -5 * Power2(-16445), Image(0x8000, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(RoundToExtended(c.exact)), Hex(FromImage(c.expected)));
  }
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
  // The same fields are the x87's values.
  const long double x87[] = {1.0L,           1.0L,     1.0L + 0x1p-62L, 1.0L / 3,          LDBL_MAX,
                             INFINITY,       LDBL_TRUE_MIN, 0.0L,     LDBL_TRUE_MIN,     2 * LDBL_TRUE_MIN,
                             11 * LDBL_TRUE_MIN, -5 * LDBL_TRUE_MIN};
  // The tables are paired by index, so a new case needs its x87 value at the same position. This
  // checks only the count; the loop checks the pairing.
  static_assert(std::size(x87) == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Hex(FromImage(cases[i].expected)), Hex(x87[i])) << cases[i].name;
  }
#endif
}

// Rationals and a wide enough MPFR number both hold an extended value exactly, so rounding back
// must give the same bits through either overload of RoundToExtended.
TEST(Reference, ExactValueRoundTripsThroughRationalAndMpfr) {
#ifndef XOR_REFERENCE_HOLDS_EXTENDED
  GTEST_SKIP() << "long double cannot hold every extended value on this machine";
#endif
  // Zero appears only as +0, since a rational has no signed zero and could not give -0 back. The
  // last entry is 2^127 - 2^87, the largest value a Real48 holds.
  const long double values[] = {0.0L,
                                1.0L,
                                -ExtendedOf("0.1"),
                                ExtendedLargest(),
                                -ExtendedLargest(),
                                ExtendedSmallestNormal(),
                                ExtendedSmallestDenormal(),
                                FromImage(Image(0, Lead - 1)),  // the largest denormal
                                0x1p-128L,
                                0x1.fffffffffep126L};
  for (long double x : values) {
    SCOPED_TRACE(Hex(x));
    EXPECT_TRUE(SameBits(RoundToExtended(ExactValue(x)), x));
    mpfr_t m;
    // 200 bits exceed the format's 64-bit significand, so the conversion is exact and its rounding
    // mode has no effect; the only rounding is the one under test.
    mpfr_init2(m, 200);
#if defined(__powerpc64__) && defined(__LONG_DOUBLE_IEEE128__)
    SetExtended(m, x);  // MPFR's long double is the double-double there
#else
    mpfr_set_ld(m, x, MPFR_RNDN);
#endif
    EXPECT_TRUE(SameBits(RoundToExtended(m), x));
    mpfr_clear(m);
  }
  // Fixed values as anchors: a round trip alone would also pass if both directions were wrong in
  // the same way.
  EXPECT_EQ(ExactValue(0.75L), mpq_class(3, 4));
  EXPECT_EQ(ExactValue(ExtendedSmallestDenormal()), Power2(-16445));
  EXPECT_EQ(ExactValue(ExtendedLargest()), Power2(16384) - Power2(16384 - 64));
  EXPECT_EQ(ExactValue(ExtendedSmallestNormal()), Power2(-16382));
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
  EXPECT_TRUE(SameBits(ExtendedLargest(), LDBL_MAX));
  EXPECT_TRUE(SameBits(ExtendedSmallestNormal(), LDBL_MIN));
  EXPECT_TRUE(SameBits(ExtendedSmallestDenormal(), LDBL_TRUE_MIN));
#endif
}

// Decimal numbers rounded once, as the x87's literals and strtold round them;
// the exact rounding of each is also checked on the rationals.
TEST(Reference, ExtendedOfRoundsDecimalsOnce) {
#ifndef XOR_REFERENCE_HOLDS_EXTENDED
  GTEST_SKIP() << "long double cannot hold every extended value on this machine";
#endif
  struct Case {
    const char* text;
    mpq_class exact;
  };
  // The fractions spell out the same decimals, so the expected side never passes through a
  // floating-point literal, which would round first. 0x1.8p-16444 is 1.5 * 2^-16444, or 3 units of
  // the denormal grid.
  const Case cases[] = {
      {"0.1", mpq_class(1, 10)},
      {"-0.9", mpq_class(-9, 10)},
      {"1.4426950408889634074", mpq_class("14426950408889634074/10000000000000000000")},
      {"5e-11", mpq_class("5/100000000000")},
      {"0.99999999995", mpq_class("99999999995/100000000000")},
      {"1e36", mpq_class("1000000000000000000000000000000000000")},
      {"0x1.8p-16444", 3 * Power2(-16445)},  // a denormal
      {"0x1p-16446", Power2(-16446)},        // half the smallest: to zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(ExtendedOf(c.text)), Hex(RoundToExtended(c.exact)));
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
    EXPECT_EQ(Hex(ExtendedOf(c.text)), Hex(std::strtold(c.text, nullptr)));
#endif
  }
  // Too large a number gives infinity, not an exception; the throw is kept for text that is not
  // wholly a number, such as one with a literal's suffix.
  EXPECT_TRUE(std::isinf(ExtendedOf("1e5000")));
  EXPECT_THROW(ExtendedOf("1.0L"), std::invalid_argument);
}

// Steps on the format's grid, as nextafter on the x87: through zero, the
// denormals, binades and up to infinity.
TEST(Reference, NextExtendedStepsOnTheExtendedGrid) {
#ifndef XOR_REFERENCE_HOLDS_EXTENDED
  GTEST_SKIP() << "long double cannot hold every extended value on this machine";
#endif
  // Exponent field 0 with the 63 bits below the integer bit set; one step up carries into that bit
  // and gives the smallest normal.
  const long double largestDenormal = FromImage(Image(0, Lead - 1));
  struct Case {
    long double from;
    int steps;
    long double to;
  };
  // The step halves below a power of two: from 1 it is 2^-63 upwards but 2^-64 downwards, and
  // three steps below 2 make 3 * 2^-63. Both zeros are one point on the grid, so two steps down
  // from the smallest denormal reach its negative.
  const Case cases[] = {
      {1.0L, 1, 1.0L + 0x1p-63L},
      {1.0L, -1, 1.0L - 0x1p-64L},
      {-1.0L, 1, -(1.0L - 0x1p-64L)},
      {2.0L, -3, 2.0L - 3 * 0x1p-63L},
      {0.0L, 1, ExtendedSmallestDenormal()},
      {-0.0L, 1, ExtendedSmallestDenormal()},
      {0.0L, -1, -ExtendedSmallestDenormal()},
      {ExtendedSmallestDenormal(), -1, 0.0L},
      {ExtendedSmallestDenormal(), -2, -ExtendedSmallestDenormal()},
      {largestDenormal, 1, ExtendedSmallestNormal()},
      {ExtendedSmallestNormal(), -1, largestDenormal},
      {-ExtendedSmallestNormal(), 1, -largestDenormal},
      {ExtendedLargest(), 1, INFINITY},
      {-ExtendedLargest(), -1, -INFINITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(NextExtended(c.from, c.steps)), Hex(c.to)) << Hex(c.from) << " by " << c.steps;
  }
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
  // A fixed seed makes a failure repeatable. The multiplication wraps modulo 2^64, as the
  // generator needs.
  std::uint64_t state = 99;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Every fourth value is a denormal, shifted right by 0 to 63 bits so that tiny ones, whose
    // walks can cross zero, turn up as well. The others get the integer bit, which a normal number
    // must have.
    const std::uint64_t significand = i % 4 == 0 ? state >> (state % 64) : (state | Lead);
    // The remainder ends at 0x7FFE, which leaves out infinity and NaN. It can also be 0 for the
    // other values, and the mask below then clears their integer bit.
    const auto exponent = static_cast<std::uint16_t>(i % 4 == 0 ? 0 : (state >> 7) % 0x7FFF);
    const long double x = FromImage(Image(static_cast<std::uint16_t>(exponent | (state & 0x8000)),
                                          exponent == 0 ? significand & (Lead - 1) : significand));
    // The top four bits, 0 to 15, give -8 to 7 steps; 0 must return x itself.
    const int steps = static_cast<int>(state >> 60) - 8;
    long double want = x;
    const long double toward = steps < 0 ? -INFINITY : INFINITY;
    // Single steps of the library's nextafter are the independent answer. A walk past the largest
    // value stays at infinity.
    for (int k = 0; k < (steps < 0 ? -steps : steps); ++k) want = std::nextafter(want, toward);
    ASSERT_EQ(Hex(NextExtended(x, steps)), Hex(want)) << Hex(x) << " by " << steps;
  }
#endif
}

// Covers each exponent byte with 64 random mantissas and signs, 16384 values in all.
TEST(Reference, FastWideningAgreesWithRational) {
  std::uint64_t state = 12345;
  for (int exponentByte = 0; exponentByte < 256; ++exponentByte) {
    for (int k = 0; k < 64; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      Real48 r;
      r.bytes[0] = static_cast<std::uint8_t>(exponentByte);
      // Takes bits 16 to 55 of the state. The lowest bits of such a generator repeat after short
      // periods, so they are left out.
      for (int i = 1; i < 6; ++i) r.bytes[i] = static_cast<std::uint8_t>(state >> (8 * i + 8));
      const long double fast = RefWidenFast(r);
      ASSERT_EQ(ExactValue(fast), RefWiden(r)) << Hex(r);
      if (exponentByte == 0) {
        // The comparison of rationals cannot tell -0 from +0, so the sign is checked apart: with
        // exponent byte 0 it must be clear even when the random sign bit is set.
        ASSERT_FALSE(std::signbit(fast)) << Hex(r);
      }
    }
  }
}
TEST(Reference, ModelsStopWhereTheSystemDoes) {
  // The exponential has no result beyond its range, whichever the sign.
  for (const long double x : {12000.0L, -12000.0L}) EXPECT_TRUE(std::isinf(RefExp(x))) << Hex(x);
  // Farther out the result is NaN instead of infinity, so a caller that tests for infinity alone
  // would miss it.
  for (const long double x : {30000.0L, -30000.0L}) EXPECT_TRUE(std::isnan(RefExp(x))) << Hex(x);
  EXPECT_TRUE(SameBits(RefExp(0.0L), 1.0L));
  // The models' arithmetic throws instead of carrying on with inf or NaN.
  EXPECT_THROW(RefExp(Ext(-12000)), std::range_error);
  EXPECT_THROW(Ext(LDBL_MAX) * Ext(2), std::range_error);
  EXPECT_THROW(Ext(0) / Ext(0), std::range_error);
  // Just below 2^127 a Real48 steps by 2^87. This value is half a step above the largest one, so
  // it rounds up to 2^127, which has no exponent byte left.
  EXPECT_THROW(Round48(Ext(0x1p127L - 0x1p86L)), std::range_error);
  // The largest Real48: exponent byte 0xFF and all mantissa bits set, with the sign, the top bit
  // of the last byte, clear.
  EXPECT_EQ(Hex(Round48(Ext(0x1p127L - 0x1p87L))), Hex(Real48{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}));
}
}  // namespace
