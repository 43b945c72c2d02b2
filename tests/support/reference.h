// Exact, slow models of the stored real, of extended arithmetic and of the
// exponential, for the tests only. They are written from the format's rules,
// never from the code under test: exact rationals (GMP) and MPFR at the
// extended format's precision and exponent range, plus integer models on the
// 80-bit layout that are fast enough for long sweeps and are themselves
// checked against the rationals. The models of the network and of the trainer
// (net_model.h, trainer_model.h) are built on these.
#pragma once

#include <gmpxx.h>
#include <mpfr.h>

#include <cfloat>
#include <optional>
#include <ostream>
#include <string>

#include "numeric/numeric.h"  // for the Real48 record only

using namespace xt;

// The models keep extended values in long double: where it holds every one
// (the x87's, a quad) they reach the format's ends; elsewhere (a
// double-double) only values within a double's range.
#if LDBL_MANT_DIG >= 64 && LDBL_MAX_EXP >= 16384 && LDBL_MIN_EXP <= -16381
#define XOR_REFERENCE_HOLDS_EXTENDED 1
#endif

// --- Conversions -----------------------------------------------------------

// The exact value of a finite long double (normal, denormal or zero; -0 is 0).
mpq_class ExactValue(long double x);
// Rounds to the extended format as the x87 unit does with 64-bit precision and
// round to nearest, ties to even: denormal below 2^-16382, +-inf on overflow.
// Exact whenever the value is an extended value. An MPFR value may have any
// precision and is rounded once (a model of a function computed with extra
// bits, such as the exponential, ends here); inputs ExactValue cannot take
// (inf, NaN) pass through.
long double RoundToExtended(const mpq_class& q);
long double RoundToExtended(mpfr_srcptr x);
// An extended value (or +-inf, NaN) into MPFR at precision 64 or more,
// exactly, from its fields: mpfr_set_ld is slow, the models convert millions
// of values, and on ppc64el MPFR's long double is not the compiler's.
void SetExtended(mpfr_ptr x, long double v);

// Sets MPFR's exponent range to the extended format's (emin -16444, emax
// 16384, so that mpfr_subnormalize gives its denormals) for its lifetime and
// restores the previous range after. Values made inside must be at precision
// 64; round each result with mpfr_subnormalize(r, ternary, MPFR_RNDN).
struct ExtendedRange {
  ExtendedRange();
  ~ExtendedRange();
  ExtendedRange(const ExtendedRange&) = delete;
  ExtendedRange& operator=(const ExtendedRange&) = delete;
  mpfr_exp_t savedMin;
  mpfr_exp_t savedMax;
};

// --- Extended arithmetic ---------------------------------------------------

// One correctly rounded extended operation (MPFR at 64 bits, round to nearest
// even, the extended range with denormals). Overflow gives +-inf and an
// invalid operation NaN; the system treats both as fatal, so a model that
// meets one has reached a runtime error.
long double ExtAdd(long double a, long double b);
long double ExtSub(long double a, long double b);
long double ExtMul(long double a, long double b);
long double ExtDiv(long double a, long double b);

// --- The exponential -------------------------------------------------------

// log2(e) rounded once to extended.
long double RefLog2E();
// 2^y rounded once to extended; +inf beyond the range.
long double RefPow2(long double y);
// exp(x) by the system's rule: y = |x| * RefLog2E() as one extended product,
// p = RefPow2(y), and for negative x the extended quotient 1 / p. Where the
// system stops, whichever the sign of x, there is no result: +inf for
// y >= 16384 (runtime error 205), NaN for y >= 32768 (207).
long double RefExp(long double x);

// --- The stored real -------------------------------------------------------

// Narrowing by the four steps: zero below 2^-128 (by magnitude, before any
// rounding, so -0 and tiny negatives give six zero bytes too), else the top
// 40 significand bits plus the first dropped bit, a carry raising the
// exponent, and no result (runtime error 205) above the range. Takes any
// rational; for an extended value this is the rule on its 64-bit significand.
std::optional<Real48> RefNarrow(const mpq_class& v);
// The same rule applied with integer operations to the long double's 80 bits;
// +-inf and NaN give no result. Agrees with RefNarrow(ExactValue(v)).
std::optional<Real48> RefNarrowFast(long double v);

// The exact value of the six bytes; exponent byte 0 is zero, whatever the rest.
mpq_class RefWiden(Real48 r);
// The same value built directly as the long double's 80 bits.
long double RefWidenFast(Real48 r);

// The 80 bits of a long double's extended value: on the x87 its own bits, on
// a wider long double (a quad) its value rounded to nearest even at 64 bits
// (every extended value is a quad); and the long double of such fields.
struct ExtendedImage {
  std::uint64_t significand;
  std::uint16_t signExponent;
};
ExtendedImage ImageOf(long double x);
long double FromImage(ExtendedImage image);

// Values of the extended format itself, whatever long double is. ExtendedOf:
// the decimal (or hexadecimal, 0x...p...) number rounded once to extended,
// to nearest even, as the x87's literal of the same digits. ExtendedNearest:
// a long double rounded so into the format (the identity on the x87).
// NextExtended: the value `steps` places from a finite x on the format's
// grid (up for steps > 0), as nextafter steps on the x87, across zero,
// denormals and binades to +-inf. Then the ends of the range.
long double ExtendedOf(const char* number);
long double ExtendedNearest(long double x);
long double NextExtended(long double x, int steps);
long double ExtendedLargest();
long double ExtendedSmallestNormal();
long double ExtendedSmallestDenormal();

// Whether two stored reals have the same six bytes.
bool SameBytes(Real48 a, Real48 b);
// Whether two long doubles have the same 80 bits (tells +0 from -0).
bool SameBits(long double a, long double b);

// --- The models' arithmetic -------------------------------------------------

// An extended value as the models compute with it. It holds the 80 bits in a
// long double, but no operator uses the hardware's arithmetic: each is one of
// the correctly rounded operations above (negation and magnitude are exact).
// Where the system would end with a runtime error (a result beyond the
// extended range, an invalid operation, an exponential or a stored value out
// of range) the models throw std::range_error, which fails the test.
struct Ext {
  constexpr Ext() = default;
  constexpr explicit Ext(long double v) : value(v) {}
  long double value = 0;
};
Ext operator+(Ext a, Ext b);
Ext operator-(Ext a, Ext b);
Ext operator*(Ext a, Ext b);
Ext operator/(Ext a, Ext b);
Ext operator-(Ext a);
Ext Abs(Ext a);
// RefExp for the models: throws where the system stops.
Ext RefExp(Ext x);

// The stored real widened (RefWidenFast) and narrowed (RefNarrowFast, which
// throws above the range).
Ext Wide(Real48 r);
Real48 Round48(Ext x);
// The stored real for a constant written in a test: the double, exactly, narrowed.
Real48 ToReal48(double d);

// --- Failure messages ------------------------------------------------------

// "4000:C000000000000000 (3)": sign and biased exponent, the 64-bit
// significand, then the decimal value.
std::string Hex(long double x);
// "81 00 00 00 00 00 (1)": the six bytes, then the decimal value.
std::string Hex(Real48 r);
// As above, or "runtime error 205" for no result.
std::string Hex(const std::optional<Real48>& r);
// GoogleTest prints a stored real by Hex.
void PrintTo(const Real48& r, std::ostream* os);
