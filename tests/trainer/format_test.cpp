// The report number against the exact rational reference: the documented
// examples, the roundings that carry, the edge at 5e-11, large values and the
// scientific form, and a seeded sweep over many magnitudes; and against the
// C library's conversion, which it replaced.
#include <gtest/gtest.h>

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
    {ExtendedOf("0.99999999996"), "1.0000000000"},
    {12.5L, "12.5000000000"},
    {ExtendedOf("4e-11"), "0.0000000000"},
    {ExtendedOf("6e-11"), "0.0000000001"},
    // Carries through nines, some into a new leading digit.
    {ExtendedOf("0.99999999995"), "1.0000000000"},
    {ExtendedOf("9.99999999995"), "10.0000000000"},
    {ExtendedOf("99.999999999951"), "100.0000000000"},
    {ExtendedOf("0.999999999949"), "0.9999999999"},
    {ExtendedOf("0.00000000015"), "0.0000000002"},
    // 10^8 and more: digits past the 18th are written as 0.
    {ExtendedOf("123456789.123456789"), "123456789.1234567890"},
    {1e20L, "100000000000000000000.0000000000"},
    {0x1p63L, "9223372036854775810.0000000000"},
    // A tie at the 18th digit (2^24 + 2^-11 has 19 digits ending in 5) goes
    // to the even digit.
    {16777216.00048828125L, "16777216.0004882812"},
    {16777216.00048828125L + 0x1p-39L, "16777216.0004882813"},
    // Scientific form from 10^36, with its leading blank.
    {ExtendedOf("1e36"), " 1.00000000000000000E+0036"},
    {ExtendedOf("1.5e300"), " 1.50000000000000000E+0300"},
    {ExtendedLargest(), " 1.18973149535723177E+4932"},
    {ExtendedSmallestDenormal(), "0.0000000000"},
};

TEST(FormatError, KnownValuesAndReferenceAgree) {
  for (const Known& k : KnownValues) {
    EXPECT_EQ(ReferenceFormat(k.value), k.text) << "reference, error " << Hex(k.value);
    EXPECT_EQ(Formatted(k.value), k.text) << "error " << Hex(k.value);
  }
}

TEST(FormatError, NearFiveTimesTenToTheMinusEleven) {
  // Walk the extended values around 5e-11: those just below it whose 18-digit
  // string is already 5.00000000000000000e-11 round up like 5e-11 itself,
  // the ones further down give zeros.
  long double x = ExtendedOf("5e-11");
  for (int i = 0; i < 40; ++i) x = NextExtended(x, -1);
  bool sawZeros = false, sawUp = false;
  for (int i = 0; i < 80; ++i, x = NextExtended(x, 1)) {
    const std::string expected = ReferenceFormat(x);
    sawZeros |= expected == "0.0000000000";
    sawUp |= expected == "0.0000000001";
    EXPECT_EQ(Formatted(x), expected) << "error " << Hex(x);
  }
  EXPECT_TRUE(sawZeros && sawUp);
  EXPECT_EQ(Formatted(NextExtended(ExtendedOf("5e-11"), -1)), "0.0000000001");
  EXPECT_EQ(Formatted(ExtendedOf("4.99999999999999999e-11")), "0.0000000000");
}

TEST(FormatError, AroundTenToTheThirtySix) {
  // The largest values below 10^36 whose 18 digits round up to 10^36 switch to
  // the scientific form; a little further down the fixed form has 36 digits.
  long double x = ExtendedOf("1e36");
  for (int i = 0; i < 300; ++i) {
    x = NextExtended(x, -1);
    ExpectMatchesReference(x);
  }
  EXPECT_EQ(Formatted(NextExtended(ExtendedOf("1e36"), -1)), " 1.00000000000000000E+0036");
  EXPECT_EQ(Formatted(ExtendedOf("9.9999999999999999e35")), "999999999999999990000000000000000000.0000000000");
  for (const char* v : {"1e35", "3.3e35", "1.7014118346046923e38", "2e36", "1e100"}) {
    ExpectMatchesReference(ExtendedOf(v));
  }
}

TEST(FormatError, CarriesAtTheTenthDecimal) {
  // Values on and around each half unit of 10^-10, where the half-up rule and
  // the carry through nines decide.
  for (const char* base : {"0.99999999995", "9.99999999995", "99.999999999951", "999999.99999999995",
                           "9999999.99999999995", "99999999.99999999995", "0.00000000005"}) {
    long double x = ExtendedOf(base);
    for (int i = 0; i < 8; ++i) x = NextExtended(x, -1);
    for (int i = 0; i < 16; ++i, x = NextExtended(x, 1)) ExpectMatchesReference(x);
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
    long double x = ExtMul(static_cast<long double>(units(random)) + 0.5L, ExtendedOf("1e-10"));
    for (int j = 0; j < 3; ++j) x = NextExtended(x, -1);
    for (int j = 0; j < 6; ++j, x = NextExtended(x, 1)) ExpectMatchesReference(x);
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
    const long double x = ExtendedNearest(std::ldexp(static_cast<long double>(significand), e - 63));
    ASSERT_EQ(Formatted(x), CLibraryFormat(x)) << Hex(x);
  }
}
}  // namespace
