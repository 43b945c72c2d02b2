// Checks of the exact references themselves, where they do more than the
// rules they model: rounding into the extended format, the fast integer
// widening against the rational one, and the models' failures where the
// system stops.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "tests/support/reference.h"

namespace {
mpq_class Power2(long e) {
  mpq_class q = 1;
  if (e >= 0) {
    mpq_mul_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(e));
  } else {
    mpq_div_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(-e));
  }
  return q;
}

TEST(Reference, RoundsRationalsToExtendedTiesToEven) {
#ifndef XOR_LONG_DOUBLE_IS_EXTENDED
  GTEST_SKIP() << "compares with the x87's long double, which this machine has not";
#endif
  struct Case {
    const char* name;
    mpq_class exact;
    long double expected;
  };
  const Case cases[] = {
      {"exact one", 1, 1.0L},
      {"tie to even below", 1 + Power2(-64), 1.0L},
      {"tie to even above", 1 + 3 * Power2(-64), 1.0L + 0x1p-62L},
      {"one third", mpq_class(1, 3), 1.0L / 3},
      {"largest finite", Power2(16384) - Power2(16384 - 64), LDBL_MAX},
      {"rounds up to overflow", Power2(16384) - Power2(16384 - 65), INFINITY},
      {"smallest denormal", Power2(-16445), LDBL_TRUE_MIN},
      {"half the smallest denormal ties to zero", Power2(-16446), 0.0L},
      {"just above half the smallest denormal", Power2(-16446) + Power2(-16500), LDBL_TRUE_MIN},
      {"one and a half smallest denormals tie to two", 3 * Power2(-16446), 2 * LDBL_TRUE_MIN},
      {"denormal rounds on its grid", Power2(-16440) / 3, 11 * LDBL_TRUE_MIN},  // 10.67 steps
      {"negative denormal", -5 * Power2(-16445), -5 * LDBL_TRUE_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(RoundToExtended(c.exact)), Hex(c.expected));
  }
}

TEST(Reference, ExactValueRoundTripsThroughRationalAndMpfr) {
#ifndef XOR_LONG_DOUBLE_IS_EXTENDED
  GTEST_SKIP() << "compares with the x87's long double, which this machine has not";
#endif
  const long double values[] = {0.0L, 1.0L, -0.1L, LDBL_MAX, -LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN,
                                LDBL_MIN - LDBL_TRUE_MIN, 0x1p-128L, 0x1.fffffffffep126L};
  for (long double x : values) {
    SCOPED_TRACE(Hex(x));
    EXPECT_TRUE(SameBits(RoundToExtended(ExactValue(x)), x));
    mpfr_t m;
    mpfr_init2(m, 200);
    mpfr_set_ld(m, x, MPFR_RNDN);
    EXPECT_TRUE(SameBits(RoundToExtended(m), x));
    mpfr_clear(m);
  }
  EXPECT_EQ(ExactValue(0.75L), mpq_class(3, 4));
  EXPECT_EQ(ExactValue(LDBL_TRUE_MIN), Power2(-16445));
}

TEST(Reference, FastWideningAgreesWithRational) {
  std::uint64_t state = 12345;
  for (int exponentByte = 0; exponentByte < 256; ++exponentByte) {
    for (int k = 0; k < 64; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      Real48 r;
      r.bytes[0] = static_cast<std::uint8_t>(exponentByte);
      for (int i = 1; i < 6; ++i) r.bytes[i] = static_cast<std::uint8_t>(state >> (8 * i + 8));
      const long double fast = RefWidenFast(r);
      ASSERT_EQ(ExactValue(fast), RefWiden(r)) << Hex(r);
      if (exponentByte == 0) {
        ASSERT_FALSE(std::signbit(fast)) << Hex(r);
      }
    }
  }
}
TEST(Reference, ModelsStopWhereTheSystemDoes) {
  // The exponential has no result beyond its range, whichever the sign.
  for (const long double x : {12000.0L, -12000.0L}) EXPECT_TRUE(std::isinf(RefExp(x))) << Hex(x);
  for (const long double x : {30000.0L, -30000.0L}) EXPECT_TRUE(std::isnan(RefExp(x))) << Hex(x);
  EXPECT_TRUE(SameBits(RefExp(0.0L), 1.0L));
  // The models' arithmetic throws instead of carrying on with inf or NaN.
  EXPECT_THROW(RefExp(Ext(-12000)), std::range_error);
  EXPECT_THROW(Ext(LDBL_MAX) * Ext(2), std::range_error);
  EXPECT_THROW(Ext(0) / Ext(0), std::range_error);
  EXPECT_THROW(Round48(Ext(0x1p127L - 0x1p86L)), std::range_error);
  EXPECT_EQ(Hex(Round48(Ext(0x1p127L - 0x1p87L))), Hex(Real48{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}));
}
}  // namespace
