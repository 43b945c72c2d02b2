// The fatal runtime error's report and exit code, the x87 set-up, and the
// machine's extended arithmetic against the exact model the other tests rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numeric/numeric.h"
#include "numeric/simd/arch.h"
#include "tests/support/reference.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {
void MarkFlush() { std::fputs("pending console output\n", stdout); }

TEST(RunErrorDeathTest, ReportsCodeAndLocationThenExits) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        RunError(ErrorOverflow);
      },
      testing::ExitedWithCode(205), "^Runtime error 205 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        RunError(ErrorInvalid);
      },
      testing::ExitedWithCode(207), "^Runtime error 207 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
}

TEST(RunErrorDeathTest, WritesPendingConsoleOutputFirst) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        SetFatalFlush(MarkFlush);
        Narrow(ExtendedConstant(std::uint64_t{1} << 63, 127));
      },
      testing::ExitedWithCode(205), "^pending console output\nRuntime error 205 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
}

#if XOR_TARGET(X87)  // the x87's control word
std::uint16_t ControlWord() {
  std::uint16_t control = 0;
  asm volatile("fnstcw %0" : "=m"(control));
  return control;
}

TEST(SetupArithmetic, SelectsFullPrecisionAndRoundToNearest) {
  const std::uint16_t skewed = 0x0A7F;  // 53-bit precision, rounding up
  asm volatile("fldcw %0" : : "m"(skewed));
  SetupArithmetic();
  const std::uint16_t control = ControlWord();
  EXPECT_EQ((control >> 8) & 3, 3) << std::hex << control;  // 64-bit significand
  EXPECT_EQ((control >> 10) & 3, 0) << std::hex << control;  // to nearest
  volatile long double one = 1.0L;
  volatile long double lastBit = 0x1p-63L;
  volatile long double halfLastBit = 0x1p-64L;
  EXPECT_TRUE(SameBits(one + lastBit, 1.0L + 0x1p-63L)) << Hex(one + lastBit);
  EXPECT_TRUE(SameBits(one + halfLastBit, 1.0L)) << Hex(one + halfLastBit);  // tie to even
}
#endif

std::uint64_t Next(std::uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  return state;
}

// A random extended value with its binary exponent in [low, high).
long double RandomExtended(std::uint64_t& state, int low, int high) {
  const std::uint64_t significand = Next(state) | (std::uint64_t{1} << 63);
  const int exponent = low + static_cast<int>(Next(state) >> 40) % (high - low);
  const long double x = std::ldexp(static_cast<long double>(significand), exponent - 63);
  return (Next(state) >> 63) != 0 ? -x : x;
}

// The other tests model extended arithmetic with MPFR; this holds the model
// and the machine's extended arithmetic to each other, denormal and
// overflowing results included: the x87 where long double is the 80-bit
// format, else Extended, the software type the formulas run on there (held
// to the x87 bit for bit on x86-64 by its own tests).
struct MachineResults {
  long double sum, difference, product, quotient;
};

MachineResults Machine(long double a, long double b) {
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
  volatile long double va = a;
  volatile long double vb = b;
  return {va + vb, va - vb, va * vb, va / vb};
#elif defined(XOR_REFERENCE_HOLDS_EXTENDED)
  const Extended x = FromX87(a), y = FromX87(b);
  return {ToX87(x + y), ToX87(x - y), ToX87(x * y), ToX87(x / y)};
#else
  return {a, b, a, b};  // not reached: the test is skipped
#endif
}

TEST(ExtendedArithmetic, MatchesTheExactModel) {
#ifndef XOR_REFERENCE_HOLDS_EXTENDED
  GTEST_SKIP() << "long double cannot hold every extended value on this machine";
#endif
  SetupArithmetic();
  struct Range {
    int low, high;
  };
  // Near 1, across the whole range, and where products and quotients fall
  // into denormals or overflow.
  const Range ranges[] = {{-3, 3}, {-16382, 16384}, {-8230, -8180}, {8180, 8200}, {-16400, -16300}};
  std::uint64_t state = 42;
  int failures = 0;
  for (const Range& range : ranges) {
    for (int i = 0; i < 5000; ++i) {
      const long double a = RandomExtended(state, range.low, range.high);
      long double b = RandomExtended(state, range.low, range.high);
      if (i % 8 == 0) b = ExtMul(a, std::ldexp(1.0L, static_cast<int>(Next(state) >> 58) - 32));  // cancellation
      const MachineResults machine = Machine(a, b);
      const struct {
        const char* op;
        long double machine, model;
      } results[] = {{"+", machine.sum, ExtAdd(a, b)},
                     {"-", machine.difference, ExtSub(a, b)},
                     {"*", machine.product, ExtMul(a, b)},
                     {"/", machine.quotient, ExtDiv(a, b)}};
      for (const auto& r : results) {
        if (!SameBits(r.machine, r.model) && ++failures <= 20) {
          ADD_FAILURE() << Hex(a) << " " << r.op << " " << Hex(b) << ": machine " << Hex(r.machine) << ", model "
                        << Hex(r.model);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}
}  // namespace
