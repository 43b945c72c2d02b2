// Numeric support: the 6-byte stored real and its exact widening and
// narrowing, the exponential, the one uniform random generator, and the
// fatal runtime errors that end the program when arithmetic leaves its range.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "numeric/extended.h"

namespace xt {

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
// after the pending stores (SetPendingStores) and the registered console
// flush have run.
[[noreturn]] void RunError(int code);
// Registers the console's flush, run by RunError before its report (null: none).
void SetFatalFlush(void (*flush)());

// Stores a caller still owes its record, for one that keeps new values
// outside it for a while: RunError runs write(context) before the console's
// flush, so that whatever sees the end sees the whole record. Each thread
// has its own (write null: none).
struct PendingStores {
  void (*write)(void* context);
  void* context;
};
// Sets the calling thread's pending stores; returns those it replaces.
PendingStores SetPendingStores(PendingStores stores);
// Pending stores for a scope, those before restored as it ends (by an
// exception from the fatal flush too); writes nothing itself.
class PendingStoresScope {
 public:
  explicit PendingStoresScope(PendingStores stores) : before_(SetPendingStores(stores)) {}
  ~PendingStoresScope() { SetPendingStores(before_); }
  PendingStoresScope(const PendingStoresScope&) = delete;
  PendingStoresScope& operator=(const PendingStoresScope&) = delete;

 private:
  PendingStores before_;
};

// Sets the x87 unit to 64-bit precision, round to nearest; called at start-up
// (nothing to set where Extended is the software type, whose every
// operation rounds so).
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
// Bit pattern of the double 2^127, the least magnitude beyond the stored range.
inline constexpr std::uint64_t DoubleBeyondStored = (255 + DoubleExponentOffset + 1) << 52;

// The layout is little-endian on every machine, so a record's bytes are
// the same everywhere: a big-endian one reverses each integer it moves.
inline constexpr bool BigEndian = std::endian::native == std::endian::big;
static_assert(BigEndian || std::endian::native == std::endian::little);

XOR_NUMERIC_INLINE std::uint64_t Load(const Real48& r) {
  std::uint32_t low;
  std::uint16_t high;
  std::memcpy(&low, r.bytes, 4);
  std::memcpy(&high, r.bytes + 4, 2);
  if constexpr (BigEndian) {
    low = __builtin_bswap32(low);
    high = __builtin_bswap16(high);
  }
  return low | (std::uint64_t{high} << 32);
}
XOR_NUMERIC_INLINE void StoreInto(Real48& r, std::uint64_t v) {
  auto low = static_cast<std::uint32_t>(v);
  auto high = static_cast<std::uint16_t>(v >> 32);
  if constexpr (BigEndian) {
    low = __builtin_bswap32(low);
    high = __builtin_bswap16(high);
  }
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
XOR_NUMERIC_INLINE std::uint64_t RoundedBits(Extended v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(ToDouble(v));
  const std::uint64_t sign = bits & DoubleSign;
  const std::uint64_t magnitude = bits & ~DoubleSign;
  if (magnitude <= DoubleMinStored) [[unlikely]] {
    constexpr Extended minStored = ExtendedConstant(std::uint64_t{1} << 63, -128);
    if (magnitude < DoubleMinStored || (v < ToExtended(0) ? -v : v) < minStored) return 0;
  }
  constexpr std::uint64_t half = std::uint64_t{1} << (DroppedBits - 1);
  constexpr std::uint64_t dropped = (std::uint64_t{1} << DroppedBits) - 1;
  std::uint64_t add = half;
  if ((magnitude & dropped) == half) [[unlikely]] {
    // Exactly on a midpoint as a double: round away unless the extended
    // value lay below it.
    const Extended a = v < ToExtended(0) ? -v : v;
    if (a < ToExtended(std::bit_cast<double>(magnitude))) add = 0;
  }
  // The addition carries into the exponent field where the significand
  // overflows, as the rule wants.
  const std::uint64_t rounded = (magnitude + add) & ~dropped;
  if (rounded >= DoubleBeyondStored) [[unlikely]] NarrowOverflow();
  return rounded | sign;
}
}  // namespace real48_detail

// The stored value as a double, exactly (+0 for exponent byte 0).
XOR_NUMERIC_INLINE double StoredDouble(const Real48& r) {
  return std::bit_cast<double>(real48_detail::StoredBits(r));
}

// Widens exactly.
XOR_NUMERIC_INLINE Extended Widen(const Real48& r) { return ToExtended(StoredDouble(r)); }

// Narrows an extended value: zero below 2^-128 (tested before rounding),
// else the top 40 significand bits plus the first dropped bit, a carry
// raising the exponent, and runtime error 205 above the range.
XOR_NUMERIC_INLINE Real48 Narrow(Extended v) {
  return real48_detail::Store(real48_detail::PackBits(real48_detail::RoundedBits(v)));
}

// Narrows v into field and returns the stored value, exactly a double,
// without the round trip through the six bytes.
XOR_NUMERIC_INLINE double NarrowInto(Real48& field, Extended v) {
  const std::uint64_t bits = real48_detail::RoundedBits(v);
  real48_detail::StoreInto(field, real48_detail::PackBits(bits));
  return std::bit_cast<double>(bits);
}

// The value v has once narrowed, for a working value that is stored and at
// once read back.
XOR_NUMERIC_INLINE double NarrowValue(Extended v) {
  return std::bit_cast<double>(real48_detail::RoundedBits(v));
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
Extended Exp(Extended x);

// Exp(-x) and Exp(-x) + 1 (the sum rounded once more), bit for bit, with
// the same runtime errors: the logistic's exponential, whose argument is a
// stored sum and so exactly a double. Faster than Exp: the product is formed
// from the double's bits in integer arithmetic, and so is p + 1 where
// Exp(-x) = p = 2^y.
Extended ExpOfNegated(double x);
Extended ExpOfNegatedPlusOne(double x);

// The bits of the smallest positive double x whose |x| log2(e) rounds to
// 16384, where Exp(-x) and Exp(x) end with a runtime error.
inline constexpr std::uint64_t ExpLimitBits = 0x40C62E42FEFA39F0;
// Whether ExpOfNegated(x) ends with a runtime error (so do infinities and
// NaNs): for a caller that must meet that error before any other.
inline bool ExpOfNegatedFails(double x) { return (std::bit_cast<std::uint64_t>(x) << 1) >= (ExpLimitBits << 1); }

// The exact extended product |x| * log2(e) that Exp raises 2 to: on the
// x87 where there is one (in a software build, for the tests to compare),
// and soft-extended.h's for the software type.
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
long double ExpArgument(long double x);
#endif
// 2^y correctly rounded to extended, for 0 <= y < 16384.
Extended Pow2(Extended y);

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
// The generator's state, for replaying a run from a known point. The state
// is the calling thread's own.
std::uint32_t GetRandomState();
void SetRandomState(std::uint32_t state);
namespace random_detail {
// One state per thread: the trainer runs on one thread, and tools that run
// many trainers side by side give each run a thread of its own. Here, not
// in the unit's source, so that the trainer's loop draws without a call.
inline thread_local std::uint32_t state = 0;
}  // namespace random_detail
// The generator's step, state * RandomMultiplier + RandomIncrement modulo
// 2^32: the one statement of it (the start search jumps it, the benchmark's
// plain loop copies it).
inline constexpr std::uint32_t RandomMultiplier = 134775813u, RandomIncrement = 1u;
// Advances the state and returns a uniform integer below n (0 when n is 0).
inline std::uint16_t Random(std::uint16_t n) {
  std::uint32_t& state = random_detail::state;
  state = state * RandomMultiplier + RandomIncrement;
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(state) * n) >> 32);
}

}  // namespace xt
