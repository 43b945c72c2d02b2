// The exact models of the stored real, of one extended operation and of the
// exponential, the models' extended value, and the hex rendering of values
// for failure messages.
#include "tests/support/reference.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

static_assert(sizeof(unsigned long) == 8, "mpz_class takes 64-bit significands whole");

namespace {
// The 80-bit layout: 64-bit significand with explicit leading bit, then sign
// and 15-bit biased exponent.
constexpr int ExtendedBias = 16383;
constexpr unsigned ExtendedMaxExponent = 0x7FFF;
// MPFR's exponents for a significand in [1/2, 1): the smallest denormal is
// 2^-16445 = 1/2 * 2^-16444; the largest finite value is below 2^16384.
constexpr mpfr_exp_t ExtendedEmin = -16444;
constexpr mpfr_exp_t ExtendedEmax = 16384;

// The stored real: exponent bias 129, 39 fraction bits below an implicit one.
constexpr int StoredBias = 129;
constexpr unsigned StoredFractionBits = 39;

struct ExtendedBits {
  std::uint64_t significand;
  unsigned exponent;  // biased
  bool negative;
};

#if LDBL_MANT_DIG == 64
ExtendedBits Split(long double x) {
  unsigned char raw[sizeof(long double)];
  std::memcpy(raw, &x, sizeof raw);
  ExtendedBits b{};
  std::memcpy(&b.significand, raw, 8);
  std::uint16_t top = 0;
  std::memcpy(&top, raw + 8, 2);
  b.exponent = top & ExtendedMaxExponent;
  b.negative = (top >> 15) != 0;
  return b;
}

long double Join(ExtendedBits b) {
  unsigned char raw[sizeof(long double)] = {};
  std::memcpy(raw, &b.significand, 8);
  const auto top = static_cast<std::uint16_t>(b.exponent | (b.negative ? 0x8000u : 0u));
  std::memcpy(raw + 8, &top, 2);
  long double x;
  std::memcpy(&x, raw, sizeof raw);
  return x;
}
#else
// Where long double is a quad, it holds every extended value exactly: the
// fields are those of its value (rounded to nearest even at 64 bits where
// it has more, as a literal's may), and back.
constexpr int DenormalScale = ExtendedBias + 62;  // a denormal is significand * 2^-16445

ExtendedBits Split(long double x) {
  ExtendedBits b{};
  b.negative = std::signbit(x);
  const long double a = std::fabs(x);
  if (std::isnan(a)) return {0xC000000000000000, ExtendedMaxExponent, b.negative};
  if (std::isinf(a)) return {std::uint64_t{1} << 63, ExtendedMaxExponent, b.negative};
  if (a == 0) return b;
  int e = 0;
  const long double f = std::frexp(a, &e);  // a = f * 2^e, f in [1/2, 1)
  int biased = e + ExtendedBias - 1;
  long double s = biased >= 1 ? std::nearbyint(std::ldexp(f, 64)) : std::nearbyint(std::ldexp(a, DenormalScale));
  if (biased < 1) {
    biased = s >= 0x1p63L ? 1 : 0;
  } else if (s >= 0x1p64L) {
    s = 0x1p63L;
    ++biased;
  }
  if (biased >= static_cast<int>(ExtendedMaxExponent)) return {std::uint64_t{1} << 63, ExtendedMaxExponent, b.negative};
  b.significand = static_cast<std::uint64_t>(s);
  b.exponent = static_cast<unsigned>(biased);
  return b;
}

long double Join(ExtendedBits b) {
  long double v;
  if (b.exponent == ExtendedMaxExponent) {
    v = (b.significand << 1) == 0 ? std::numeric_limits<long double>::infinity()
                                  : std::numeric_limits<long double>::quiet_NaN();
  } else {
    const int scale = b.exponent == 0 ? -DenormalScale : static_cast<int>(b.exponent) - ExtendedBias - 63;
    v = std::ldexp(static_cast<long double>(b.significand), scale);
  }
  return b.negative ? -v : v;
}
#endif

// q * 2^shift, exactly.
mpq_class Scale(mpq_class q, long shift) {
  if (shift >= 0) {
    mpq_mul_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(shift));
  } else {
    mpq_div_2exp(q.get_mpq_t(), q.get_mpq_t(), static_cast<mp_bitcnt_t>(-shift));
  }
  return q;
}

mpz_class Floor(const mpq_class& q) {
  mpz_class z;
  mpz_fdiv_q(z.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  return z;
}

Real48 StoreFields(unsigned exponentByte, std::uint64_t fraction, bool negative) {
  Real48 r;
  r.bytes[0] = static_cast<std::uint8_t>(exponentByte);
  for (int i = 0; i < 4; ++i) r.bytes[1 + i] = static_cast<std::uint8_t>(fraction >> (8 * i));
  r.bytes[5] = static_cast<std::uint8_t>(((fraction >> 32) & 0x7F) | (negative ? 0x80u : 0u));
  return r;
}

constexpr Real48 StoredZero{};

// An MPFR value of precision 64 that is an extended value (in range, on the
// denormal grid below 2^-16382) as the long double's bits.
long double GetExtended(mpfr_srcptr r) {
  static_assert(GMP_NUMB_BITS == 64, "a 64-bit significand is one limb");
  if (mpfr_nan_p(r)) return std::numeric_limits<long double>::quiet_NaN();
  const bool negative = mpfr_signbit(r) != 0;
  if (mpfr_inf_p(r)) return Join({std::uint64_t{1} << 63, ExtendedMaxExponent, negative});
  if (mpfr_zero_p(r)) return Join({0, 0, negative});
  // r = 0.1... * 2^e: the leading bit weighs 2^(e-1).
  const long biased = static_cast<long>(mpfr_get_exp(r)) - 1 + ExtendedBias;
  const std::uint64_t significand = r->_mpfr_d[0];
  if (biased >= 1) return Join({significand, static_cast<unsigned>(biased), negative});
  return Join({significand >> (1 - biased), 0, negative});
}

// Rounds a 64-bit MPFR value, rounded once from the exact result with the
// given ternary value, into the extended range with its denormals.
long double FinishExtended(mpfr_ptr r, int ternary) {
  ExtendedRange range;
  ternary = mpfr_check_range(r, ternary, MPFR_RNDN);
  mpfr_subnormalize(r, ternary, MPFR_RNDN);
  return GetExtended(r);
}

// One operation rounded once to 64 bits, in the extended range with its
// denormals. MPFR's own range is far wider, so a result between 2^-16382 and
// the largest extended value is final as it stands; only one near or beyond
// the ends of the range is computed again inside it.
template <class Op>
long double RoundedOperation(Op op) {
  MPFR_DECL_INIT(r, 64);
  op(r);
  if (!mpfr_regular_p(r) || (mpfr_get_exp(r) >= -16381 && mpfr_get_exp(r) <= ExtendedEmax)) return GetExtended(r);
  ExtendedRange range;
  const int ternary = op(r);
  mpfr_subnormalize(r, ternary, MPFR_RNDN);
  return GetExtended(r);
}

using BinaryOp = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

long double Operate(BinaryOp op, long double a, long double b) {
  MPFR_DECL_INIT(x, 64);
  MPFR_DECL_INIT(y, 64);
  SetExtended(x, a);
  SetExtended(y, b);
  return RoundedOperation([&](mpfr_ptr r) { return op(r, x, y, MPFR_RNDN); });
}
}  // namespace

void SetExtended(mpfr_ptr x, long double v) {
  const ExtendedBits b = Split(v);
  if (b.exponent == ExtendedMaxExponent) {
    if ((b.significand << 1) != 0) {
      mpfr_set_nan(x);
    } else {
      mpfr_set_inf(x, b.negative ? -1 : 1);
    }
    return;
  }
  // A denormal's exponent field 0 stands for the exponent of field 1.
  const long shift = static_cast<long>(b.exponent == 0 ? 1 : b.exponent) - ExtendedBias - 63;
  mpfr_set_ui_2exp(x, static_cast<unsigned long>(b.significand), shift, MPFR_RNDN);
  if (b.negative) mpfr_neg(x, x, MPFR_RNDN);
}

mpq_class ExactValue(long double x) {
  const ExtendedBits b = Split(x);
  if (b.exponent == ExtendedMaxExponent) throw std::domain_error("ExactValue: infinity or NaN");
  // A denormal's exponent field 0 stands for the exponent of field 1.
  const long shift = static_cast<long>(b.exponent == 0 ? 1 : b.exponent) - ExtendedBias - 63;
  mpq_class q = Scale(mpq_class(mpz_class(static_cast<unsigned long>(b.significand))), shift);
  return b.negative ? mpq_class(-q) : q;
}

long double RoundToExtended(const mpq_class& q) {
  mpfr_t r;
  mpfr_init2(r, 64);
  const int ternary = mpfr_set_q(r, q.get_mpq_t(), MPFR_RNDN);
  const long double result = FinishExtended(r, ternary);
  mpfr_clear(r);
  return result;
}

long double RoundToExtended(mpfr_srcptr x) {
  mpfr_t r;
  mpfr_init2(r, 64);
  const int ternary = mpfr_set(r, x, MPFR_RNDN);
  const long double result = FinishExtended(r, ternary);
  mpfr_clear(r);
  return result;
}

ExtendedRange::ExtendedRange() : savedMin(mpfr_get_emin()), savedMax(mpfr_get_emax()) {
  mpfr_set_emin(ExtendedEmin);
  mpfr_set_emax(ExtendedEmax);
}

ExtendedRange::~ExtendedRange() {
  mpfr_set_emin(savedMin);
  mpfr_set_emax(savedMax);
}

long double ExtAdd(long double a, long double b) { return Operate(mpfr_add, a, b); }
long double ExtSub(long double a, long double b) { return Operate(mpfr_sub, a, b); }
long double ExtMul(long double a, long double b) { return Operate(mpfr_mul, a, b); }
long double ExtDiv(long double a, long double b) { return Operate(mpfr_div, a, b); }

long double RefLog2E() {
  static const long double value = [] {
    mpfr_t wide;
    mpfr_init2(wide, 256);
    mpfr_const_log2(wide, MPFR_RNDN);
    mpfr_ui_div(wide, 1, wide, MPFR_RNDN);
    const long double rounded = RoundToExtended(wide);
    mpfr_clear(wide);
    return rounded;
  }();
  return value;
}

long double RefPow2(long double y) {
  MPFR_DECL_INIT(x, 64);
  SetExtended(x, y);
  return RoundedOperation([&](mpfr_ptr r) { return mpfr_exp2(r, x, MPFR_RNDN); });
}

long double RefExp(long double x) {
  const long double y = ExtMul(std::fabs(x), RefLog2E());
  if (!(y < 32768)) return std::numeric_limits<long double>::quiet_NaN();
  if (y >= 16384) return std::numeric_limits<long double>::infinity();
  const long double p = RefPow2(y);
  return x < 0 ? ExtDiv(1, p) : p;
}

namespace {
// A model's result, or the runtime error the system would end with.
Ext Checked(long double r) {
  if (std::isnan(r)) throw std::range_error("model: invalid operation (runtime error 207)");
  if (std::isinf(r)) throw std::range_error("model: beyond the extended range (runtime error 205)");
  return Ext(r);
}
}  // namespace

Ext operator+(Ext a, Ext b) { return Checked(ExtAdd(a.value, b.value)); }
Ext operator-(Ext a, Ext b) { return Checked(ExtSub(a.value, b.value)); }
Ext operator*(Ext a, Ext b) { return Checked(ExtMul(a.value, b.value)); }
Ext operator/(Ext a, Ext b) { return Checked(ExtDiv(a.value, b.value)); }
Ext operator-(Ext a) { return Ext(-a.value); }
Ext Abs(Ext a) { return Ext(std::fabs(a.value)); }
Ext RefExp(Ext x) { return Checked(RefExp(x.value)); }

std::optional<Real48> RefNarrow(const mpq_class& v) {
  const mpq_class magnitude = abs(v);
  const mpq_class smallest = Scale(mpq_class(1), -128);
  // Step 1: tiny magnitudes (and both zeros) store as six zero bytes.
  if (magnitude < smallest) return StoredZero;
  // The binary exponent E with 2^E <= |v| < 2^(E+1).
  long e = static_cast<long>(mpz_sizeinbase(magnitude.get_num_mpz_t(), 2)) -
           static_cast<long>(mpz_sizeinbase(magnitude.get_den_mpz_t(), 2));
  if (magnitude < Scale(mpq_class(1), e)) --e;
  // Step 2: the top 40 significand bits, plus the first bit below them.
  const mpz_class top = Floor(Scale(magnitude, static_cast<long>(StoredFractionBits) - e));
  const mpz_class withNext = Floor(Scale(magnitude, static_cast<long>(StoredFractionBits) + 1 - e));
  mpz_class significand = top + (withNext - 2 * top);
  // Step 3: a carry out of the 40 bits makes the significand 1.000... one
  // exponent higher.
  if (significand == mpz_class(1) << (StoredFractionBits + 1)) {
    significand = mpz_class(1) << StoredFractionBits;
    ++e;
  }
  // Step 4: the exponent byte, or no result above the range.
  const long exponentByte = e + StoredBias;
  if (exponentByte > 255) return std::nullopt;
  const mpz_class fraction = significand - (mpz_class(1) << StoredFractionBits);
  return StoreFields(static_cast<unsigned>(exponentByte), fraction.get_ui(), sgn(v) < 0);
}

std::optional<Real48> RefNarrowFast(long double v) {
  const ExtendedBits b = Split(v);
  if (b.exponent == ExtendedMaxExponent) return std::nullopt;
  // Step 1, on the exponent field alone: below that of 2^-128 (denormals and
  // zeros included) is zero.
  if (b.exponent < ExtendedBias - 128) return StoredZero;
  if ((b.significand >> 63) == 0) return std::nullopt;  // unnormal: an invalid operand
  // Step 2: bits 63..24 and bit 23 of the significand.
  std::uint64_t significand = (b.significand >> 24) + ((b.significand >> 23) & 1);
  unsigned exponent = b.exponent;
  // Step 3.
  if (significand == std::uint64_t{1} << 40) {
    significand = std::uint64_t{1} << 39;
    ++exponent;
  }
  // Step 4: exponent byte = extended exponent - 16254.
  const unsigned exponentByte = exponent - (ExtendedBias - StoredBias);
  if (exponentByte > 255) return std::nullopt;
  return StoreFields(exponentByte, significand & ((std::uint64_t{1} << 39) - 1), b.negative);
}

namespace {
std::uint64_t StoredFraction(Real48 r) {
  std::uint64_t f = r.bytes[5] & 0x7Fu;
  for (int i = 4; i >= 1; --i) f = (f << 8) | r.bytes[i];
  return f;
}
}  // namespace

mpq_class RefWiden(Real48 r) {
  if (r.bytes[0] == 0) return 0;
  const mpq_class significand(mpz_class((std::uint64_t{1} << 39) + StoredFraction(r)));
  const mpq_class value = Scale(significand, static_cast<long>(r.bytes[0]) - StoredBias - 39);
  return (r.bytes[5] & 0x80) != 0 ? mpq_class(-value) : value;
}

long double RefWidenFast(Real48 r) {
  if (r.bytes[0] == 0) return Join({0, 0, false});
  const std::uint64_t significand = ((std::uint64_t{1} << 39) | StoredFraction(r)) << 24;
  return Join({significand, r.bytes[0] + static_cast<unsigned>(ExtendedBias - StoredBias), (r.bytes[5] & 0x80) != 0});
}

Ext Wide(Real48 r) { return Ext(RefWidenFast(r)); }

Real48 Round48(Ext x) {
  const std::optional<Real48> stored = RefNarrowFast(x.value);
  if (!stored) throw std::range_error("model: beyond the stored range (runtime error 205): " + Hex(x.value));
  return *stored;
}

Real48 ToReal48(double d) { return Round48(Ext(d)); }

bool SameBytes(Real48 a, Real48 b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

ExtendedImage ImageOf(long double x) {
  const ExtendedBits b = Split(x);
  return {b.significand, static_cast<std::uint16_t>(b.exponent | (b.negative ? 0x8000u : 0u))};
}

long double FromImage(ExtendedImage image) {
  return Join({image.significand, image.signExponent & ExtendedMaxExponent, (image.signExponent >> 15) != 0});
}

long double ExtendedOf(const char* number) {
  ExtendedRange range;
  MPFR_DECL_INIT(r, 64);
  char* end = nullptr;
  int ternary = mpfr_strtofr(r, number, &end, 0, MPFR_RNDN);
  if (end == number || *end != '\0') throw std::invalid_argument(std::string("ExtendedOf: not a number: ") + number);
  ternary = mpfr_check_range(r, ternary, MPFR_RNDN);
  mpfr_subnormalize(r, ternary, MPFR_RNDN);
  return GetExtended(r);
}

long double ExtendedNearest(long double x) { return Join(Split(x)); }

long double NextExtended(long double x, int steps) {
  constexpr std::uint64_t Lead = std::uint64_t{1} << 63;
  ExtendedBits b = Split(x);
  for (; steps != 0; steps += steps > 0 ? -1 : 1) {
    const bool up = steps > 0;
    if (b.exponent == 0 && b.significand == 0) {  // either zero: the smallest denormal that way
      b = {1, 0, !up};
    } else if (up != b.negative) {  // away from zero
      if (b.significand == ~std::uint64_t{0}) {
        b.significand = Lead;  // at 0x7FFF, infinity
        ++b.exponent;
      } else if (b.exponent == 0 && b.significand == Lead - 1) {
        b = {Lead, 1, b.negative};  // the largest denormal to the smallest normal
      } else {
        ++b.significand;
      }
    } else if (b.significand == Lead && b.exponent > 0) {
      b.significand = b.exponent == 1 ? Lead - 1 : ~std::uint64_t{0};
      --b.exponent;
    } else {
      --b.significand;
    }
  }
  return Join(b);
}

long double ExtendedLargest() { return Join({~std::uint64_t{0}, ExtendedMaxExponent - 1, false}); }
long double ExtendedSmallestNormal() { return Join({std::uint64_t{1} << 63, 1, false}); }
long double ExtendedSmallestDenormal() { return Join({1, 0, false}); }

bool SameBits(long double a, long double b) {
  const ExtendedBits x = Split(a);
  const ExtendedBits y = Split(b);
  return x.significand == y.significand && x.exponent == y.exponent && x.negative == y.negative;
}

std::string Hex(long double x) {
  const ExtendedBits b = Split(x);
  char text[80];
  std::snprintf(text, sizeof text, "%04X:%016llX (%.21Lg)", b.exponent | (b.negative ? 0x8000u : 0u),
                static_cast<unsigned long long>(b.significand), x);
  return text;
}

std::string Hex(Real48 r) {
  char text[80];
  // Every stored value is also a double, so get_d is exact.
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X (%.17g)", r.bytes[0], r.bytes[1], r.bytes[2],
                r.bytes[3], r.bytes[4], r.bytes[5], RefWiden(r).get_d());
  return text;
}

std::string Hex(const std::optional<Real48>& r) { return r ? Hex(*r) : std::string("runtime error 205"); }

void PrintTo(const Real48& r, std::ostream* os) { *os << Hex(r); }
