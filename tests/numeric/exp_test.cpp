// The exponential against MPFR: 2^y correctly rounded bit for bit on each of
// its paths, exp(x) as the product, power and reciprocal each rounded once,
// the fatal thresholds, and the generated constants of the integer scheme;
// Exp(-x) from a double's bits the same to the bit.
#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/exp-internal.h"
#include "numeric/exp-table.h"
#include "numeric/numeric.h"
#include "tests/support/reference.h"
#include "tests/support/test_scale.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {

using u128 = unsigned __int128;
using namespace exp_table;

// An MPFR number that frees itself.
struct Big {
  explicit Big(mpfr_prec_t precision) { mpfr_init2(v, precision); }
  ~Big() { mpfr_clear(v); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
  mpfr_t v;
};

// Every value below is an extended one on any machine: stepped on the
// format's grid, and where arithmetic makes it, rounded by the MPFR model
// (on the x87 the very values the hardware gives).
long double Next(long double v, int steps) { return NextExtended(v, steps); }

// The decimal constants the arguments are scaled by, as the x87's literals.
const long double Log2E17 = ExtendedOf("1.4426950408889634");
const long double Log2E20 = ExtendedOf("1.4426950408889634074");

// A y with the given exponent (y in [2^e, 2^(e+1))) and random significand.
long double RandomInBinade(std::mt19937_64& rng, int e) {
  const std::uint64_t significand = rng() | (std::uint64_t{1} << 63);
  return std::ldexp(static_cast<long double>(significand), e - 63);
}

// f(x) has the same 80 bits as the reference ref(x).
#define EXPECT_SAME_AS_REFERENCE(f, ref, x)                                       \
  do {                                                                           \
    const long double x_ = (x);                                                  \
    const long double want_ = ref(x_);                                           \
    const long double got_ = f(x_);                                              \
    EXPECT_TRUE(SameBits(got_, want_))                                           \
        << #f "(" << Hex(x_) << ") = " << Hex(got_) << ", want " << Hex(want_);  \
  } while (0)
#define EXPECT_POW2(y) EXPECT_SAME_AS_REFERENCE(ld::Pow2, RefPow2, y)
#define EXPECT_EXP(x) EXPECT_SAME_AS_REFERENCE(ld::Exp, RefExp, x)

TEST(ExpConstants, Log2EIsNearestExtended) {
  const long double want = RefLog2E();
  EXPECT_TRUE(SameBits(ld::ExpArgument(1.0L), want)) << Hex(ld::ExpArgument(1.0L)) << " want " << Hex(want);
  EXPECT_TRUE(SameBits(ld::ExpArgument(-1.0L), want));
}

// round(v * 2^scale), compared with the generated words (most significant first).
void ExpectFixed(const Big& v, int scale, std::vector<std::uint64_t> words, const std::string& what) {
  Big t(1024);
  mpfr_mul_2si(t.v, v.v, scale, MPFR_RNDN);
  mpz_t want, got;
  mpz_inits(want, got, static_cast<mpz_ptr>(nullptr));
  mpfr_get_z(want, t.v, MPFR_RNDN);
  for (const std::uint64_t word : words) {
    mpz_mul_2exp(got, got, 32);
    mpz_add_ui(got, got, word >> 32);
    mpz_mul_2exp(got, got, 32);
    mpz_add_ui(got, got, word & 0xFFFFFFFF);
  }
  EXPECT_EQ(mpz_cmp(want, got), 0) << what;
  mpz_clears(want, got, static_cast<mpz_ptr>(nullptr));
}

void ExpectFixed(const Big& v, int scale, u128 got, const std::string& what) {
  ExpectFixed(v, scale, {static_cast<std::uint64_t>(got >> 64), static_cast<std::uint64_t>(got)}, what);
}

TEST(ExpConstants, GeneratedTablesAreNearestFixedPoint) {
  Big v(1024);
  for (int j = 0; j < 64; ++j) {
    mpfr_set_si(v.v, j, MPFR_RNDN);
    mpfr_div_si(v.v, v.v, 64, MPFR_RNDN);
    mpfr_exp2(v.v, v.v, MPFR_RNDN);
    ExpectFixed(v, 127, Pow2Coarse[j], "2^(" + std::to_string(j) + "/64)");
    mpfr_set_si(v.v, j, MPFR_RNDN);
    mpfr_div_si(v.v, v.v, 4096, MPFR_RNDN);
    mpfr_exp2(v.v, v.v, MPFR_RNDN);
    ExpectFixed(v, 127, Pow2Fine[j], "2^(" + std::to_string(j) + "/4096)");
  }
  const u128 coefficients[] = {Pow2Coef1, Pow2Coef2, Pow2Coef3, Pow2Coef4, Pow2Coef5, Pow2Coef6};
  const int scales[] = {140, 140, 104, 118, 118, 118};
  const std::uint64_t quick[] = {Pow2Quick1, Pow2Quick2, Pow2Quick3, Pow2Quick4, Pow2Quick5};
  for (int k = 1; k <= 6; ++k) {
    // ln(2)^k / k! / 4096^k: the series of 2^(u/4096) - 1.
    Big f(1024);
    mpfr_const_log2(v.v, MPFR_RNDN);
    mpfr_pow_ui(v.v, v.v, static_cast<unsigned long>(k), MPFR_RNDN);
    mpfr_fac_ui(f.v, static_cast<unsigned long>(k), MPFR_RNDN);
    mpfr_div(v.v, v.v, f.v, MPFR_RNDN);
    mpfr_div_2ui(v.v, v.v, static_cast<unsigned long>(12 * k), MPFR_RNDN);
    ExpectFixed(v, scales[k - 1], coefficients[k - 1], "a_" + std::to_string(k));
    if (k <= 5) ExpectFixed(v, k == 1 ? 76 : 90, quick[k - 1], "quick a_" + std::to_string(k));
  }
  mpfr_const_log2(v.v, MPFR_RNDN);
  ExpectFixed(v, 320, std::vector<std::uint64_t>(std::begin(Ln2Words), std::end(Ln2Words)), "ln 2");
}

TEST(Pow2, ExactAndEdgeCases) {
  std::vector<long double> cases = {0.0L,      -0.0L,          0x1p-16445L, 0x1p-16382L, 0x1p-100L,
                                    0x1p-65L,  0x1.fffffffffffffffep-65L, 0x1p-64L,
                                    0x1.71547652b82fe178p-64L,  // about 2^-64 / ln 2
                                    0x1p-63L,  0x1p-13L,       0x1p-12L,    0.5L,        1.0L,
                                    2.0L,      3.0L,           1000.0L,     16383.0L};
  for (const long double near : {1.0L, 2.0L, 16383.0L, 0x1p-13L, 0x1p-12L, 1.0L / 64, 63.0L / 64}) {
    for (int k = -3; k <= 3; ++k) cases.push_back(Next(near, k));
  }
  cases.push_back(Next(16384.0L, -1));
  cases.push_back(Next(16384.0L, -2));
  for (const long double y : cases) EXPECT_POW2(y);
  for (int n = 0; n < 16384; n += 97) {
    EXPECT_TRUE(SameBits(ld::Pow2(static_cast<long double>(n)), std::ldexp(1.0L, n))) << n;
  }
}

// Inputs where the 64 bits below the significand are random, plus the places
// where the scheme changes: near integers and the table steps j/4096.
TEST(Pow2, RandomSweepMatchesMpfr) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> anywhere(0.0, 16384.0);
  std::uniform_int_distribution<int> binade(-64, 13);
  std::uniform_int_distribution<int> integer(0, 16383);
  std::uniform_int_distribution<int> step(0, 4095);
  std::uniform_int_distribution<int> offset(-40, 40);
  for (int i = 0; i < Scaled(60000); ++i) {
    const long double below = std::ldexp(static_cast<long double>(rng() >> 11), -60);
    EXPECT_POW2(ExtAdd(static_cast<long double>(anywhere(rng)), below));
    EXPECT_POW2(RandomInBinade(rng, binade(rng)));
    EXPECT_POW2(RandomInBinade(rng, -1 - (i % 20)));  // small y, many binades
    const long double n = integer(rng);
    EXPECT_POW2(Next(n, offset(rng)));
    EXPECT_POW2(Next(n + step(rng) / 4096.0L, offset(rng)));
  }
}

// y tiny gives 2^y = 1 + y ln 2 + ..., and y's unit is far below the
// result's: y = log2(midpoint) rounded lands 2^y as close to a midpoint as
// the fast path can never decide, so these run the wide path.
TEST(Pow2, NearMidpointsMatchMpfr) {
  std::mt19937_64 rng(7);
  int undecided = 0;
  for (int e = -60; e <= -33; ++e) {
    for (int i = 0; i < 40; ++i) {
      // A midpoint 1 + (2K + 1) 2^-64 with log2 of it in [2^e, 2^(e+1)).
      const long double y0 = RandomInBinade(rng, e);
      Big m(256), y(64);
      SetExtended(m.v, y0);
      mpfr_exp2(m.v, m.v, MPFR_RNDN);
      mpfr_sub_ui(m.v, m.v, 1, MPFR_RNDN);
      mpfr_mul_2ui(m.v, m.v, 63, MPFR_RNDN);
      mpfr_floor(m.v, m.v);
      mpfr_add_d(m.v, m.v, 0.5, MPFR_RNDN);
      mpfr_div_2ui(m.v, m.v, 63, MPFR_RNDN);
      mpfr_add_ui(m.v, m.v, 1, MPFR_RNDN);
      mpfr_log2(y.v, m.v, MPFR_RNDN);
      const long double hard = RoundToExtended(y.v);
      for (int k = -1; k <= 1; ++k) {
        const long double v = Next(hard, k);
        undecided += !ld::Pow2FastDecides(v);
        EXPECT_POW2(v);
      }
    }
  }
  EXPECT_GT(undecided, 100) << "the wide path was hardly exercised";
}

// The error bounds of the quick and the fast path, which decide when the next
// path runs, checked where the series is cut hardest (u near 1, the end of a
// table step) and at random, over the inputs each path takes.
void ExpectWithinBound(unsigned __int128 (*path)(long double), std::uint64_t bound, bool (*takes)(long double),
                       const char* name) {
  std::mt19937_64 rng(13);
  std::uniform_int_distribution<int> binade(-64, 13);
  std::uniform_int_distribution<int> step(1, 4096);
  Big worst(64), error(256), want(256), got(256);
  mpfr_set_ui(worst.v, 0, MPFR_RNDN);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const long double y = i % 2 == 0 ? RandomInBinade(rng, binade(rng))
                                     : Next(static_cast<long double>(rng() % 16384) + step(rng) / 4096.0L,
                                            -static_cast<int>(rng() % 1000) - 1);
    if (!takes(y)) continue;
    ++checked;
    SetExtended(want.v, y);
    mpfr_frac(want.v, want.v, MPFR_RNDN);
    mpfr_exp2(want.v, want.v, MPFR_RNDN);
    mpfr_mul_2ui(want.v, want.v, 127, MPFR_RNDN);
    const unsigned __int128 r = path(y);
    mpfr_set_ui(got.v, 0, MPFR_RNDN);
    for (const int shift : {96, 64, 32, 0}) {
      Big part(256);
      mpfr_set_ui_2exp(part.v, static_cast<unsigned long>((r >> shift) & 0xFFFFFFFF), shift, MPFR_RNDN);
      mpfr_add(got.v, got.v, part.v, MPFR_RNDN);
    }
    mpfr_sub(error.v, got.v, want.v, MPFR_RNDN);
    mpfr_abs(error.v, error.v, MPFR_RNDN);
    EXPECT_LT(mpfr_cmp_ui(error.v, bound), 0) << name << " path at y = " << Hex(y);
    if (mpfr_cmp(error.v, worst.v) > 0) mpfr_set(worst.v, error.v, MPFR_RNDN);
  }
  EXPECT_GT(checked, 10000);
  std::printf("largest %s-path error: 2^%.2f units of 2^-127, bound 2^%.0f\n", name,
              std::log2(mpfr_get_d(worst.v, MPFR_RNDN)), std::log2(static_cast<double>(bound)));
}

TEST(Pow2, FastPathStaysWithinItsBound) {
  ExpectWithinBound(ld::Pow2FastFraction, exp_internal::Pow2FastBound, [](long double) { return true; },
                    "fast");
}

TEST(Pow2, QuickPathStaysWithinItsBound) {
  ExpectWithinBound(ld::Pow2QuickFraction, exp_internal::Pow2QuickBound, ld::Pow2QuickApplies,
                    "quick");
}

TEST(Pow2, WidePathMatchesMpfr) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> binade(-64, 13);
  for (int i = 0; i < 4000; ++i) {
    const long double y = RandomInBinade(rng, binade(rng));
    const long double want = RefPow2(y);
    const long double got = ld::Pow2Wide(y);
    EXPECT_TRUE(SameBits(got, want)) << "Pow2Wide(" << Hex(y) << ") = " << Hex(got) << ", want " << Hex(want);
  }
  EXPECT_TRUE(SameBits(ld::Pow2Wide(5.0L), 32.0L));
}

// A random stored real in [-100, 100], as the network's sums are.
Real48 RandomSum(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> exponent(129 - 40, 129 + 6);
  for (;;) {
    std::uint64_t bits = rng() & ((std::uint64_t{1} << 48) - 256);
    bits |= static_cast<std::uint64_t>(exponent(rng));
    Real48 r;
    std::memcpy(r.bytes, &bits, 6);
    if (std::fabs(ld::Widen(r)) <= 100.0L) return r;
  }
}

TEST(Exp, RandomArgumentsMatchMpfr) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> wide(-11356.0, 11356.0);
  std::uniform_int_distribution<int> binade(-70, 13);
  for (int i = 0; i < 20000; ++i) {
    EXPECT_EXP(-ld::Widen(RandomSum(rng)));
    EXPECT_EXP(static_cast<long double>(wide(rng)));
    const long double small = ExtDiv(RandomInBinade(rng, binade(rng)), Log2E17);
    EXPECT_EXP(i % 2 == 0 ? small : -small);
  }
}

// The smallest positive x whose product |x| log2(e) rounds to at least `limit`.
long double FirstReaching(long double limit) {
  long double x = ExtDiv(limit, Log2E20);
  const long double log2e = RefLog2E();
  auto reaches = [&](long double v) { return ExtMul(v, log2e) >= limit; };
  while (reaches(x)) x = Next(x, -1);
  while (!reaches(x)) x = Next(x, 1);
  return x;
}

// Largest results: 2^y just below 2^16384 and 1/2^y an extended denormal.
TEST(Exp, EdgeOfTheRangeMatchesMpfr) {
  const long double last = Next(FirstReaching(16384.0L), -1);
  for (int k = 0; k < 200; ++k) {
    EXPECT_EXP(Next(last, -k));
    EXPECT_EXP(-Next(last, -k));
  }
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> top(16382.0 / 1.4426950408889634, 16384.0 / 1.4426950408889634);
  for (int i = 0; i < 2000; ++i) {
    const long double x = static_cast<long double>(top(rng));
    if (ld::ExpArgument(x) < 16384.0L) {
      EXPECT_EXP(x);
      EXPECT_EXP(-x);
    }
  }
}

TEST(Exp, ZeroGivesExactlyOne) {
  EXPECT_TRUE(SameBits(ld::Exp(0.0L), 1.0L)) << Hex(ld::Exp(0.0L));
  EXPECT_TRUE(SameBits(ld::Exp(-0.0L), 1.0L)) << Hex(ld::Exp(-0.0L));
}

// ExpOfNegated(x) and ExpOfNegatedPlusOne(x) are Exp(-x) and Exp(-x) + 1 to
// the bit, checked against the reference and against Exp itself.
void ExpectNegatedSameAsReference(double x) {
  const long double want = RefExp(-static_cast<long double>(x));
  const long double got = ld::ExpOfNegated(x);
  EXPECT_TRUE(SameBits(got, want)) << "ExpOfNegated(" << Hex(x) << ") = " << Hex(got) << ", want " << Hex(want);
  const long double wantPlusOne = ExtAdd(want, 1.0L);
  const long double gotPlusOne = ld::ExpOfNegatedPlusOne(x);
  EXPECT_TRUE(SameBits(gotPlusOne, wantPlusOne))
      << "ExpOfNegatedPlusOne(" << Hex(x) << ") = " << Hex(gotPlusOne) << ", want " << Hex(wantPlusOne);
}

void ExpectNegatedSameAsExp(double x) {
  const long double want = ld::Exp(-static_cast<long double>(x));
  EXPECT_TRUE(SameBits(ld::ExpOfNegated(x), want)) << Hex(x);
  EXPECT_TRUE(SameBits(ld::ExpOfNegatedPlusOne(x), ExtAdd(want, 1.0L))) << Hex(x);
}

// A stored real with the given exponent byte and sign, and a random fraction.
double RandomStored(std::mt19937_64& rng, int exponent, bool negative) {
  const std::uint64_t bits = (rng() & (((std::uint64_t{1} << 39) - 1) << 8)) |
                             (std::uint64_t{negative} << 47) | static_cast<std::uint64_t>(exponent);
  Real48 r;
  std::memcpy(r.bytes, &bits, 6);
  return StoredDouble(r);
}

// Whether Exp(-x) is in range: y = |x| log2(e) below 16384.
bool InRange(double x) { return ld::ExpArgument(x) < 16384.0L; }

// Every exponent a stored sum can have, both signs: those in range against
// the reference, many more against Exp.
TEST(ExpOfNegated, StoredValuesMatchMpfr) {
  std::mt19937_64 rng(17);
  for (int exponent = 1; exponent <= 255; ++exponent) {
    for (const bool negative : {false, true}) {
      for (int i = 0; i < 400; ++i) {
        const double x = RandomStored(rng, exponent, negative);
        if (!InRange(x)) continue;
        if (i < 12) ExpectNegatedSameAsReference(x);
        ExpectNegatedSameAsExp(x);
      }
    }
  }
}

// Any double, not only one with 40 significant bits; y from below 2^-64,
// where 2^y rounds to 1, up to the end of the range. Around y = 64, where
// p + 1 stops being a sum of bits in one word, sums are dense.
TEST(ExpOfNegated, AnyDoubleMatchesExp) {
  std::mt19937_64 rng(19);
  std::uniform_int_distribution<int> binade(-80, 13);
  std::uniform_real_distribution<double> nearWordEnd(60.0 / 1.4426950408889634, 68.0 / 1.4426950408889634);
  for (int i = 0; i < Scaled(200000); ++i) {
    double x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, binade(rng)) / 1.4426950408889634;
    if (i % 3 == 0) x = nearWordEnd(rng);
    if (i % 2 == 0) x = -x;
    if (InRange(x)) ExpectNegatedSameAsExp(x);
    if (i % 200 == 0 && InRange(x)) ExpectNegatedSameAsReference(x);
  }
}

TEST(ExpOfNegated, ZeroTinyAndDenormal) {
  for (const double x : {0.0, -0.0, 0x1p-128, -0x1p-128, 0x1p-1022, 0x1p-1074, -0x1p-1074, 0x1p-64, -0x1p-64, 0x1p-65}) {
    ExpectNegatedSameAsReference(x);
  }
  EXPECT_TRUE(SameBits(ld::ExpOfNegated(0.0), 1.0L));
  EXPECT_TRUE(SameBits(ld::ExpOfNegatedPlusOne(-0.0), 2.0L));
}

// |x| log2(e) formed in integers must round as the extended product does,
// ties to even included. log2(e)'s significand is 4 times an odd L, so a
// 40-bit significand m puts the product's 39 or 40 dropped bits at a tie
// exactly when m L = 2^(k - 3) modulo 2^(k - 2), k the dropped count: m is
// found modulo 2^(k - 2) from the inverse of L, the top bits free. Products
// 4 and 8 units off the tie lie beside them.
TEST(ExpOfNegated, ArgumentsAtRoundingTiesMatchMpfr) {
  const std::uint64_t odd = 0xB8AA3B295C17F0BCull >> 2;
  std::uint64_t inverse = odd;  // Newton's iteration doubles the correct low bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  ASSERT_EQ(odd * inverse, 1u);
  int ties = 0;
  for (const int k : {39, 40}) {
    const std::uint64_t modulus = std::uint64_t{1} << (k - 2);
    for (int offset = -2; offset <= 2; ++offset) {
      const std::uint64_t low = ((modulus / 2 + static_cast<std::uint64_t>(offset)) * inverse) & (modulus - 1);
      for (std::uint64_t top = 0; (top << (k - 2)) < (std::uint64_t{1} << 40); ++top) {
        const std::uint64_t m = (top << (k - 2)) | low;
        if (m < (std::uint64_t{1} << 39)) continue;
        const u128 product = u128{m} * 0xB8AA3B295C17F0BCull;
        if ((product >> 103) != (k == 40 ? 1u : 0u)) continue;  // another dropped count
        ties += offset == 0;
        for (const int e : {-30, -1, 0, 3, 10}) {
          const double x = std::ldexp(static_cast<double>(m), e - 39);
          ExpectNegatedSameAsReference(x);
          ExpectNegatedSameAsReference(-x);
        }
      }
    }
  }
  EXPECT_GT(ties, 0);

}

void ReportOnStderr() { dup2(2, 1); }  // RunError reports on standard output

void ExpWithReportOnStderr(long double x) {
  ReportOnStderr();
  ld::Exp(x);
}

const char* const Report205 = "Runtime error 205 at [0-9A-F]{4}:[0-9A-F]{4}\\.";
const char* const Report207 = "Runtime error 207 at [0-9A-F]{4}:[0-9A-F]{4}\\.";

TEST(ExpDeathTest, BeyondTheExtendedRangeIs205) {
  for (const long double x : {12000.0L, -12000.0L}) {
    EXPECT_EXIT(ExpWithReportOnStderr(x), testing::ExitedWithCode(205), Report205) << Hex(x);
  }
}

TEST(ExpDeathTest, FarBeyondIsInvalidOperation207) {
  for (const long double x : {30000.0L, -30000.0L}) {
    EXPECT_EXIT(ExpWithReportOnStderr(x), testing::ExitedWithCode(207), Report207) << Hex(x);
  }
}

TEST(ExpDeathTest, ThresholdsAreExact) {
  const long double first205 = FirstReaching(16384.0L);
  const long double first207 = FirstReaching(32768.0L);
  for (const long double sign : {1.0L, -1.0L}) {
    EXPECT_EXIT(ExpWithReportOnStderr(sign * first205), testing::ExitedWithCode(205), Report205);
    EXPECT_EXIT(ExpWithReportOnStderr(sign * Next(first207, -1)), testing::ExitedWithCode(205), Report205);
    EXPECT_EXIT(ExpWithReportOnStderr(sign * first207), testing::ExitedWithCode(207), Report207);
    const long double below = sign * Next(first205, -1);
    EXPECT_TRUE(SameBits(ld::Exp(below), RefExp(below))) << Hex(below);
  }
}

// The doubles, and the stored values, on either side of each threshold.
TEST(ExpDeathTest, NegatedThresholdsAreExp) {
  for (const long double limit : {16384.0L, 32768.0L}) {
    const int code = limit == 16384.0L ? 205 : 207;
    const char* const report = code == 205 ? Report205 : Report207;
    // The first double reaching the limit, and the first stored value: a
    // stored value steps by 2^13 units of a double.
    double first = static_cast<double>(FirstReaching(limit));
    while (ld::ExpArgument(first) >= limit) first = std::nextafter(first, 0.0);
    first = std::nextafter(first, 1e300);
    const double unit = std::ldexp(1.0, std::ilogb(first) - 39);
    const double firstStored = std::ceil(first / unit) * unit;
    for (const double x : {first, firstStored}) {
      const double below = x == first ? std::nextafter(first, 0.0) : firstStored - unit;
      for (const double sign : {1.0, -1.0}) {
        EXPECT_TRUE(ExpOfNegatedFails(sign * x)) << Hex(sign * x);
        EXPECT_EQ(ExpOfNegatedFails(sign * below), code == 207) << Hex(sign * below);
        EXPECT_EXIT({ ReportOnStderr(); ld::ExpOfNegated(sign * x); }, testing::ExitedWithCode(code), report) << Hex(x);
        EXPECT_EXIT({ ReportOnStderr(); ld::ExpOfNegatedPlusOne(sign * x); }, testing::ExitedWithCode(code), report);
        if (code == 205) {
          ExpectNegatedSameAsReference(sign * below);
        } else {
          EXPECT_EXIT({ ReportOnStderr(); ld::ExpOfNegated(sign * below); }, testing::ExitedWithCode(205), Report205);
        }
      }
    }
  }
  for (const double x : {0.0, 1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(ExpOfNegatedFails(x), !(std::fabs(x) < 1e300)) << x;
    EXPECT_EQ(ExpOfNegatedFails(-x), !(std::fabs(x) < 1e300)) << x;
  }
  const double largestStored = std::ldexp(2.0 - 0x1p-39, 126);
  EXPECT_EXIT({ ReportOnStderr(); ld::ExpOfNegatedPlusOne(-largestStored); }, testing::ExitedWithCode(207), Report207);
}

}  // namespace
