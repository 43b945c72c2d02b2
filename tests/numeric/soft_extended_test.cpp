// The software extended type bit for bit against the x87's long double
// (where there is one) and against MPFR at the format's precision and range
// (everywhere): every operation over a table of edge operands and over
// seeded random operands drawn as floating-point test suites draw them, the
// x87's NaN results from a table, code written once for both types, and the
// report's decimal digits against the C library and exact GMP arithmetic.
//
// XOR_SOFT_SWEEP sets the random cases per operation (default 10^7); the
// long sweep runs 10^9.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "numeric/decimal.h"
#include "numeric/extended.h"
#include "numeric/numeric.h"
#include "numeric/simd/arch.h"
#include "numeric/soft-extended.h"

using namespace xt;

#if defined(XOR_LONG_DOUBLE_IS_EXTENDED) && XOR_TARGET(X87)
#define HAVE_X87 1
#endif

namespace {

using u128 = unsigned __int128;

constexpr int Bias = 16383;
constexpr std::uint64_t Top = std::uint64_t{1} << 63;
constexpr std::uint64_t Ones = ~std::uint64_t{0};

SoftExtended Make(std::uint16_t signExponent, std::uint64_t significand) { return {significand, signExponent}; }

bool Same(SoftExtended a, SoftExtended b) {
  return a.significand == b.significand && a.signExponent == b.signExponent;
}

// "3FFF:8000000000000000".
std::string Hex(SoftExtended x) {
  char s[32];
  std::snprintf(s, sizeof s, "%04X:%016" PRIX64, x.signExponent, x.significand);
  return s;
}

std::string HexDouble(double d) {
  char s[24];
  std::snprintf(s, sizeof s, "%016" PRIX64, std::bit_cast<std::uint64_t>(d));
  return s;
}

bool SameDouble(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::uint64_t SweepCount() {
  const char* s = std::getenv("XOR_SOFT_SWEEP");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 10'000'000;
}

// --- The operations, three ways ----------------------------------------------

enum class Op { Add, Subtract, Multiply, Divide };

const char* Sign(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Subtract: return "-";
    case Op::Multiply: return "*";
    case Op::Divide: return "/";
  }
  return "?";
}

SoftExtended Soft(Op op, SoftExtended a, SoftExtended b) {
  switch (op) {
    case Op::Add: return Add(a, b);
    case Op::Subtract: return Subtract(a, b);
    case Op::Multiply: return Multiply(a, b);
    case Op::Divide: return Divide(a, b);
  }
  return {};
}

// The comparisons as bits: Less, LessEqual, Equal.
unsigned SoftRelations(SoftExtended a, SoftExtended b) {
  return unsigned{Less(a, b)} | unsigned{LessEqual(a, b)} << 1 | unsigned{Equal(a, b)} << 2;
}

#ifdef HAVE_X87
SoftExtended X87(Op op, SoftExtended a, SoftExtended b) {
  // Through memory, so that nothing is folded at compile time.
  volatile long double x = ToLongDouble(a), y = ToLongDouble(b);
  long double r = 0;
  switch (op) {
    case Op::Add: r = x + y; break;
    case Op::Subtract: r = x - y; break;
    case Op::Multiply: r = x * y; break;
    case Op::Divide: r = x / y; break;
  }
  return ToSoftExtended(r);
}

unsigned X87Relations(SoftExtended a, SoftExtended b) {
  volatile long double x = ToLongDouble(a), y = ToLongDouble(b);
  return unsigned{x < y} | unsigned{x <= y} << 1 | unsigned{x == y} << 2;
}

double X87ToDouble(SoftExtended a) {
  volatile long double x = ToLongDouble(a);
  return static_cast<double>(x);
}

SoftExtended X87FromDouble(double d) {
  volatile double x = d;
  return ToSoftExtended(static_cast<long double>(x));
}
#endif

// MPFR at precision 64 in the extended range: its exponents for a
// significand in [1/2, 1) run from -16444 (the smallest denormal, 2^-16445)
// to 16384. Ranges are per thread; each sweep thread sets its own.
struct ExtendedRange {
  ExtendedRange() : savedMin(mpfr_get_emin()), savedMax(mpfr_get_emax()) {
    mpfr_set_emin(-16444);
    mpfr_set_emax(16384);
  }
  ~ExtendedRange() {
    mpfr_set_emin(savedMin);
    mpfr_set_emax(savedMax);
  }
  ExtendedRange(const ExtendedRange&) = delete;
  ExtendedRange& operator=(const ExtendedRange&) = delete;
  mpfr_exp_t savedMin, savedMax;
};

// What MPFR gives for a NaN: some NaN; the x87's choice is checked apart.
constexpr SoftExtended AnyNaN{0xC000000000000000, 0xFFFF};

void SetMpfr(mpfr_ptr x, SoftExtended a) {
  const int field = a.signExponent & 0x7FFF;
  const bool negative = (a.signExponent & 0x8000) != 0;
  if (field == 0x7FFF) {
    if ((a.significand << 1) != 0) {
      mpfr_set_nan(x);
    } else {
      mpfr_set_inf(x, negative ? -1 : 1);
    }
    return;
  }
  mpfr_set_ui_2exp(x, a.significand, (field == 0 ? 1 : field) - Bias - 63, MPFR_RNDN);  // exact
  if (negative) mpfr_neg(x, x, MPFR_RNDN);
}

// An MPFR result rounded once, at 64 bits, with this ternary value, inside
// the extended range: its denormals rounded again at their last bit.
SoftExtended GetMpfr(mpfr_ptr r, int ternary) {
  static_assert(GMP_NUMB_BITS == 64);
  mpfr_subnormalize(r, ternary, MPFR_RNDN);
  if (mpfr_nan_p(r)) return AnyNaN;
  const std::uint16_t sign = mpfr_signbit(r) ? std::uint16_t{0x8000} : std::uint16_t{0};
  if (mpfr_inf_p(r)) return Make(static_cast<std::uint16_t>(sign | 0x7FFF), Top);
  if (mpfr_zero_p(r)) return Make(sign, 0);
  const long biased = mpfr_get_exp(r) - 1 + Bias;
  const std::uint64_t significand = r->_mpfr_d[0];
  if (biased >= 1) return Make(static_cast<std::uint16_t>(sign | biased), significand);
  return Make(sign, significand >> (1 - biased));
}

SoftExtended Mpfr(Op op, SoftExtended a, SoftExtended b) {
  MPFR_DECL_INIT(x, 64);
  MPFR_DECL_INIT(y, 64);
  MPFR_DECL_INIT(r, 64);
  SetMpfr(x, a);
  SetMpfr(y, b);
  int ternary = 0;
  switch (op) {
    case Op::Add: ternary = mpfr_add(r, x, y, MPFR_RNDN); break;
    case Op::Subtract: ternary = mpfr_sub(r, x, y, MPFR_RNDN); break;
    case Op::Multiply: ternary = mpfr_mul(r, x, y, MPFR_RNDN); break;
    case Op::Divide: ternary = mpfr_div(r, x, y, MPFR_RNDN); break;
  }
  return GetMpfr(r, ternary);
}

unsigned MpfrRelations(SoftExtended a, SoftExtended b) {
  MPFR_DECL_INIT(x, 64);
  MPFR_DECL_INIT(y, 64);
  SetMpfr(x, a);
  SetMpfr(y, b);
  return unsigned{mpfr_less_p(x, y) != 0} | unsigned{mpfr_lessequal_p(x, y) != 0} << 1 |
         unsigned{mpfr_equal_p(x, y) != 0} << 2;
}

double MpfrToDouble(SoftExtended a) {
  MPFR_DECL_INIT(x, 64);
  SetMpfr(x, a);
  return mpfr_get_d(x, MPFR_RNDN);
}

// The MPFR result stands for any NaN where it is one.
bool AgreesWithMpfr(SoftExtended got, SoftExtended mpfr) { return Same(got, mpfr) || (IsNaN(got) && IsNaN(mpfr)); }

// One case's verdict: empty where it holds.
std::string CheckOperation(Op op, SoftExtended a, SoftExtended b, bool withMpfr) {
  const SoftExtended got = Soft(op, a, b);
#ifdef HAVE_X87
  const SoftExtended want = X87(op, a, b);
  if (!Same(got, want)) return Hex(a) + " " + Sign(op) + " " + Hex(b) + ": " + Hex(got) + ", x87 " + Hex(want);
#endif
  if (withMpfr) {
    const SoftExtended exact = Mpfr(op, a, b);
    if (!AgreesWithMpfr(got, exact)) {
      return Hex(a) + " " + Sign(op) + " " + Hex(b) + ": " + Hex(got) + ", MPFR " + Hex(exact);
    }
  }
  return {};
}

std::string CheckRelations(SoftExtended a, SoftExtended b, bool withMpfr) {
  const unsigned got = SoftRelations(a, b);
  unsigned want = got;
#ifdef HAVE_X87
  want = X87Relations(a, b);
#endif
  if (withMpfr && want == got) want = MpfrRelations(a, b);
  if (got == want) return {};
  return Hex(a) + " vs " + Hex(b) + ": <,<=,== " + std::to_string(got) + ", expected " + std::to_string(want);
}

std::string CheckToDouble(SoftExtended a, bool withMpfr) {
  const double got = ToDouble(a);
#ifdef HAVE_X87
  const double want = X87ToDouble(a);
  if (!SameDouble(got, want)) return "ToDouble(" + Hex(a) + "): " + HexDouble(got) + ", x87 " + HexDouble(want);
#endif
  if (withMpfr && !IsNaN(a)) {
    const double exact = MpfrToDouble(a);
    if (!SameDouble(got, exact)) return "ToDouble(" + Hex(a) + "): " + HexDouble(got) + ", MPFR " + HexDouble(exact);
  }
  if (IsNaN(a) != (got != got)) return "ToDouble(" + Hex(a) + "): " + HexDouble(got);
  return {};
}

std::string CheckFromDouble(double d, bool withMpfr) {
  const SoftExtended got = ToSoftExtended(d);
#ifdef HAVE_X87
  const SoftExtended want = X87FromDouble(d);
  if (!Same(got, want)) return "from " + HexDouble(d) + ": " + Hex(got) + ", x87 " + Hex(want);
#endif
  if (withMpfr) {
    MPFR_DECL_INIT(x, 64);
    const SoftExtended exact = GetMpfr(x, mpfr_set_d(x, d, MPFR_RNDN));
    if (!AgreesWithMpfr(got, exact)) return "from " + HexDouble(d) + ": " + Hex(got) + ", MPFR " + Hex(exact);
  }
  // Back again, exactly.
  if (d == d && !SameDouble(ToDouble(got), d)) return "round trip " + HexDouble(d) + ": " + Hex(got);
  return {};
}

std::string CheckFromInteger(std::uint64_t bits) {
  const auto n = static_cast<std::int64_t>(bits);
  const auto n32 = static_cast<std::int32_t>(bits);
  const SoftExtended results[] = {ToSoftExtended(bits), ToSoftExtended(n), ToSoftExtended(n32)};
  MPFR_DECL_INIT(x, 64);
  const SoftExtended exact[] = {GetMpfr(x, mpfr_set_ui(x, bits, MPFR_RNDN)), GetMpfr(x, mpfr_set_si(x, n, MPFR_RNDN)),
                                GetMpfr(x, mpfr_set_si(x, n32, MPFR_RNDN))};
#ifdef HAVE_X87
  volatile std::uint64_t vu = bits;
  volatile std::int64_t vn = n;
  volatile std::int32_t vn32 = n32;
  const SoftExtended x87[] = {ToSoftExtended(static_cast<long double>(vu)), ToSoftExtended(static_cast<long double>(vn)),
                              ToSoftExtended(static_cast<long double>(vn32))};
#endif
  const char* const names[] = {"uint64", "int64", "int32"};
  for (int i = 0; i < 3; ++i) {
    bool ok = Same(results[i], exact[i]);
#ifdef HAVE_X87
    ok = ok && Same(results[i], x87[i]);
#endif
    if (!ok) {
      char text[24];
      std::snprintf(text, sizeof text, "%016" PRIX64, bits);
      return std::string(names[i]) + " from " + text + ": " + Hex(results[i]);
    }
  }
  return {};
}

// --- Operands ----------------------------------------------------------------

// Both signs of values at every edge of the format and of the roundings:
// zeros, denormals, the ends of the normal range, one unit either side of
// powers of two, significands whose products and sums land on midpoints
// (1.5 * (1 + 2^-63) is one), exponents 0 to 200 and 16000 apart, the
// double's range and rounding point, infinities and NaNs.
std::vector<SoftExtended> EdgeOperands() {
  std::vector<std::pair<int, std::uint64_t>> magnitudes = {
      {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, Ones >> 1}, {0, Top >> 1}, {0, (Top >> 1) + 1}, {0, 0x0000000100000000},
      {1, Top}, {1, Top + 1}, {1, Ones}, {2, Top},
      {0x7FFE, Ones}, {0x7FFE, Ones - 1}, {0x7FFE, Top}, {0x7FFD, Ones},
      {0x7FFF, Top}, {0x7FFF, 0xC000000000000000}, {0x7FFF, 0xC000000000000001}, {0x7FFF, 0x8000000000000001},
      {0x7FFF, 0x8000000000000003}, {0x7FFF, Ones},
      // The double's range: its smallest denormal's half and its smallest
      // normal, its largest finite and beyond.
      {Bias - 1075, Top}, {Bias - 1075, Top + 1}, {Bias - 1074, Top}, {Bias - 1023, Ones}, {Bias - 1022, Top},
      {Bias + 1023, Ones}, {Bias + 1023, 0xFFFFFFFFFFFFF400}, {Bias + 1023, 0xFFFFFFFFFFFFF3FF}, {Bias + 1024, Top}};
  const std::uint64_t significands[] = {Top,
                                        Top + 1,
                                        Ones,
                                        Ones - 1,
                                        0xC000000000000000,
                                        0xC000000000000001,
                                        0xAAAAAAAAAAAAAAAA,
                                        0xFFFFFFFF00000000,
                                        0x8000000000000400,  // a double's midpoint
                                        0x8000000000000C00,
                                        0x80000000000003FF};
  for (const int d : {0, 1, 2, 62, 63, 64, 65, 66, 127, 128, 129, 200, 16000}) {
    for (const std::uint64_t s : significands) {
      magnitudes.push_back({Bias + d, s});
      magnitudes.push_back({Bias - d, s});
    }
  }
  std::vector<SoftExtended> operands;
  for (const auto& [field, significand] : magnitudes) {
    operands.push_back(Make(static_cast<std::uint16_t>(field), significand));
    operands.push_back(Make(static_cast<std::uint16_t>(field | 0x8000), significand));
  }
  return operands;
}

// SplitMix64: a fast generator whose every output bit is usable.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()() {
    std::uint64_t z = state_ += 0x9E3779B97F4A7C15;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Random operands in the manner of floating-point test suites: significands
// with long runs of ones and zeros, a few bits set or cleared, one unit off
// a power of two; exponents across the whole range, at its ends, and for a
// second operand near the first (alignment by 0, 1, 63, 64, 65 bits,
// cancellation) or where the result leaves the normal range.
class Operands {
 public:
  explicit Operands(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t Pattern() {
    switch (rng_() % 7) {
      case 0: return rng_();
      case 1:
      case 2: {  // runs, as long as the whole word or as short as a bit
        const unsigned longest = 1u << (rng_() % 7);
        std::uint64_t x = 0;
        bool one = (rng_() & 1) != 0;
        for (unsigned pos = 64; pos > 0;) {
          const unsigned length = std::min(pos, 1 + static_cast<unsigned>(rng_() % longest));
          pos -= length;
          if (one) x |= (length == 64 ? Ones : (std::uint64_t{1} << length) - 1) << pos;
          one = !one;
        }
        return x;
      }
      case 3: {  // a few bits set
        std::uint64_t x = 0;
        for (std::uint64_t k = rng_() % 4; k > 0; --k) x |= std::uint64_t{1} << (rng_() % 64);
        return x;
      }
      case 4: {  // a few bits cleared
        std::uint64_t x = Ones;
        for (std::uint64_t k = rng_() % 4; k > 0; --k) x &= ~(std::uint64_t{1} << (rng_() % 64));
        return x;
      }
      case 5: return rng_() % 4;  // just above a power of two
      default: return Ones - rng_() % 4;  // just below one
    }
  }

  // An operand of this biased exponent field (0 to 0x7FFF).
  SoftExtended WithExponent(int field) {
    std::uint64_t significand = Pattern();
    if (field == 0) {
      significand = (significand & ~Top) >> (rng_() % 64);
    } else if (field == 0x7FFF) {
      significand |= Top;
      if ((rng_() & 1) != 0) significand = Top;  // infinity
    } else {
      significand |= Top;
    }
    return Make(static_cast<std::uint16_t>(static_cast<std::uint64_t>(field) | (rng_() & 1) << 15), significand);
  }

  int Exponent() {
    static constexpr int edges[] = {0, 0, 1, 2, 3, 63, 64, 65, 66, Bias - 1, Bias, Bias + 1, 0x7FFD, 0x7FFE, 0x7FFE};
    const std::uint64_t r = rng_() % 64;
    if (r < 40) return 1 + static_cast<int>(rng_() % 0x7FFE);
    if (r < 46) return Bias - 64 + static_cast<int>(rng_() % 128);
    if (r < 62) return edges[rng_() % std::size(edges)];
    return 0x7FFF;
  }

  SoftExtended Any() { return WithExponent(Exponent()); }

  // A second operand for a: for a sum, near a's exponent or a's value;
  // for a product or quotient, where the result meets the ends of the range.
  SoftExtended Partner(Op op, SoftExtended a) {
    const int ea = a.signExponent & 0x7FFF;
    const std::uint64_t r = rng_() % 8;
    if (r < 3) return Any();
    int eb;
    if (op == Op::Add || op == Op::Subtract || r < 5) {
      if (r == 7 && ea != 0x7FFF) {  // cancellation: a with its last bits changed and either sign
        SoftExtended b = a;
        b.significand ^= rng_() % 16;
        if (ea != 0) b.significand |= Top;
        b.signExponent ^= static_cast<std::uint16_t>((rng_() & 1) << 15);
        return b;
      }
      static constexpr int offsets[] = {0, 0, 1, -1, 2, -2, 63, -63, 64, -64, 65, -65, 66, -66, 128, -128};
      eb = ea + (rng_() % 4 == 0 ? static_cast<int>(rng_() % 261) - 130 : offsets[rng_() % std::size(offsets)]);
    } else {
      // The result's exponent is about ea + eb - Bias for a product and
      // ea - eb + Bias for a quotient: aim it at 0 (denormals) or 0x7FFF.
      const int target = (rng_() & 1) != 0 ? static_cast<int>(rng_() % 80) - 70 : 0x7FFF + static_cast<int>(rng_() % 5) - 3;
      eb = op == Op::Multiply ? target - ea + Bias : ea + Bias - target;
    }
    if (eb < 0 || eb > 0x7FFE) return Any();
    return WithExponent(eb);
  }

  // A double from patterns: all exponents, denormals, infinities and NaNs.
  double Double() {
    const std::uint64_t r = rng_() % 8;
    std::uint64_t field = r < 4 ? rng_() % 2048 : (r < 6 ? 0 : (r == 6 ? 2047 : 1023 + rng_() % 8 - 4));
    const std::uint64_t bits = (Pattern() & ((std::uint64_t{1} << 52) - 1)) | field << 52 | (rng_() & 1) << 63;
    return std::bit_cast<double>(bits);
  }

  // An extended value around the double's range and its ends.
  SoftExtended NearDoubleRange() {
    const std::uint64_t r = rng_() % 4;
    if (r == 0) return Any();
    const int edge = r == 1 ? Bias - 1022 : (r == 2 ? Bias - 1074 : Bias + 1023);
    return WithExponent(edge + static_cast<int>(rng_() % 130) - 65);
  }

  std::uint64_t Word() { return (rng_() & 1) != 0 ? Pattern() : rng_(); }

 private:
  Generator rng_;
};

// --- The sweep ---------------------------------------------------------------

// Runs cases 0 to count - 1 across the machine's threads, each drawing from
// a generator seeded by seed and its thread; prints the first failures.
// MPFR, the slower reference, checks every 16th case where the x87 checks
// all of them, and every case where there is no x87.
std::uint64_t Sweep(std::uint64_t count, std::uint64_t seed,
                    const std::function<std::string(Operands&, std::uint64_t index, bool withMpfr)>& check) {
#ifdef HAVE_X87
  constexpr std::uint64_t mpfrStride = 16;
#else
  constexpr std::uint64_t mpfrStride = 1;
#endif
  // MPFR's exponent range is per thread only where it was built so.
  const unsigned threads = mpfr_buildopt_tls_p() ? std::max(1u, std::thread::hardware_concurrency()) : 1;
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> pool;
  std::vector<std::string> messages(threads);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      SetupArithmetic();  // the x87's control word is per thread
      ExtendedRange range;
      Operands operands(seed * 1000 + t);
      std::string& message = messages[t];
      for (std::uint64_t i = t; i < count; i += threads) {
        const std::string failure = check(operands, i, i % mpfrStride == 0);
        if (!failure.empty() && failures.fetch_add(1) < 20) message += failure + "\n";
      }
    });
  }
  for (std::thread& th : pool) th.join();
  for (const std::string& m : messages) {
    if (!m.empty()) ADD_FAILURE() << m;
  }
  return failures.load();
}

// --- Arithmetic ----------------------------------------------------------------

class SoftExtendedOperation : public testing::TestWithParam<Op> {};

TEST_P(SoftExtendedOperation, EdgeOperandsAgainstX87AndMpfr) {
  SetupArithmetic();
  ExtendedRange range;
  const std::vector<SoftExtended> operands = EdgeOperands();
  int failures = 0;
  for (const SoftExtended a : operands) {
    for (const SoftExtended b : operands) {
      const std::string failure = CheckOperation(GetParam(), a, b, true);
      if (!failure.empty() && ++failures <= 20) ADD_FAILURE() << failure;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_P(SoftExtendedOperation, RandomSweep) {
  SetupArithmetic();
  const Op op = GetParam();
  const std::uint64_t count = SweepCount();
  const std::uint64_t failures = Sweep(count, 1 + static_cast<std::uint64_t>(op), [op](Operands& o, std::uint64_t, bool withMpfr) {
    const SoftExtended a = o.Any();
    const SoftExtended b = o.Partner(op, a);
    return (o.Word() & 1) != 0 ? CheckOperation(op, a, b, withMpfr) : CheckOperation(op, b, a, withMpfr);
  });
  EXPECT_EQ(failures, 0u) << "of " << count;
}

const char* const opNames[] = {"Add", "Subtract", "Multiply", "Divide"};
std::string OpName(const testing::TestParamInfo<Op>& info) { return opNames[static_cast<int>(info.param)]; }
// The parameter shows as the operation, not as its bytes.
void PrintTo(Op op, std::ostream* os) { *os << opNames[static_cast<int>(op)]; }

INSTANTIATE_TEST_SUITE_P(Arithmetic, SoftExtendedOperation,
                         testing::Values(Op::Add, Op::Subtract, Op::Multiply, Op::Divide), OpName);

// What the x87 gives where NaNs meet, written down, so that the rules hold
// where there is no x87 to ask: a quiet NaN over a signalling one whatever
// their significands, then the larger significand, then the positive sign;
// a subtraction takes a NaN operand unnegated; invalid operations give the
// negative default NaN.
TEST(SoftExtendedNaN, ResultsAsTheX87GivesThem) {
  const SoftExtended q1 = Make(0x7FFF, 0xC000000000000001), q2 = Make(0xFFFF, 0xC000000000000002);
  const SoftExtended s1 = Make(0x7FFF, 0x8000000000000003), s2 = Make(0xFFFF, 0x8000000000000001);
  const SoftExtended qn = Make(0xFFFF, 0xC000000000000005), qp = Make(0x7FFF, 0xC000000000000005);
  const SoftExtended one = Make(0x3FFF, Top), zero = Make(0, 0), inf = Make(0x7FFF, Top);
  const struct {
    Op op;
    SoftExtended a, b, result;
  } cases[] = {
      {Op::Add, q1, q2, q2},
      {Op::Add, q2, q1, q2},
      {Op::Add, s1, s2, Make(0x7FFF, 0xC000000000000003)},
      {Op::Add, q1, s1, q1},
      {Op::Multiply, s1, q1, q1},
      {Op::Add, qn, qp, qp},
      {Op::Divide, qp, qn, qp},
      {Op::Subtract, qn, qp, qp},
      {Op::Add, s1, one, Make(0x7FFF, 0xC000000000000003)},
      {Op::Subtract, one, s2, Make(0xFFFF, 0xC000000000000001)},
      {Op::Subtract, one, q1, q1},
      {Op::Multiply, zero, q1, q1},
      {Op::Subtract, inf, inf, Make(0xFFFF, 0xC000000000000000)},
      {Op::Add, inf, Negate(inf), Make(0xFFFF, 0xC000000000000000)},
      {Op::Multiply, zero, inf, Make(0xFFFF, 0xC000000000000000)},
      {Op::Divide, zero, zero, Make(0xFFFF, 0xC000000000000000)},
      {Op::Divide, inf, Negate(inf), Make(0xFFFF, 0xC000000000000000)},
      {Op::Divide, one, zero, inf},
      {Op::Divide, one, Negate(zero), Negate(inf)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(Soft(c.op, c.a, c.b), c.result))
        << Hex(c.a) << " " << Sign(c.op) << " " << Hex(c.b) << ": " << Hex(Soft(c.op, c.a, c.b)) << ", want "
        << Hex(c.result);
  }
  EXPECT_TRUE(Same(Negate(q1), Make(0xFFFF, 0xC000000000000001)));
  EXPECT_TRUE(Same(Abs(q2), Make(0x7FFF, 0xC000000000000002)));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ToDouble(q1)), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ToDouble(Make(0xFFFF, 0x8000000000000400))), 0xFFF8000000000000u);
  EXPECT_TRUE(Same(ToSoftExtended(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})),
                   Make(0x7FFF, 0xC000000000000800)));
}

// --- Comparisons and conversions ---------------------------------------------

TEST(SoftExtendedComparison, EdgeOperandsAgainstX87AndMpfr) {
  const std::vector<SoftExtended> operands = EdgeOperands();
  int failures = 0;
  for (const SoftExtended a : operands) {
    for (const SoftExtended b : operands) {
      const std::string failure = CheckRelations(a, b, true);
      if (!failure.empty() && ++failures <= 20) ADD_FAILURE() << failure;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(SoftExtendedComparison, RandomSweep) {
  const std::uint64_t count = SweepCount();
  const std::uint64_t failures = Sweep(count, 11, [](Operands& o, std::uint64_t, bool withMpfr) {
    const SoftExtended a = o.Any();
    SoftExtended b = o.Partner(Op::Subtract, a);
    if (o.Word() % 8 == 0) b = (o.Word() & 1) != 0 ? a : Negate(a);  // equal, or equal magnitudes
    return CheckRelations(a, b, withMpfr);
  });
  EXPECT_EQ(failures, 0u) << "of " << count;
}

TEST(SoftExtendedConversion, EdgeValuesAgainstX87AndMpfr) {
  SetupArithmetic();
  ExtendedRange range;
  for (const SoftExtended a : EdgeOperands()) {
    const std::string failure = CheckToDouble(a, true);
    EXPECT_TRUE(failure.empty()) << failure;
  }
  const double doubles[] = {0.0,     -0.0,   1.0,      -1.5,     DBL_MIN,  DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MAX,
                            DBL_MIN - DBL_TRUE_MIN,  0.1,      1e300,    -1e-310,      0x1p-1073,
                            std::bit_cast<double>(std::uint64_t{0x7FF0000000000000}),
                            std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}),
                            std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
                            std::bit_cast<double>(std::uint64_t{0x7FF7FFFFFFFFFFFF})};
  for (const double d : doubles) {
    const std::string failure = CheckFromDouble(d, true);
    EXPECT_TRUE(failure.empty()) << failure;
  }
  const std::uint64_t integers[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, Top - 1, Top, Top + 1,
                                    Ones, Ones - 1, 0xFFFFFFFF80000000};
  for (const std::uint64_t n : integers) {
    const std::string failure = CheckFromInteger(n);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

TEST(SoftExtendedConversion, RandomSweep) {
  SetupArithmetic();
  const std::uint64_t count = SweepCount();
  const std::uint64_t failures = Sweep(count, 21, [](Operands& o, std::uint64_t, bool withMpfr) {
    std::string failure = CheckToDouble(o.NearDoubleRange(), withMpfr);
    if (failure.empty()) failure = CheckFromDouble(o.Double(), withMpfr);
    if (failure.empty() && withMpfr) failure = CheckFromInteger(o.Word());
    return failure;
  });
  EXPECT_EQ(failures, 0u) << "of " << count;
}

// --- Code written once for both types --------------------------------------------

// A formula through the operators, compound assignments and comparisons.
template <class T>
T Formula(T a, T b, T c) {
  T r = a * b + c / (a - b);
  r -= c * c;
  r /= b;
  r += -a;
  r *= c;
  return r < a || r >= b || r != c || r == a ? r : -r;
}

template <class T>
unsigned Relations(T a, T b) {
  return unsigned{a < b} | unsigned{a <= b} << 1 | unsigned{a > b} << 2 | unsigned{a >= b} << 3 |
         unsigned{a == b} << 4 | unsigned{a != b} << 5;
}

#ifdef HAVE_X87
// Bit for bit but for NaNs: their sign is the compiler's to choose where it
// rewrites r + -a as r - a.
TEST(SoftExtendedOperators, FormulaGivesTheX87sBits) {
  SetupArithmetic();
  Operands o(31);
  for (int i = 0; i < 100000; ++i) {
    const SoftExtended a = o.Any(), b = o.Partner(Op::Add, a), c = o.Partner(Op::Multiply, a);
    volatile long double x = ToLongDouble(a), y = ToLongDouble(b), z = ToLongDouble(c);
    const SoftExtended want = ToSoftExtended(Formula<long double>(x, y, z));
    const SoftExtended got = Formula(a, b, c);
    ASSERT_TRUE(Same(got, want) || (IsNaN(got) && IsNaN(want))) << Hex(a) << " " << Hex(b) << " " << Hex(c) << ": " << Hex(got) << ", x87 "
                                 << Hex(want);
    ASSERT_EQ(Relations(a, b), Relations<long double>(x, y)) << Hex(a) << " " << Hex(b);
  }
}

// The exponential's argument as numeric's ExpArgument forms it, -0 and
// NaNs included.
TEST(SoftExtendedOperators, ExpArgumentAsTheNativeOne) {
  SetupArithmetic();
  Operands o(41);
  std::vector<SoftExtended> xs = EdgeOperands();
  for (int i = 0; i < 100000; ++i) xs.push_back(o.Any());
  for (const SoftExtended x : xs) {
    const SoftExtended want = ToSoftExtended(ExpArgument(ToLongDouble(x)));
    EXPECT_TRUE(Same(ExpArgument(x), want)) << Hex(x) << ": " << Hex(ExpArgument(x)) << ", native " << Hex(want);
  }
}
#endif

// The helpers of numeric/extended.h on Extended, whichever type it is.
TEST(ExtendedHelpers, FieldsAndConversions) {
  const Extended x = MakeExtended(0xBFFF, 0xC000000000000000);  // -1.5
  EXPECT_EQ(SignExponent(x), 0xBFFF);
  EXPECT_EQ(Significand(x), 0xC000000000000000u);
  EXPECT_EQ(BiasedExponent(x), 0x3FFF);
  EXPECT_TRUE(IsNegative(x));
  EXPECT_EQ(ToDouble(x), -1.5);
  EXPECT_EQ(ToDouble(Abs(x)), 1.5);
  EXPECT_FALSE(IsNegative(Abs(ToExtended(-0.0))));
  EXPECT_EQ(ToDouble(ToExtended(std::int32_t{-7})), -7.0);
  EXPECT_EQ(Significand(ToExtended(std::int64_t{-1} << 63)), Top);
  EXPECT_EQ(SignExponent(ToExtended(std::int64_t{-1} << 63)), 0xC03E);
  EXPECT_EQ(Significand(ToExtended(Ones)), Ones);
  const DecimalDigits d = DecimalDigits18(x);
  EXPECT_EQ(d.digits, 150000000000000000u);
  EXPECT_EQ(d.power, 0);
}

// --- The report's decimal digits ----------------------------------------------------

// The exact digits with GMP: floor(v * 10^(17 - p)) and its remainder, for
// the p that puts the floor in [10^17, 10^18).
DecimalDigits ExactDigits(SoftExtended x) {
  const int field = x.signExponent & 0x7FFF;
  if (x.significand == 0) return {0, 0};
  const long shift = (field == 0 ? 1 : field) - Bias - 63;
  mpq_class v{mpz_class{x.significand}};
  if (shift >= 0) {
    mpq_mul_2exp(v.get_mpq_t(), v.get_mpq_t(), static_cast<mp_bitcnt_t>(shift));
  } else {
    mpq_div_2exp(v.get_mpq_t(), v.get_mpq_t(), static_cast<mp_bitcnt_t>(-shift));
  }
  // log10(v) from the binary exponent, then corrected.
  int p = static_cast<int>(std::floor(static_cast<double>(shift + 63 - std::countl_zero(x.significand)) * 0.30103));
  const mpz_class low{"100000000000000000"}, high = low * 10;
  for (;;) {
    mpz_class ten;
    mpz_ui_pow_ui(ten.get_mpz_t(), 10, static_cast<unsigned long>(std::abs(17 - p)));
    const mpq_class scaled = 17 - p >= 0 ? mpq_class{v * ten} : mpq_class{v / ten};
    mpz_class floor;
    mpz_fdiv_q(floor.get_mpz_t(), scaled.get_num_mpz_t(), scaled.get_den_mpz_t());
    if (floor >= high) {
      ++p;
      continue;
    }
    if (floor < low) {
      --p;
      continue;
    }
    const mpq_class rest = scaled - mpq_class{floor};
    const int c = cmp(rest, mpq_class{1, 2});
    if (c > 0 || (c == 0 && mpz_odd_p(floor.get_mpz_t()))) ++floor;
    if (floor == high) return {low.get_ui(), p + 1};
    return {floor.get_ui(), p};
  }
}

#ifdef HAVE_X87
// What the trainer's report reads today: glibc's "%.17Le".
DecimalDigits LibraryDigits(SoftExtended x) {
  char s[48];
  std::snprintf(s, sizeof s, "%.17Le", ToLongDouble(Abs(x)));
  std::uint64_t digits = static_cast<std::uint64_t>(s[0] - '0');
  for (int i = 2; i < 19; ++i) digits = digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
  return {digits, std::atoi(s + 20)};
}
#endif

std::string CheckDigits(SoftExtended x, bool withGmp) {
  const DecimalDigits got = DecimalDigits18(x.signExponent, x.significand);
  auto text = [](DecimalDigits d) { return std::to_string(d.digits) + "e" + std::to_string(d.power); };
#ifdef HAVE_X87
  const DecimalDigits library = LibraryDigits(x);
  if (got.digits != library.digits || got.power != library.power) {
    return Hex(x) + ": " + text(got) + ", C library " + text(library);
  }
#endif
  if (withGmp) {
    const DecimalDigits exact = ExactDigits(x);
    if (got.digits != exact.digits || got.power != exact.power) return Hex(x) + ": " + text(got) + ", GMP " + text(exact);
  }
  return {};
}

// Decimal ties: integers of 19 and 20 digits ending in 5 and 50, and
// 2^24 + 2^-11, whose 19 digits end in 5; values one unit either side of
// the extended values nearest to powers of ten, over the whole range; the
// denormals; the ends of the range.
std::vector<SoftExtended> DigitEdges() {
  std::vector<SoftExtended> xs;
  for (std::uint64_t n : {1000000000000000005ull, 1000000000000000015ull, 1000000000000000025ull,
                          9999999999999999995ull, 9999999999999999985ull, 10000000000000000050ull,
                          10000000000000000150ull, 18446744073709551615ull, 999999999999999999ull,
                          99999999999999999ull}) {
    xs.push_back(ToSoftExtended(n));
  }
  xs.push_back(Add(ToSoftExtended(std::uint64_t{16777216}), Make(Bias - 11, Top)));
  ExtendedRange range;
  MPFR_DECL_INIT(ten, 64);
  MPFR_DECL_INIT(power, 64);
  mpfr_set_ui(ten, 10, MPFR_RNDN);
  for (int p = -4951; p <= 4932; ++p) {
    const int ternary = mpfr_pow_si(power, ten, p, MPFR_RNDN);
    const SoftExtended t = GetMpfr(power, ternary);
    if ((t.signExponent & 0x7FFF) == 0x7FFF || t.significand == 0) continue;
    xs.push_back(t);
    if (t.significand != Top && t.significand != 1) xs.push_back(Make(t.signExponent, t.significand - 1));
    if (t.significand != Ones) xs.push_back(Make(t.signExponent, t.significand + 1));
  }
  for (int k = 0; k < 63; ++k) {
    xs.push_back(Make(0, std::uint64_t{1} << k));
    xs.push_back(Make(0, (std::uint64_t{2} << k) - 1));
  }
  for (const SoftExtended x : EdgeOperands()) {
    if ((x.signExponent & 0x7FFF) != 0x7FFF) xs.push_back(x);
  }
  return xs;
}

TEST(DecimalDigits18, EdgeValuesAgainstTheCLibraryAndGmp) {
  const std::vector<SoftExtended> xs = DigitEdges();
  const std::uint64_t failures =
      Sweep(xs.size(), 0, [&xs](Operands&, std::uint64_t i, bool) { return CheckDigits(xs[i], true); });
  EXPECT_EQ(failures, 0u);
  // The tie at the 18th digit goes to the even digit: 16777216.0004882812|5.
  const DecimalDigits d = DecimalDigits18(Add(ToSoftExtended(std::uint64_t{16777216}), Make(Bias - 11, Top)));
  EXPECT_EQ(d.digits, 167772160004882812u);
  EXPECT_EQ(d.power, 7);
}

// Values where the trainer's errors lie (10^-13 to 2), where the
// conversion is quick, and one in a hundred over the whole range.
TEST(DecimalDigits18, RandomSweep) {
  const std::uint64_t count = SweepCount() / 10;
  const std::uint64_t failures = Sweep(count, 51, [](Operands& o, std::uint64_t i, bool withGmp) {
    const int exponent = i % 100 == 0 ? static_cast<int>(o.Word() % 0x7FFF) : Bias - 44 + static_cast<int>(o.Word() % 46);
    return CheckDigits(Abs(o.WithExponent(exponent)), withGmp);
  });
  EXPECT_EQ(failures, 0u) << "of " << count;
}

}  // namespace
