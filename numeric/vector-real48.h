// The stored real's narrowing, widening and packing on four doubles at once,
// for the vector pass: the same rules as Narrow and Widen (numeric.h) and
// their batch forms (batch.h), in 256-bit lanes. The narrowing is given a
// double near the extended value and flags the lanes it cannot decide from
// it. Internal; for functions built for the vector form's target
// (numeric/simd/vector.h), whose flags the narrowing gives, on four lanes or
// eight.
#pragma once

#include <cstddef>
#include <cstring>

#include "numeric/batch.h"
#include "numeric/budget.h"
#include "numeric/numeric.h"
#include "numeric/simd/vector.h"

namespace xt {

namespace vector_real48 {

using namespace vec;

namespace bits = real48_detail;
inline constexpr std::int64_t Sign = INT64_MIN;
inline constexpr std::int64_t Half = std::int64_t{1} << (bits::DroppedBits - 1);
inline constexpr std::int64_t Dropped = (std::int64_t{1} << bits::DroppedBits) - 1;
inline constexpr auto MinStored = static_cast<std::int64_t>(bits::DoubleMinStored);
// 2^126: stored values reach just below 2^127, and a double this large is
// left to the extended form, which ends the program if it must.
inline constexpr std::int64_t NearEnd = std::int64_t{1023 + 126} << 52;
// 2^-127: a smaller double but zero is left to the extended form, which
// narrows what lies near 2^-128 exactly.
inline constexpr std::int64_t Lowest = MinStored + (std::int64_t{1} << 52);
inline constexpr auto ExponentOffset = static_cast<std::int64_t>(bits::DoubleExponentOffset);
inline constexpr auto FractionMask = static_cast<std::int64_t>(bits::FractionMask);

// Whether a narrowing with this slack decides every lane whose extended
// value lies within bound units of it (the budget's own).
using ::xt::budget_units::SlackCovers;

// The slacks NarrowLanes takes: 0 (only a lane exactly on a midpoint is in
// doubt) and the powers of two up to 2^MaxSlackLog.
inline constexpr int MaxSlackLog = 5;
constexpr bool SlackSupported(int slack) {
  for (int i = 0; i <= MaxSlackLog; ++i)
    if (slack == 1 << i) return true;
  return slack == 0;
}
constexpr int SlackLog(int slack) {
  int i = 0;
  while ((1 << i) < slack) ++i;
  return i;
}

// The window of a slack: adding shift to a lane's dropped bits moves the
// slack units either side of the midpoint to 0 .. 2 slack, below width.
struct Window {
  I4 shift, width;
};
constexpr Window WindowOf(int slack) {
  const std::int64_t shift = slack - Half, width = 2 * slack + 1;
  return {I4{shift, shift, shift, shift}, I4{width, width, width, width}};
}

// The constants, read from memory as operands: built from immediates they
// would cost three instructions at every use.
struct Constants {
  I4 magnitude = All<~Sign>, sign = All<Sign>, dropped = All<Dropped>, kept = All<~Dropped>, half = All<Half>;
  // m + toSign is m - Lowest with its top bit flipped, in one instruction:
  // compared signed with range, it is m - Lowest compared unsigned.
  I4 toSign = All<static_cast<std::int64_t>((std::uint64_t{1} << 63) - static_cast<std::uint64_t>(Lowest))>;
  I4 range = All<(NearEnd - Lowest - 1) ^ Sign>;
  // The same as the forms of lane bits compare it, unsigned: m - Lowest with range.
  I4 minusLowest = All<-Lowest>, unsignedRange = All<NearEnd - Lowest - 1>;
  Window windows[MaxSlackLog + 1] = {WindowOf(1), WindowOf(2), WindowOf(4), WindowOf(8), WindowOf(16), WindowOf(32)};
  I4 exponentField = All<0x7FF>, byte = All<0xFF>, storedFraction = All<FractionMask << bits::DroppedBits>;
  I4 offset = All<ExponentOffset>, packedFraction = All<FractionMask << 8>, packedSign = All<std::int64_t{1} << 47>;
};
alignas(32) inline const Constants constants;

// The narrowing's constants on eight lanes (for the forms of lane bits),
// as operands from memory too.
struct Window8 {
  I8 shift, width;
};
template <int Slack>
constexpr Window8 Window8Of = {All8<Slack - Half>, All8<2 * Slack + 1>};
struct Constants8 {
  I8 magnitude = All8<~Sign>, dropped = All8<Dropped>, kept = All8<~Dropped>, half = All8<Half>;
  I8 minusLowest = All8<-Lowest>, unsignedRange = All8<NearEnd - Lowest - 1>;
  Window8 windows[MaxSlackLog + 1] = {Window8Of<1>, Window8Of<2>,  Window8Of<4>,
                                      Window8Of<8>, Window8Of<16>, Window8Of<32>};
};
alignas(64) inline const Constants8 constants8;

inline namespace XOR_VECTOR_FORM {

// Hides the values behind p, so that they stay in memory.
template <class C>
XOR_VECTOR_INLINE const C& Hidden(const C* p) {
  asm("" : "+r"(p));
  return *p;
}
XOR_VECTOR_INLINE const Constants& K() { return Hidden(&constants); }
// The constants for lanes of IV (I4, or I8).
template <class IV>
XOR_VECTOR_INLINE const auto& KOf() {
  if constexpr (sizeof(IV) == sizeof(I8))
    return Hidden(&constants8);
  else
    return K();
}

template <class V>
XOR_VECTOR_INLINE IntOf<V> Magnitude(V v) {
  return Bits(v) & KOf<IntOf<V>>().magnitude;
}

// No lane is known to lie on or beyond its midpoint.
struct NoneReached {
  XOR_VECTOR_INLINE Mask operator()() const { return Mask{}; }
};
// Whether Reached tells the lanes whose double may be inexact
// (MaybeInexact): a lane on a midpoint whose double is exact is reached,
// and need not be asked about.
template <class Reached>
concept TellsInexact = requires(const Reached& r) { r.MaybeInexact(); };

// The stored value each lane narrows to, as NarrowValue gives it for an
// extended value within `bound` units of the lane, SlackCovers(Slack,
// bound). Flags the lanes where that extended value could narrow otherwise:
// Slack units or fewer from a midpoint, or beyond the plain range from
// 2^-127 to 2^126 (but for zero), so near 2^-128 or the end of the range.
// Where a lane lies on a midpoint (Slack 0), reached() (asked only then)
// clears the flag of each lane whose extended value is known to be on it or
// beyond it, away from zero (asked only for the lanes that MaybeInexact
// gives, where Reached has it). On four lanes, or in the forms of lane
// bits (numeric/simd/vector.h) on eight.
//
// Within a running sum, whose -0 the next term turns into +0 or leaves
// for the last narrowing, PlusZero false saves the step on the chain.
template <int Slack, class Reached, class IV>
XOR_VECTOR_INLINE void FlagNearMidpoints(IV b, IV magnitude, Mask& rare, Reached reached) {
  static_assert(SlackSupported(Slack));
  const auto& k = KOf<IV>();
  if constexpr (Slack == 0) {
    Mask onMidpoint = Equal(b & k.dropped, k.half);
    // Sums of two stored values land on a midpoint often, most of them
    // exactly: those are left out before the branch, which then stays rare.
    if constexpr (TellsInexact<Reached>) onMidpoint = onMidpoint & reached.MaybeInexact();
    if (Any(onMidpoint)) [[unlikely]]
      rare |= AndNot(reached(), onMidpoint);
  } else {
    const auto& w = k.windows[SlackLog(Slack)];
    rare |= Less((magnitude + w.shift) & k.dropped, w.width);
  }
}
template <int Slack, class Reached = NoneReached, bool PlusZero = true, class V>
XOR_VECTOR_INLINE V NarrowLanes(V near, Mask& rare, Reached reached = {}) {
  using IV = IntOf<V>;
  const auto& k = KOf<IV>();
  const IV b = Bits(near);
  const IV magnitude = b & k.magnitude;
  FlagNearMidpoints<Slack>(b, magnitude, rare, reached);
#if XOR_VECTOR_LANE_BITS
  // The range compared unsigned, zero left out by the mask.
  const Mask nonzero = AnyBits(b, k.magnitude);
  rare |= GreaterUnsigned(nonzero, magnitude + k.minusLowest, k.unsignedRange);
  const IV rounded = (b + k.half) & k.kept;
  if constexpr (!PlusZero) return FromBits(rounded);
  return FromBits(Keep(nonzero, rounded));
#else
  // An unsigned comparison, by way of the sign bit (the sum wraps).
  const I4 zero = magnitude == 0;
  const auto shifted = __builtin_bit_cast(I4, __builtin_bit_cast(U4, magnitude) + __builtin_bit_cast(U4, k.toSign));
  rare |= AndNot(zero, shifted > k.range);
  // Adding half a unit to the bits rounds the magnitude, sign kept; -0 becomes +0.
  const I4 rounded = (b + k.half) & k.kept;
  if constexpr (!PlusZero) return __builtin_bit_cast(D4, rounded);
  return __builtin_bit_cast(D4, rounded & ~zero);
#endif
}

// RawAt for a lane.
template <class Record>
[[gnu::always_inline]] inline std::int64_t RawLane(const Record& record, std::size_t at) {
  return static_cast<std::int64_t>(RawAt(record, at));
}

// The stored reals whose six bytes are in the low bits of each lane (the
// bits above them are ignored), widened.
XOR_VECTOR_INLINE D4 WidenLanes(I4 raw) {
  const Constants& k = K();
  const I4 exponent = raw & k.byte;
  const I4 b = ((raw << (bits::DroppedBits - 8)) & k.storedFraction) | ((raw << 16) & k.sign) |
               ((exponent + k.offset) << 52);
  return __builtin_bit_cast(D4, b & ~(exponent == 0));
}

// The six bytes of each lane, a stored value (+0 or at least 2^-128), in
// its low bits, the rest 0.
XOR_VECTOR_INLINE I4 PackLanes(D4 v) {
  const Constants& k = K();
  const I4 b = Bits(v);
  // The exponent field less the offset, with unsigned saturation in the
  // lane's low 16 bits (the offset's other words are 0): zero stays 0.
  const I4 field = ShiftRight(b, 52) & k.exponentField;
  const I4 exponent = SubtractWordsSaturated(field, k.offset);
  const I4 fraction = ShiftRight(b, bits::DroppedBits - 8) & k.packedFraction;
  const I4 sign = ShiftRight(b, 16) & k.packedSign;
  return exponent | fraction | sign;
}
// Stores the six bytes of one lane, taken straight from the vector register.
template <int Lane>
XOR_VECTOR_INLINE void StoreLane(Real48& field, I4 packed) {
  StoreLow48<Lane>(field.bytes, packed);
}
// Lanes From .. Count - 1 into field(lane).
template <int Count, int From = 0, class Field>
XOR_VECTOR_INLINE void StoreLanes(I4 packed, Field field) {
  if constexpr (From < Count) {
    StoreLane<From>(field(From), packed);
    StoreLanes<Count, From + 1>(packed, field);
  }
}

}  // namespace XOR_VECTOR_FORM

}  // namespace vector_real48

}  // namespace xt
