// The report number against the exact rational reference: the documented
// examples, the roundings that carry, the edge at 5e-11, large values and the
// scientific form, and a seeded sweep over many magnitudes; and against the
// C library's conversion, which it replaced.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/reference.h"
#include "tests/support/trainer_model.h"
#include "tests/support/x87.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {
std::string Formatted(long double x) {
  char out[ReportNumberMax];
  const std::size_t n = FormatError(FromX87(x), out);
  return std::string(out, n);
}

void ExpectMatchesReference(long double x) {
  const std::string expected = ReferenceFormat(x);
  EXPECT_EQ(Formatted(x), expected) << "error " << Hex(x);
}

// Exact values with their hand-derived text: these also hold the reference
// itself to the rules.
struct Known {
  long double value;
  const char* text;
};

// The stored real nearest to 2/3: round(2/3 * 2^40) / 2^40.
const long double TwoThirds48 = 733007751851.0L / 1099511627776.0L;

const Known KnownValues[] = {
    {0.0L, "0.0000000000"},
    {0.25L, "0.2500000000"},
    {0.5L, "0.5000000000"},
    {TwoThirds48, "0.6666666667"},
    {0.99999999996L, "1.0000000000"},
    {12.5L, "12.5000000000"},
    {4e-11L, "0.0000000000"},
    {6e-11L, "0.0000000001"},
    // Carries through nines, some into a new leading digit.
    {0.99999999995L, "1.0000000000"},
    {9.99999999995L, "10.0000000000"},
    {99.999999999951L, "100.0000000000"},
    {0.999999999949L, "0.9999999999"},
    {0.00000000015L, "0.0000000002"},
    // 10^8 and more: digits past the 18th are written as 0.
    {123456789.123456789L, "123456789.1234567890"},
    {1e20L, "100000000000000000000.0000000000"},
    {0x1p63L, "9223372036854775810.0000000000"},
    // A tie at the 18th digit (2^24 + 2^-11 has 19 digits ending in 5) goes
    // to the even digit.
    {16777216.00048828125L, "16777216.0004882812"},
    {16777216.00048828125L + 0x1p-39L, "16777216.0004882813"},
    // Scientific form from 10^36, with its leading blank.
    {1e36L, " 1.00000000000000000E+0036"},
    {1.5e300L, " 1.50000000000000000E+0300"},
    {LDBL_MAX, " 1.18973149535723177E+4932"},
    {LDBL_TRUE_MIN, "0.0000000000"},
};

TEST(FormatError, KnownValuesAndReferenceAgree) {
#ifndef XOR_LONG_DOUBLE_IS_EXTENDED
  GTEST_SKIP() << "its values step and round as the x87's long double, which this machine has not";
#endif
  for (const Known& k : KnownValues) {
    EXPECT_EQ(ReferenceFormat(k.value), k.text) << "reference, error " << Hex(k.value);
    EXPECT_EQ(Formatted(k.value), k.text) << "error " << Hex(k.value);
  }
}

TEST(FormatError, NearFiveTimesTenToTheMinusEleven) {
#ifndef XOR_LONG_DOUBLE_IS_EXTENDED
  GTEST_SKIP() << "its values step and round as the x87's long double, which this machine has not";
#endif
  // Walk the extended values around 5e-11: those just below it whose 18-digit
  // string is already 5.00000000000000000e-11 round up like 5e-11 itself,
  // the ones further down give zeros.
  long double x = 5e-11L;
  for (int i = 0; i < 40; ++i) x = std::nextafterl(x, 0.0L);
  bool sawZeros = false, sawUp = false;
  for (int i = 0; i < 80; ++i, x = std::nextafterl(x, 1.0L)) {
    const std::string expected = ReferenceFormat(x);
    sawZeros |= expected == "0.0000000000";
    sawUp |= expected == "0.0000000001";
    EXPECT_EQ(Formatted(x), expected) << "error " << Hex(x);
  }
  EXPECT_TRUE(sawZeros && sawUp);
  EXPECT_EQ(Formatted(std::nextafterl(5e-11L, 0.0L)), "0.0000000001");
  EXPECT_EQ(Formatted(4.99999999999999999e-11L), "0.0000000000");
}

TEST(FormatError, AroundTenToTheThirtySix) {
  // The largest values below 10^36 whose 18 digits round up to 10^36 switch to
  // the scientific form; a little further down the fixed form has 36 digits.
  long double x = 1e36L;
  for (int i = 0; i < 300; ++i) {
    x = std::nextafterl(x, 0.0L);
    ExpectMatchesReference(x);
  }
  EXPECT_EQ(Formatted(std::nextafterl(1e36L, 0.0L)), " 1.00000000000000000E+0036");
  EXPECT_EQ(Formatted(9.9999999999999999e35L), "999999999999999990000000000000000000.0000000000");
  for (const long double v : {1e35L, 3.3e35L, 1.7014118346046923e38L, 2e36L, 1e100L}) ExpectMatchesReference(v);
}

TEST(FormatError, CarriesAtTheTenthDecimal) {
  // Values on and around each half unit of 10^-10, where the half-up rule and
  // the carry through nines decide.
  for (const long double base : {0.99999999995L, 9.99999999995L, 99.999999999951L, 999999.99999999995L,
                                 9999999.99999999995L, 99999999.99999999995L, 0.00000000005L}) {
    long double x = base;
    for (int i = 0; i < 8; ++i) x = std::nextafterl(x, 0.0L);
    for (int i = 0; i < 16; ++i, x = std::nextafterl(x, 1e30L)) ExpectMatchesReference(x);
  }
}

TEST(FormatError, SeededSweepOverMagnitudes) {
  std::mt19937_64 random(20240601);
  std::uniform_int_distribution<int> exponent(-45, 130);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t significand = random() | (std::uint64_t{1} << 63);
    ExpectMatchesReference(std::ldexp(static_cast<long double>(significand), exponent(random) - 63));
  }
  // Values within a few units of the last place of a half unit of 10^-10.
  std::uniform_int_distribution<std::uint64_t> units(0, 1000000000000000ull);
  for (int i = 0; i < 5000; ++i) {
    long double x = (static_cast<long double>(units(random)) + 0.5L) * 1e-10L;
    for (int j = 0; j < 3; ++j) x = std::nextafterl(x, 0.0L);
    for (int j = 0; j < 6; ++j, x = std::nextafterl(x, 1e30L)) ExpectMatchesReference(x);
  }
}

// The rule as it was written on glibc's "%.17Le" (correctly rounded to
// nearest even), the C library's digits in place of DecimalDigits18.
std::string CLibraryFormat(long double error) {
  char sci[40];
  std::snprintf(sci, sizeof sci, "%.17Le", error);
  char digits[18];
  digits[0] = sci[0];
  std::memcpy(digits + 1, sci + 2, 17);
  const int p = std::atoi(sci + 20);
  char out[ReportNumberMax];
  char* o = out;
  if (p >= 36) {
    o += std::snprintf(o, ReportNumberMax, " %c.%.17sE+%04d", digits[0], digits + 1, p);
    return std::string(out, o);
  }
  const int kept = p + 11;
  if (kept >= 18) {
    for (int i = 0; i <= p; ++i) *o++ = i < 18 ? digits[i] : '0';
    *o++ = '.';
    for (int i = p + 1; i < p + 11; ++i) *o++ = i < 18 ? digits[i] : '0';
    return std::string(out, o);
  }
  unsigned long long n = 0;
  for (int i = 0; i < kept; ++i) n = n * 10 + static_cast<unsigned long long>(digits[i] - '0');
  if (kept >= 0 && digits[kept] >= '5') ++n;
  std::snprintf(out, sizeof out, "%llu.%010llu", n / 10'000'000'000ull, n % 10'000'000'000ull);
  return out;
}

TEST(FormatError, AsTheCLibrarysConversionGave) {
  std::mt19937_64 random(77);
  std::uniform_int_distribution<int> exponent(-16445, 16383);
  for (const Known& k : KnownValues) EXPECT_EQ(Formatted(k.value), CLibraryFormat(k.value)) << Hex(k.value);
  for (int i = 0; i < 50000; ++i) {
    const std::uint64_t significand = random() | (std::uint64_t{1} << 63);
    // Most of them near the report's range, the rest anywhere.
    const int e = i % 4 == 0 ? exponent(random) : static_cast<int>(random() % 200) - 80;
    const long double x = std::ldexp(static_cast<long double>(significand), e - 63);
    ASSERT_EQ(Formatted(x), CLibraryFormat(x)) << Hex(x);
  }
}
}  // namespace
