// The three-at-once exponential of a layer's logistics against three calls of
// the one-at-a-time form: the same 80 bits for every lane, whichever path
// each lane takes, and where a lane ends the program, the runtime error of
// the first failing lane in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numeric/batch.h"
#include "numeric/exp-internal.h"
#include "numeric/numeric.h"
#include "numeric/simd/cpu.h"
#include "tests/support/reference.h"

using namespace xt;

namespace {

const double Log2E = ToDouble(exp_internal::Log2E);

// Doubles where the scalar form changes its course: zero and denormals (left
// to Exp), arguments y = |x| log2(e) below 2^-64 (the result rounds to 2),
// fractions with bits beyond the quick path's word (y below 2^-13), the
// place where 2^y's integer part reaches 64 (|x| about 44.36), stored
// values, and the largest arguments in range.
std::vector<double> EdgeValues() {
  std::vector<double> v = {0.0,         -0.0,      0x1p-1074, -0x1p-1074, 0x1p-1022,  -0x1p-1022, 0x1p-128,
                           -0x1p-128,   0x1p-80,   -0x1p-70,  0x1p-65,    -0x1p-65,   0x1p-64,    -0x1p-64,
                           0x1p-40,     -0x1p-30,  0x1p-20,   -0x1p-16,   0x1.8p-14,  -0x1p-14,   0x1p-13,
                           -0x1.1p-13,  0x1p-12,   0.5,       -0.5,       1.0,        -1.0,       2.0,
                           -3.0,        28.42,     -28.42,    44.0,       -44.0,      45.0,       -45.0,
                           100.0,       -100.0,    700.0,     -700.0,     11356.0,    -11356.0,   11356.5,
                           -11356.5};
  // Around 64 / log2(e) and 63 / log2(e), a few doubles either way.
  for (const double n : {63.0, 64.0, 65.0}) {
    const double at = n / Log2E;
    double up = at, down = at;
    for (int k = 0; k < 4; ++k) {
      for (const double x : {up, down}) {
        v.push_back(x);
        v.push_back(-x);
      }
      up = std::nextafter(up, 1e300);
      down = std::nextafter(down, 0.0);
    }
  }
  std::erase_if(v, ExpOfNegatedFails);  // those only in the death test
  return v;
}

// A random lane: an edge value, any double with y from below 2^-64 to the
// range's end, a stored value, or one near 2^y's word end.
double RandomLane(std::mt19937_64& rng, const std::vector<double>& edges) {
  double x = 0;
  switch (rng() % 5) {
    case 0: return edges[rng() % edges.size()];
    case 1: x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, static_cast<int>(rng() % 94) - 80) / Log2E; break;
    case 2: {
      Real48 r;
      const std::uint64_t bits = rng();
      std::memcpy(r.bytes, &bits, 6);
      r.bytes[0] = static_cast<std::uint8_t>(0x40 + bits % 0x4E);  // exponents 2^-64 .. 2^13
      x = StoredDouble(r);
      break;
    }
    case 3: x = (60.0 + static_cast<double>(rng() >> 11) * 0x1p-53 * 8.0) / Log2E; break;
    default: x = std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 30)); break;
  }
  if (rng() % 2) x = -x;
  return ExpOfNegatedFails(x) ? 1.0 : x;
}

std::string HexBits(Extended x) {
  unsigned char b[10];
  std::memcpy(b, &x, sizeof b);
  char s[24];
  std::snprintf(s, sizeof s, "%02x%02x:%02x%02x%02x%02x%02x%02x%02x%02x", b[9], b[8], b[7], b[6], b[5], b[4], b[3], b[2],
                b[1], b[0]);
  return s;
}

// The batch is built with bmi2, for the processors that take the vector pass.
bool HasBmi2() { return ProcessorHas(VectorIsa::Avx2); }
#define SKIP_WITHOUT_BMI2() \
  if (!HasBmi2()) GTEST_SKIP() << "no bmi2: the batch is not used here"

// Each lane against the scalar form, all 80 bits.
void ExpectSameAsScalar(const double (&x)[3]) {
  Extended got[3];
  ExpsOfNegatedPlusOne(x, got);
  for (int i = 0; i < 3; ++i) {
    const Extended want = ExpOfNegatedPlusOne(x[i]);
    EXPECT_EQ(std::memcmp(&got[i], &want, 10), 0)
        << "lane " << i << " of {" << Hex(x[0]) << ", " << Hex(x[1]) << ", " << Hex(x[2]) << "}: " << HexBits(got[i])
        << ", want " << HexBits(want);
  }
}

// Every edge value in every lane, beside ordinary neighbours and beside
// other edge values; then random triples.
TEST(ExpsOfNegatedPlusOne, EdgeValuesInEveryLaneMatchTheScalarForm) {
  SKIP_WITHOUT_BMI2();
  const std::vector<double> edges = EdgeValues();
  for (const double e : edges) {
    for (const double other : {0.75, -1.25, 44.36, -44.37, 0x1p-20}) {
      ExpectSameAsScalar({e, other, other});
      ExpectSameAsScalar({other, e, other});
      ExpectSameAsScalar({other, other, e});
    }
    ExpectSameAsScalar({e, e, e});
  }
  for (std::size_t i = 0; i < edges.size(); ++i)
    for (std::size_t j = 0; j < edges.size(); j += 3) ExpectSameAsScalar({edges[i], edges[j], edges[(i + j) % edges.size()]});
}

TEST(ExpsOfNegatedPlusOne, RandomTriplesMatchTheScalarForm) {
  SKIP_WITHOUT_BMI2();
  const std::vector<double> edges = EdgeValues();
  std::mt19937_64 rng(31);
  for (int c = 0; c < 300'000; ++c) {
    double x[3];
    for (double& lane : x) lane = RandomLane(rng, edges);
    ExpectSameAsScalar(x);
    if (HasFailure()) return;
  }
}

void ExpsWithReportOnStderr(double a, double b, double c) {
  dup2(2, 1);  // RunError reports on standard output
  const double x[3] = {a, b, c};
  Extended e[3];
  ExpsOfNegatedPlusOne(x, e);
}

// 12000 is beyond the extended range (205), 30000 beyond twice it (207):
// the first failing lane decides, whatever the lanes before it.
TEST(ExpsOfNegatedPlusOneDeathTest, TheFirstFailingLaneInOrderGivesTheError) {
  SKIP_WITHOUT_BMI2();
  struct Case {
    double a, b, c;
    int code;
  };
  const Case cases[] = {
      {1, 12000, 30000, 205},      {1, 30000, 12000, 207},         {30000, 12000, 1, 207},
      {-12000, -30000, 1, 205},    {0, 0, -30000, 207},            {0x1p-1074, 12000, 30000, 205},
      {0x1p-20, -30000, 12000, 207}, {44.36, 1, 11357, 205},
  };
  for (const Case& c : cases) {
    const std::string report = "Runtime error " + std::to_string(c.code) + " at [0-9A-F]{4}:[0-9A-F]{4}\\.";
    EXPECT_EXIT(ExpsWithReportOnStderr(c.a, c.b, c.c), testing::ExitedWithCode(c.code), report)
        << c.a << ", " << c.b << ", " << c.c;
  }
}

}  // namespace
