// Numeric support: the 6-byte stored real and its exact widening and
// narrowing, the exponential, the one uniform random generator, and the
// fatal runtime errors that end the program when arithmetic leaves its range.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

static_assert(sizeof(long double) >= 10, "needs the 80-bit extended long double");

// A stored real: byte 0 the exponent (bias 129, 0 means zero), bytes 1..5 the
// 39-bit fraction little-endian with the sign in the top bit of byte 5.
struct Real48 {
  std::uint8_t bytes[6];
};
static_assert(sizeof(Real48) == 6 && alignof(Real48) == 1);

// Runtime error numbers.
inline constexpr int ErrorOverflow = 205;
inline constexpr int ErrorInvalid = 207;

// Ends the program with "Runtime error NNN at XXXX:XXXX." and exit code NNN,
// after the registered console flush has written out pending output.
[[noreturn]] void RunError(int code);
// Registers the console's flush, run by RunError before its report (null: none).
void SetFatalFlush(void (*flush)());

// Sets the x87 unit to 64-bit precision, round to nearest; called at start-up.
void SetupArithmetic();

// The conversions below sit on the hot path of every pass: they are forced
// inline and avoid branches that depend on the data.
#define XOR_NUMERIC_INLINE [[gnu::always_inline]] inline

namespace real48_detail {
// The 48 bits as a little-endian integer: exponent in bits 0..7, fraction in
// 8..46, sign in 47.
inline constexpr unsigned FractionBits = 39;
inline constexpr std::uint64_t FractionMask = (std::uint64_t{1} << FractionBits) - 1;
// A double's exponent field is the stored exponent byte plus this.
inline constexpr std::uint64_t DoubleExponentOffset = 1023 - 129;
// Double bits dropped when keeping a 40-bit significand.
inline constexpr unsigned DroppedBits = 52 - FractionBits;
inline constexpr std::uint64_t DoubleSign = std::uint64_t{1} << 63;
// Bit pattern of the double 2^-128, the smallest stored magnitude.
inline constexpr std::uint64_t DoubleMinStored = (1023 - 128) * (std::uint64_t{1} << 52);

XOR_NUMERIC_INLINE std::uint64_t Load(const Real48& r) {
  std::uint32_t low;
  std::uint16_t high;
  std::memcpy(&low, r.bytes, 4);
  std::memcpy(&high, r.bytes + 4, 2);
  return low | (std::uint64_t{high} << 32);
}
XOR_NUMERIC_INLINE void StoreInto(Real48& r, std::uint64_t v) {
  const auto low = static_cast<std::uint32_t>(v);
  const auto high = static_cast<std::uint16_t>(v >> 32);
  std::memcpy(r.bytes, &low, 4);
  std::memcpy(r.bytes + 4, &high, 2);
}
XOR_NUMERIC_INLINE Real48 Store(std::uint64_t v) {
  Real48 r;
  StoreInto(r, v);
  return r;
}
[[noreturn]] void NarrowOverflow();

// All ones when the low byte of v is not zero, else 0.
XOR_NUMERIC_INLINE std::uint64_t NonZeroByteMask(std::uint64_t v) { return 0 - (((v & 0xFF) + 0xFF) >> 8); }

// A stored real as the bits of the double of the same value (+0 for zero):
// every stored real is a double, 40 significant bits in a 53-bit field.
XOR_NUMERIC_INLINE std::uint64_t StoredBits(const Real48& r) {
  const std::uint64_t v = Load(r);
  const std::uint64_t exponent = v & 0xFF;
  const std::uint64_t fraction = (v << (DroppedBits - 8)) & (FractionMask << DroppedBits);
  const std::uint64_t sign = (v >> 47) << 63;
  const std::uint64_t bits = sign | ((exponent + DoubleExponentOffset) << 52) | fraction;
  return bits & NonZeroByteMask(v);
}

// The inverse of StoredBits, for the bits of a double that is a stored value
// (+0 or a normal whose exponent field lies 1 to 255 above the offset).
XOR_NUMERIC_INLINE std::uint64_t PackBits(std::uint64_t bits) {
  // The exponent field minus the offset fits the byte; +0 wraps to a byte of 0x82.
  const std::uint64_t exponent = ((bits >> 52) - DoubleExponentOffset) & 0xFF;
  const std::uint64_t fraction = (bits >> DroppedBits) & FractionMask;
  const std::uint64_t packed = exponent | (fraction << 8) | ((bits & DoubleSign) >> 16);
  return packed & (0 - static_cast<std::uint64_t>(bits != 0));
}

// The narrowing rule, with the result as StoredBits would give it.
//
// The value is first rounded to a double. That cannot change the outcome but
// in two places, both fixed up from the extended value: a magnitude that
// rounds up to 2^-128, and one just below a 40-bit midpoint that rounds up to
// it exactly (to-nearest would then carry where truncation must not).
XOR_NUMERIC_INLINE std::uint64_t RoundedBits(long double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(static_cast<double>(v));
  const std::uint64_t sign = bits & DoubleSign;
  const std::uint64_t magnitude = bits & ~DoubleSign;
  if (magnitude <= DoubleMinStored) [[unlikely]] {
    if (magnitude < DoubleMinStored || (v < 0 ? -v : v) < 0x1p-128L) return 0;
  }
  constexpr std::uint64_t half = std::uint64_t{1} << (DroppedBits - 1);
  constexpr std::uint64_t dropped = (std::uint64_t{1} << DroppedBits) - 1;
  std::uint64_t add = half;
  if ((magnitude & dropped) == half) [[unlikely]] {
    // Exactly on a midpoint as a double: round away unless the extended
    // value lay below it.
    const long double a = v < 0 ? -v : v;
    if (a < static_cast<long double>(std::bit_cast<double>(magnitude))) add = 0;
  }
  // The addition carries into the exponent field where the significand
  // overflows, as the rule wants.
  const std::uint64_t rounded = (magnitude + add) & ~dropped;
  constexpr std::uint64_t beyond = (255 + DoubleExponentOffset + 1) << 52;
  if (rounded >= beyond) [[unlikely]] NarrowOverflow();
  return rounded | sign;
}
}  // namespace real48_detail

// The stored value as a double, exactly (+0 for exponent byte 0).
XOR_NUMERIC_INLINE double StoredDouble(const Real48& r) {
  return std::bit_cast<double>(real48_detail::StoredBits(r));
}

// Widens exactly.
XOR_NUMERIC_INLINE long double Widen(const Real48& r) { return StoredDouble(r); }

// Narrows an extended value: zero below 2^-128 (tested before rounding),
// else the top 40 significand bits plus the first dropped bit, a carry
// raising the exponent, and runtime error 205 above the range.
XOR_NUMERIC_INLINE Real48 Narrow(long double v) {
  return real48_detail::Store(real48_detail::PackBits(real48_detail::RoundedBits(v)));
}

// Narrows v into field and returns the stored value, exactly a double,
// without the round trip through the six bytes.
XOR_NUMERIC_INLINE double NarrowInto(Real48& field, long double v) {
  const std::uint64_t bits = real48_detail::RoundedBits(v);
  real48_detail::StoreInto(field, real48_detail::PackBits(bits));
  return std::bit_cast<double>(bits);
}

// The value v has once narrowed, for a working value that is stored and at
// once read back.
XOR_NUMERIC_INLINE double NarrowValue(long double v) {
  return std::bit_cast<double>(real48_detail::RoundedBits(v));
}

namespace real48_detail {
// The batch functions below work on Lanes values at a time: four with AVX2
// (where the unit that calls them is built for it), else two with SSE2.
// Written once over GCC's vector types; the tests on 64-bit values use the
// halves of each value as 32-bit lanes, which SSE2 compares directly.
#ifdef __AVX2__
inline constexpr std::uint32_t Lanes = 4;
#else
inline constexpr std::uint32_t Lanes = 2;
#endif
using Vec = std::uint64_t __attribute__((vector_size(8 * Lanes)));
using Halves = std::int32_t __attribute__((vector_size(8 * Lanes)));

XOR_NUMERIC_INLINE Vec Splat(std::uint64_t v) { return Vec{} + v; }
XOR_NUMERIC_INLINE Vec LoadVec(const double* at) {
  Vec v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
XOR_NUMERIC_INLINE void StoreVec(double* at, Vec v) { std::memcpy(at, &v, sizeof v); }
// Each value's halves as lanes: low half first.
XOR_NUMERIC_INLINE Halves AsHalves(Vec v) { return reinterpret_cast<Halves>(v); }
XOR_NUMERIC_INLINE Halves SplatHalves(std::int32_t low, std::int32_t high) {
  Halves h;
  for (std::uint32_t i = 0; i < 2 * Lanes; i += 2) {
    h[i] = low;
    h[i + 1] = high;
  }
  return h;
}
// All ones in each value whose low (High false) or high half is all ones.
template <bool High>
XOR_NUMERIC_INLINE Vec SpreadHalf(Halves h) {
  constexpr int o = High ? 1 : 0;
#ifdef __AVX2__
  return reinterpret_cast<Vec>(__builtin_shuffle(h, Halves{o, o, 2 + o, 2 + o, 4 + o, 4 + o, 6 + o, 6 + o}));
#else
  return reinterpret_cast<Vec>(__builtin_shuffle(h, Halves{o, o, 2 + o, 2 + o}));
#endif
}
XOR_NUMERIC_INLINE bool AnySet(Vec v) {
#ifdef __AVX2__
  return !_mm256_testz_si256(reinterpret_cast<__m256i>(v), reinterpret_cast<__m256i>(v));
#else
  return _mm_movemask_epi8(reinterpret_cast<__m128i>(v)) != 0;
#endif
}

// The six bytes of a stored value given as its double's bits (0 for +0).
XOR_NUMERIC_INLINE Vec PackVec(Vec bits, Vec sign) {
  // The sign above the exponent field drops out with the mask.
  const Vec exponent = ((bits >> 52) - DoubleExponentOffset) & 0xFF;
  const Vec fraction = (bits >> (DroppedBits - 8)) & (FractionMask << 8);
  return exponent | fraction | ((sign >> 16) & (std::uint64_t{1} << 47));
}

// The two vector forms of narrowing below share this body; with Pack it also
// leaves each result's six bytes in the low bits of packed.
template <bool Pack>
XOR_NUMERIC_INLINE bool NarrowVectors(double* values, double* packed, std::uint32_t count) {
  constexpr std::uint64_t half = std::uint64_t{1} << (DroppedBits - 1);
  constexpr std::uint64_t dropped = (std::uint64_t{1} << DroppedBits) - 1;
  constexpr int minStoredHigh = static_cast<int>(DoubleMinStored >> 32);
  constexpr int beyondHigh = static_cast<int>(((255 + DoubleExponentOffset + 1) << 52) >> 32);
  // Per value the low half tests the dropped bits for a midpoint, the high
  // half the magnitude for 2^-128 exactly, or beyond the range once rounded.
  const Halves oddMask = SplatHalves(static_cast<int>(dropped), 0x7FFFFFFF);
  const Halves oddValue = SplatHalves(static_cast<int>(half), minStoredHigh);
  const Halves overLimit = SplatHalves(0x7FFFFFFF, beyondHigh - 1);
  const Halves tinyLimit = SplatHalves(minStoredHigh, minStoredHigh);
  Halves rare{};
#pragma GCC unroll 8
  for (std::uint32_t i = 0; i < count; i += Lanes) {
    const Vec x = LoadVec(values + i);
    const Vec magnitude = x & ~DoubleSign;
    const Vec sign = x ^ magnitude;
    const Vec rounded = (magnitude + half) & ~dropped;
    rare |= (AsHalves(x) & oddMask) == oddValue;
    rare |= AsHalves(rounded) > overLimit;
    // Below 2^-128, and zero of either sign: +0.
    const Vec keep = ~SpreadHalf<true>(tinyLimit > AsHalves(magnitude));
    StoreVec(values + i, (rounded | sign) & keep);
    if constexpr (Pack) StoreVec(packed + i, PackVec(rounded, sign) & keep);
  }
  return !AnySet(reinterpret_cast<Vec>(rare));
}
}  // namespace real48_detail

// Values past count that the batch functions below read and write: arrays
// they work on hold this many more, kept at 0.
inline constexpr std::uint32_t BatchSpare = real48_detail::Lanes - 1;

// Narrows many independent values at once, each given as the double its
// extended value rounds to (as an x87 store to a double leaves it): each
// becomes the stored value as NarrowValue gives it, with vector integer
// operations on several at a time. The cases the double cannot decide (a
// midpoint, a magnitude at 2^-128) and overflow are not handled: the result
// is false when any of them occurs, and the caller then narrows every value
// again from its extended value. Zeros and values below 2^-128 stay on the
// fast path.
XOR_NUMERIC_INLINE bool NarrowDoubles(double* values, std::uint32_t count) {
  return real48_detail::NarrowVectors<false>(values, nullptr, count);
}
// The same, also leaving each result's six bytes in the low bits of packed
// (as PackDoubles does); packed is valid only when the result is true.
XOR_NUMERIC_INLINE bool NarrowPackDoubles(double* values, double* packed, std::uint32_t count) {
  return real48_detail::NarrowVectors<true>(values, packed, count);
}

// Widens count stored reals at once: each in[i] holds the six bytes of one
// in its low 48 bits (the rest is ignored), and out[i] becomes its value as
// a double; out may be in.
XOR_NUMERIC_INLINE void WidenDoubles(const double* in, double* out, std::uint32_t count) {
  using namespace real48_detail;
#pragma GCC unroll 8
  for (std::uint32_t i = 0; i < count; i += Lanes) {
    const Vec x = LoadVec(in + i);
    const Vec exponent = x & 0xFF;
    const Vec bits = ((x << (DroppedBits - 8)) & (FractionMask << DroppedBits)) | ((x << 16) & DoubleSign) |
                     ((exponent + DoubleExponentOffset) << 52);
    // Exponent byte 0 is zero; the high half of exponent is 0 anyway.
    StoreVec(out + i, bits & ~SpreadHalf<false>(AsHalves(exponent) == 0));
  }
}

// The inverse, for doubles that are stored values: out[i] gets the six
// bytes of in[i] in its low 48 bits (the rest 0); out may be in.
XOR_NUMERIC_INLINE void PackDoubles(const double* in, double* out, std::uint32_t count) {
  using namespace real48_detail;
#pragma GCC unroll 8
  for (std::uint32_t i = 0; i < count; i += Lanes) {
    const Vec x = LoadVec(in + i);
    // Stored values are never -0: zero is all bits clear, so both halves.
    const Halves zeroHalves = AsHalves(x) == 0;
    const Vec zero = SpreadHalf<false>(zeroHalves) & SpreadHalf<true>(zeroHalves);
    StoreVec(out + i, PackVec(x, x) & ~zero);
  }
}

// Whether a batch left v beyond the stored range (it narrows without the
// runtime error; the caller then narrows again, meeting it).
XOR_NUMERIC_INLINE bool BeyondStored(double v) {
  using namespace real48_detail;
  constexpr std::uint64_t beyond = (255 + DoubleExponentOffset + 1) << 52;
  return (std::bit_cast<std::uint64_t>(v) & ~DoubleSign) >= beyond;
}

// Stores a value that is exactly a stored one (as NarrowValue returns it).
XOR_NUMERIC_INLINE void StoreDouble(Real48& field, double value) {
  real48_detail::StoreInto(field, real48_detail::PackBits(std::bit_cast<std::uint64_t>(value)));
}

#undef XOR_NUMERIC_INLINE

// Converts a 32-bit integer exactly.
Real48 IntToReal48(std::int32_t n);

// exp(x): 2^y with y = |x| * log2(e) formed as one extended product, the
// reciprocal for negative x; runtime error 205 for y >= 16384, 207 for
// y >= 32768, whichever the sign of x.
long double Exp(long double x);

// Exp(-x) and Exp(-x) + 1 (the sum rounded once more), bit for bit, with
// the same runtime errors: the logistic's exponential, whose argument is a
// stored sum and so exactly a double. Faster than Exp: the product is formed
// from the double's bits in integer arithmetic, and so is p + 1 where
// Exp(-x) = p = 2^y.
long double ExpOfNegated(double x);
long double ExpOfNegatedPlusOne(double x);

// The bits of the smallest positive double x whose |x| log2(e) rounds to
// 16384, where Exp(-x) and Exp(x) end with a runtime error.
inline constexpr std::uint64_t ExpLimitBits = 0x40C62E42FEFA39F0;
// Whether ExpOfNegated(x) ends with a runtime error (so do infinities and
// NaNs): for a caller that must meet that error before any other.
inline bool ExpOfNegatedFails(double x) { return (std::bit_cast<std::uint64_t>(x) << 1) >= (ExpLimitBits << 1); }

// The exact extended product |x| * log2(e) that Exp raises 2 to.
long double ExpArgument(long double x);
// 2^y correctly rounded to extended, for 0 <= y < 16384.
long double Pow2(long double y);

// Time of day as the clock reports it.
struct TimeOfDay {
  std::uint8_t hours;
  std::uint8_t minutes;
  std::uint8_t seconds;
  std::uint8_t hundredths;
};

// Seeds the generator: low 16 bits hours*256+minutes, high 16 bits
// seconds*256+hundredths.
void Seed(TimeOfDay time);
// The generator's state, for replaying a run from a known point.
std::uint32_t GetRandomState();
void SetRandomState(std::uint32_t state);
// Advances the state and returns a uniform integer below n (0 when n is 0).
std::uint16_t Random(std::uint16_t n);
