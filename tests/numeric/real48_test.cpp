// The stored real against the exact references: narrowing (edge cases, a long
// seeded sweep, the fatal overflow), widening, the stored constants and the
// integer conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "numeric/numeric.h"
#include "tests/support/reference.h"
#include "tests/support/test_scale.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {
// Checks ld::Narrow, ld::Widen and IntToReal48 against reference conversions and against results
// worked out by hand. Inputs are either tables of edge cases or values drawn from a seeded
// generator, which builds extended values field by field for narrowing and raw bytes for widening.
// Two references are used: an exact one for the tables and a sample of each sweep, and a fast one
// for every sweep value. Bytes and bits are compared as well as values, because a stored zero has
// many byte patterns and -0 equals +0. Inputs too large to store end the process, so they run only
// in the death test.
constexpr std::uint64_t Lead = std::uint64_t{1} << 63;

// sig * 2^exponent, exactly.
long double Ld(std::uint64_t sig, int exponent) { return std::ldexp(static_cast<long double>(sig), exponent); }

// b0 is the exponent byte, biased so that 0x81 means 2^0. The top bit of b5 is the sign and its
// other seven bits are the highest fraction bits, with b1 the lowest.
Real48 Bytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint8_t b5) {
  return Real48{{b0, b1, b2, b3, b4, b5}};
}

// A small fast generator, so that the sweeps stay quick in a debug build.
std::uint64_t Next(std::uint64_t& state) {
  // The state steps by an odd constant, so it takes all 2^64 values before repeating; the lines
  // below only scramble a copy. A given seed therefore replays the same sweep.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The exponent must stay below 0x8000, or it would run into the sign bit.
long double FromFields(std::uint64_t significand, unsigned biasedExponent, bool negative) {
  return FromImage({significand, static_cast<std::uint16_t>(biasedExponent | (negative ? 0x8000u : 0u))});
}

// Extended values where narrowing goes wrong if done carelessly: exponents
// mostly in and around the stored range and at its two ends, significands
// whose low 24 bits sit on, just below or just above the rounding midpoint
// (also below it by less than a double's rounding can see), top bits all
// ones (carries), and a few denormals, zeros and far-out values.
long double SweepValue(std::uint64_t& state) {
  // The two draws are split into fields: a supplies the significand, its upper 40 bits the part
  // that is kept and its low 24 the part rounded away, while b makes the choices.
  const std::uint64_t a = Next(state);
  const std::uint64_t b = Next(state);
  std::uint64_t top = (a >> 24) | (Lead >> 24);  // 40 bits, leading one set
  switch (b & 15) {
    case 0: top = (std::uint64_t{1} << 40) - 1; break;
    case 1: top = std::uint64_t{1} << 39; break;
    default: break;
  }
  std::uint64_t low = a & 0xFFFFFF;
  switch ((b >> 4) & 15) {
    case 0: low = 0x800000; break;                      // on the midpoint
    case 1: low = 0x7FFFFF; break;                      // just below it
    // A double drops the last 11 bits, so 0x7FFC01 would first round to 0x800000 and then, as a
    // midpoint, wrongly go up.
    case 2: low = 0x7FF800 | (low & 0x7FF); break;      // below it, unseen by a double
    case 3: low = 0x800000 | (low & 0x7FF); break;      // on or just above it
    case 4: low = 0xFFFFFF; break;
    case 5: low = 0; break;
    default: break;
  }
  std::uint64_t significand = (top << 24) | low;
  const bool negative = ((b >> 8) & 1) != 0;
  const std::uint64_t pick = (b >> 9) % 100;
  const std::uint64_t spread = b >> 20;
  unsigned exponent;
  if (pick < 40) {
    exponent = 16255 + static_cast<unsigned>(spread % 255);  // 2^-128 .. 2^126
  } else if (pick < 55) {
    exponent = 16253 + static_cast<unsigned>(spread % 4);  // around 2^-128
  } else if (pick < 70) {
    exponent = 16507 + static_cast<unsigned>(spread % 3);  // up to 2^126
  } else if (pick < 85) {
    exponent = 16380 + static_cast<unsigned>(spread % 7);  // around 1
  } else if (pick < 95) {
    exponent = 1 + static_cast<unsigned>(spread % 32766);  // anywhere finite
  } else if (pick < 98) {
    exponent = 0;  // denormal
    // The shift of 1 to 63 clears the leading bit, as a denormal needs, yet leaves at least one
    // bit set, so the value is not zero.
    significand >>= 1 + spread % 63;
  } else {
    return negative ? -0.0L : 0.0L;
  }
  return FromFields(significand, exponent, negative);
}

TEST(Narrow, EdgeCasesMatchTheReferenceAndHandValues) {
  struct Case {
    const char* name;
    long double input;
    long double expected;  // the stored value, worked out by hand
  };
  // Forty one bits at the top exponent: 2^126 * (2 - 2^-39).
  const long double largest = 0x1p127L - 0x1p87L;
  // With 40 significant bits, the last bit of 1 is worth 2^-39, so 1 + 2^-40 is a midpoint and
  // goes away from zero, not to even. The lower end differs: a value just under 2^-128 becomes
  // zero even though rounding would carry it up to 2^-128.
  const Case cases[] = {
      {"one", 1.0L, 1.0L},
      {"midpoint above one goes up", 1 + 0x1p-40L, 1 + 0x1p-39L},
      {"negative midpoint goes down", -(1 + 0x1p-40L), -(1 + 0x1p-39L)},
      {"midpoint with odd last bit goes up", 1 + 0x3p-40L, 1 + 0x1p-38L},
      {"just above the midpoint", Ld(Lead | 0x800001, -63), 1 + 0x1p-39L},
      {"just below the midpoint, all lower bits set", Ld(Lead | 0x7FFFFF, -63), 1.0L},
      {"negative, just below the midpoint", -Ld(Lead | 0x7FFFFF, -63), -1.0L},
      {"below the midpoint by less than a double resolves", Ld(Lead | 0x7FFC01, -63), 1.0L},
      {"lower bits ignored", Ld(Lead | 0x7FFFFF, -63 + 40), 0x1p40L},
      {"carry into the exponent", 2 - 0x1p-41L, 2.0L},
      {"midpoint below two carries", 2 - 0x1p-40L, 2.0L},
      {"just below the midpoint below two", Ld(0xFFFFFFFFFF7FFFFF, -63), 2 - 0x1p-39L},
      {"negative carry", -(2 - 0x1p-41L), -2.0L},
      {"one third", ExtDiv(1, 3), Ld(0xAAAAAAAAAB, -41)},
      {"one tenth", ExtendedOf("0.1"), Ld(0xCCCCCCCCCD, -43)},
      {"smallest", 0x1p-128L, 0x1p-128L},
      {"negative smallest", -0x1p-128L, -0x1p-128L},
      {"largest extended below the smallest", Ld(~std::uint64_t{0}, -192), 0.0L},
      {"its negative", -Ld(~std::uint64_t{0}, -192), 0.0L},
      {"midpoint above the smallest", Ld(Lead | 0x800000, -191), 0x1p-128L + 0x1p-167L},
      {"half the smallest", 0x1p-129L, 0.0L},
      {"largest", largest, largest},
      {"negative largest", -largest, -largest},
      {"just below the overflow, unseen by a double", Ld(0xFFFFFFFFFF7FFFFF, 63), largest},
      {"zero", 0.0L, 0.0L},
      {"negative zero", -0.0L, 0.0L},
      {"smallest denormal", ExtendedSmallestDenormal(), 0.0L},
      {"largest denormal", NextExtended(ExtendedSmallestNormal(), -1), 0.0L},
      {"smallest normal", -ExtendedSmallestNormal(), 0.0L},
      {"below the double range", 0x1p-2000L, 0.0L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.input));
    const Real48 got = ld::Narrow(c.input);
    const std::optional<Real48> want = RefNarrow(ExactValue(c.input));
    EXPECT_EQ(Hex(got), Hex(want));
    EXPECT_EQ(Hex(RefNarrowFast(c.input)), Hex(want));
    // The hand value is checked too, so an error shared by the code and both references still
    // shows.
    EXPECT_EQ(RefWiden(got), ExactValue(c.expected)) << Hex(got);
    // Any bytes with exponent byte 0 widen to zero, so only a byte comparison catches a leftover
    // sign or fraction.
    if (c.expected == 0) {
      EXPECT_EQ(Hex(got), Hex(Real48{}));
    }
  }
}

TEST(Narrow, SeededSweepMatchesTheReferenceByteForByte) {
  constexpr int Count = 1'200'000;
  std::uint64_t state = 0x5EED0F0123456789u;
  int failures = 0;
  int skipped = 0;
  for (int i = 0; i < Count; ++i) {
    const long double v = SweepValue(state);
    const std::optional<Real48> want = RefNarrowFast(v);
    // The fast reference is itself held to the exact rational one.
    if (i % 64 == 0) {
      const std::optional<Real48> exact = RefNarrow(ExactValue(v));
      if (exact.has_value() != want.has_value() || (exact && !SameBytes(*exact, *want))) {
        ADD_FAILURE() << "references disagree on " << Hex(v) << ": " << Hex(want) << " vs " << Hex(exact);
      }
    }
    if (!want) {  // ends the program; the death tests cover it
      ++skipped;
      continue;
    }
    const Real48 got = ld::Narrow(v);
    // Each mismatch is counted but only the first 20 are printed; the total is checked after the
    // loop.
    if (!SameBytes(got, *want) && ++failures <= 20) {
      ADD_FAILURE() << "ld::Narrow(" << Hex(v) << ") = " << Hex(got) << ", want " << Hex(want);
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LT(skipped, Count / 5);  // the sweep mostly exercises stored values
}

constexpr const char* Report205 = "Runtime error 205 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r?\n?";

TEST(NarrowDeathTest, AboveTheRangeEndsWithRuntimeError205) {
  // The first value is the midpoint between the largest stored value, 2^127 - 2^87, and 2^127. It
  // rounds away from zero and no longer fits, so it is the smallest magnitude that fails.
  const long double cases[] = {0x1p127L - 0x1p86L, -(0x1p127L - 0x1p86L), 0x1p127L - 0x1p86L + 0x1p63L,
                               0x1p127L,           ExtendedLargest(),     INFINITY,
                               -INFINITY};
  for (long double v : cases) {
    SCOPED_TRACE(Hex(v));
    if (std::isfinite(v)) {
      EXPECT_FALSE(RefNarrow(ExactValue(v)).has_value());
    }
    // The statement runs in a child process whose stderr is matched, so dup2 sends stdout there
    // for the report to be seen.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          ld::Narrow(v);
        },
        testing::ExitedWithCode(205), Report205);
  }
}

TEST(Widen, MatchesTheReferenceExactly) {
  // The last entry has six different bytes, so a mixed-up byte order would change its value.
  const Real48 cases[] = {
      Bytes(0x81, 0, 0, 0, 0, 0),          Bytes(0x81, 0, 0, 0, 0, 0x80),
      Bytes(0x01, 0, 0, 0, 0, 0),          Bytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F),
      Bytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF), Bytes(0x80, 0x66, 0x66, 0x66, 0x66, 0x66),
      Bytes(0x01, 0x01, 0, 0, 0, 0x80),    Bytes(0x82, 0x12, 0x34, 0x56, 0x78, 0x1A),
  };
  for (const Real48& r : cases) {
    SCOPED_TRACE(Hex(r));
    EXPECT_EQ(ExactValue(ld::Widen(r)), RefWiden(r));
  }
}

TEST(Widen, ExponentByteZeroIsPositiveZero) {
  const Real48 cases[] = {Bytes(0, 0, 0, 0, 0, 0x80), Bytes(0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
                          Bytes(0, 1, 0, 0, 0, 0)};
  for (const Real48& r : cases) {
    SCOPED_TRACE(Hex(r));
    // SameBits is needed because -0.0 == 0.0 would hide a sign carried over from the last byte.
    EXPECT_TRUE(SameBits(ld::Widen(r), 0.0L)) << Hex(ld::Widen(r));
    EXPECT_EQ(Hex(ld::Narrow(ld::Widen(r))), Hex(Real48{}));
  }
}

TEST(Widen, SeededSweepIsExactAndRoundTrips) {
  std::uint64_t state = 0xB17E5u;
  int failures = 0;
  for (int i = 0; i < Scaled(1'000'000); ++i) {
    const std::uint64_t bits = Next(state);
    Real48 r;
    // Every six-byte pattern is a legal input, so random bits need no filtering. About one in 256
    // has exponent byte 0.
    std::memcpy(r.bytes, &bits, 6);
    const long double wide = ld::Widen(r);
    bool ok = SameBits(wide, RefWidenFast(r));
    if (i % 64 == 0) ok = ok && ExactValue(wide) == RefWiden(r);
    // Narrowing gives the bytes back (exponent byte 0: the six zero bytes),
    // so widening again gives the same value.
    const Real48 back = ld::Narrow(wide);
    // Widening loses nothing, since 40 significant bits fit in 64, so narrowing has nothing to
    // round and cannot overflow here.
    ok = ok && SameBytes(back, r.bytes[0] == 0 ? Real48{} : r) && SameBits(ld::Widen(back), wide);
    if (!ok && ++failures <= 20) {
      ADD_FAILURE() << Hex(r) << " widens to " << Hex(wide) << ", want " << Hex(RefWidenFast(r)) << "; back "
                    << Hex(back);
    }
  }
  EXPECT_EQ(failures, 0);
}

std::string Decimal16(long double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.16Lg", x);
  return text;
}

TEST(StoredConstants, HaveTheirBytesAndValues) {
  EXPECT_EQ(Hex(ld::Narrow(1.0L)), Hex(Bytes(0x81, 0, 0, 0, 0, 0)));
  EXPECT_EQ(Hex(ld::Narrow(-1.0L)), Hex(Bytes(0x81, 0, 0, 0, 0, 0x80)));
  EXPECT_EQ(Hex(ld::Narrow(ExtendedOf("0.9"))), Hex(Bytes(0x80, 0x66, 0x66, 0x66, 0x66, 0x66)));
  // 0.9 is 1.8 * 2^-1, whose last stored bit is worth 2^-40. The dropped part is 0.4 of that bit,
  // so it rounds down by about 3.64e-13, which 16 digits make visible.
  EXPECT_EQ(Decimal16(ld::Widen(ld::Narrow(ExtendedOf("0.9")))), "0.8999999999996362");
  EXPECT_EQ(Decimal16(ld::Widen(ld::Narrow(ExtendedOf("0.99999")))), "0.9999900000002526");
  EXPECT_EQ(Hex(ld::Narrow(0x1p-128L)), Hex(Bytes(0x01, 0, 0, 0, 0, 0)));
  EXPECT_EQ(Hex(ld::Narrow(0x1p127L - 0x1p87L)), Hex(Bytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F)));
}

TEST(IntToReal48, ConvertsExactly) {
  std::vector<std::int32_t> cases = {0, 1, -1, 2, -2, 3, 100, -1000, INT32_MAX, INT32_MIN, INT32_MIN + 1, 0x55555555};
  // k stops at 30 because 2^31 does not fit in an int32; INT32_MIN is in the list above instead.
  for (int k = 0; k < 31; ++k) {
    cases.push_back(std::int32_t{1} << k);
    cases.push_back(-(std::int32_t{1} << k));
  }
  for (std::int32_t n : cases) {
    SCOPED_TRACE(n);
    const Real48 got = IntToReal48(n);
    // An int32 needs at most 32 significant bits, so no rounding occurs and widening must return n
    // itself.
    EXPECT_EQ(Hex(got), Hex(RefNarrow(n)));
    EXPECT_EQ(RefWiden(got), n);
  }
  // -2^31 has exponent byte 0x81 + 31 = 0xA0 and no fraction, only the sign. Its magnitude does
  // not fit in an int32, so a plain negation would overflow.
  EXPECT_EQ(Hex(IntToReal48(INT32_MIN)), Hex(Bytes(0xA0, 0, 0, 0, 0, 0x80)));
  // 2^31 - 1 is 31 one bits: exponent byte 0x81 + 30 = 0x9F, then 30 fraction ones filling 0x7F,
  // 0xFF, 0xFF and the top seven bits of 0xFE.
  EXPECT_EQ(Hex(IntToReal48(INT32_MAX)), Hex(Bytes(0x9F, 0x00, 0xFE, 0xFF, 0xFF, 0x7F)));
}
}  // namespace
