// Batch narrowing, widening and packing for the network unit's passes:
// many independent values at once with vector integer operations, by the
// same rule as Narrow and Widen. Internal; not part of the installed header.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "numeric/numeric.h"
#include "numeric/simd/arch.h"
#include "numeric/simd/sse2.h"

namespace xt {

#define XOR_NUMERIC_INLINE [[gnu::always_inline]] inline

namespace real48_detail {
// The batch functions below work on Lanes values at a time, with SSE2,
// which every x86-64 processor has (elsewhere with what the compiler makes
// of the vector types): the same in every unit that includes this,
// whatever it is built for (the vector pass has forms of its own,
// vector-real48.h). Written over GCC's vector types; the tests on 64-bit
// values use the halves of each value as 32-bit lanes, which SSE2 compares
// directly.
inline constexpr std::uint32_t Lanes = 2;
using Vec = std::uint64_t __attribute__((vector_size(8 * Lanes)));
using Halves = std::int32_t __attribute__((vector_size(8 * Lanes)));

XOR_NUMERIC_INLINE Vec Splat(std::uint64_t v) { return Vec{} + v; }
// Lanes doubles or byte images at once.
template <class T>
XOR_NUMERIC_INLINE Vec LoadVec(const T* at) {
  static_assert(sizeof(T) == 8);
  Vec v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <class T>
XOR_NUMERIC_INLINE void StoreVec(T* at, Vec v) {
  static_assert(sizeof(T) == 8);
  std::memcpy(at, &v, sizeof v);
}
// Each value's halves as lanes, in memory order: the low half first, but
// on a big-endian machine the high one.
inline constexpr int LowHalf = BigEndian ? 1 : 0;
XOR_NUMERIC_INLINE Halves AsHalves(Vec v) { return reinterpret_cast<Halves>(v); }
XOR_NUMERIC_INLINE Halves SplatHalves(std::int32_t low, std::int32_t high) {
  Halves h;
  for (std::uint32_t i = 0; i < 2 * Lanes; i += 2) {
    h[i + LowHalf] = low;
    h[i + 1 - LowHalf] = high;
  }
  return h;
}
// All ones in each value whose low (High false) or high half is all ones.
template <bool High>
XOR_NUMERIC_INLINE Vec SpreadHalf(Halves h) {
  constexpr int o = High ? 1 - LowHalf : LowHalf;
  return reinterpret_cast<Vec>(__builtin_shufflevector(h, h, o, o, 2 + o, 2 + o));
}
XOR_NUMERIC_INLINE bool AnySet(Vec v) {
#if XOR_TARGET(SSE2)
  return sse2::AnyByteSet(v);
#else
  std::uint64_t any = 0;
  for (std::uint32_t i = 0; i < Lanes; ++i) any |= v[i];
  return any != 0;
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
XOR_NUMERIC_INLINE bool NarrowVectors(double* values, std::uint64_t* packed, std::uint32_t count) {
  constexpr std::uint64_t half = std::uint64_t{1} << (DroppedBits - 1);
  constexpr std::uint64_t dropped = (std::uint64_t{1} << DroppedBits) - 1;
  constexpr int minStoredHigh = static_cast<int>(DoubleMinStored >> 32);
  constexpr int beyondHigh = static_cast<int>(DoubleBeyondStored >> 32);
  // Per value the low half tests the dropped bits for a midpoint, the high
  // half the magnitude for 2^-128 exactly, or beyond the range once rounded.
  const Halves oddMask = SplatHalves(static_cast<int>(dropped), 0x7FFFFFFF);
  const Halves oddValue = SplatHalves(static_cast<int>(half), minStoredHigh);
  const Halves overLimit = SplatHalves(0x7FFFFFFF, beyondHigh - 1);
  const Halves keptAbove = SplatHalves(minStoredHigh - 1, minStoredHigh - 1);
  Vec rare{};
#pragma GCC unroll 8
  for (std::uint32_t i = 0; i < count; i += Lanes) {
    const Vec x = LoadVec(values + i);
    const Vec magnitude = x & ~DoubleSign;
    const Vec sign = x ^ magnitude;
    const Vec rounded = (magnitude + half) & ~dropped;
    // As plain masks: or-ed into rare as comparisons, they become selects.
    const Halves odd = (AsHalves(x) & oddMask) == oddValue, over = AsHalves(rounded) > overLimit;
    rare = rare | reinterpret_cast<Vec>(odd | over);
    // Below 2^-128, and zero of either sign: +0.
    const Vec keep = SpreadHalf<true>(AsHalves(magnitude) > keptAbove);
    StoreVec(values + i, (rounded | sign) & keep);
    if constexpr (Pack) {
      // As PackVec, less what cannot matter: a kept value's exponent lies
      // 1 to 255 above the offset unless the batch is narrowed again (rare),
      // and sign holds the sign bit alone.
      const Vec exponent = (rounded >> 52) - DoubleExponentOffset;
      const Vec fraction = (rounded >> (DroppedBits - 8)) & (FractionMask << 8);
      StoreVec(packed + i, (exponent | fraction | (sign >> 16)) & keep);
    }
  }
  return !AnySet(rare);
}

// Lanes doubles, for the formulas that form a batch's values as doubles near
// their extended ones (net/extended/double-forms.h).
using Doubles = double __attribute__((vector_size(8 * Lanes)));
using UHalves = std::uint32_t __attribute__((vector_size(8 * Lanes)));
XOR_NUMERIC_INLINE Doubles LoadDoubles(const double* at) {
  Doubles v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
XOR_NUMERIC_INLINE Doubles SplatDouble(double v) {
  Doubles d;
  for (std::uint32_t i = 0; i < Lanes; ++i) d[i] = v;
  return d;
}
XOR_NUMERIC_INLINE Vec BitsOf(Doubles v) { return reinterpret_cast<Vec>(v); }

// Whether a double lies within Slack units in its last place of a 40-bit
// midpoint, or within 2^-20 of 2^-128, as a test of each value's low half
// (its dropped bits) and high half (its magnitude's high word at 2^-128's or
// the one below): all ones in each half that is, given the magnitude.
template <std::uint32_t Slack>
XOR_NUMERIC_INLINE Halves NearEdges(Vec magnitude) {
  constexpr std::uint32_t half = std::uint32_t{1} << (DroppedBits - 1);
  constexpr std::uint32_t dropped = (std::uint32_t{1} << DroppedBits) - 1;
  constexpr auto minStoredHigh = static_cast<std::uint32_t>(DoubleMinStored >> 32);
  static_assert(Slack < half);
  // Adding shift moves the values in doubt to 0 .. width - 1 (the unsigned
  // sums wrap; the mask keeps what is tested).
  UHalves shift, mask;
  Halves width;
  for (std::uint32_t i = 0; i < 2 * Lanes; i += 2) {
    shift[i + LowHalf] = Slack - half;
    shift[i + 1 - LowHalf] = 1 - minStoredHigh;
    mask[i + LowHalf] = dropped;
    mask[i + 1 - LowHalf] = 0x7FFFFFFF;
    width[i + LowHalf] = static_cast<std::int32_t>(2 * Slack + 1);
    width[i + 1 - LowHalf] = 2;
  }
  return width > reinterpret_cast<Halves>((reinterpret_cast<UHalves>(magnitude) + shift) & mask);
}

// The stored values of Lanes doubles, each near an extended value: within a
// bound below Slack + 1 units in its last place (each formula's budget). A
// value whose extended one could narrow otherwise is flagged in rare: within
// Slack units of a midpoint, within 2^-20 of 2^-128, or beyond the range
// once rounded. The others narrow as their extended values do: nothing but
// a midpoint or 2^-128 lies between the two. With Pack the six bytes too.
//
// With Slack 0, reached (all ones in a value known to lie on its double or
// beyond it, away from zero) clears the flag of a double on a midpoint:
// that value reached the midpoint, and narrows away from zero as it does.
template <std::uint32_t Slack, bool Pack>
XOR_NUMERIC_INLINE Vec NarrowNearLanes(Doubles near, Vec& rare, Vec& packed, Vec reached = Vec{}) {
  constexpr std::uint64_t half = std::uint64_t{1} << (DroppedBits - 1);
  constexpr std::uint64_t dropped = (std::uint64_t{1} << DroppedBits) - 1;
  constexpr int minStoredHigh = static_cast<int>(DoubleMinStored >> 32);
  constexpr int beyondHigh = static_cast<int>(DoubleBeyondStored >> 32);
  const Halves overLimit = SplatHalves(0x7FFFFFFF, beyondHigh - 1);
  const Halves keptAbove = SplatHalves(minStoredHigh - 1, minStoredHigh - 1);
  const Vec x = BitsOf(near);
  const Vec magnitude = x & ~DoubleSign;
  const Vec sign = x ^ magnitude;
  const Vec rounded = (magnitude + half) & ~dropped;
  Halves edges = NearEdges<Slack>(magnitude);
  if constexpr (Slack == 0) edges &= ~(AsHalves(reached) & SplatHalves(-1, 0));
  rare = rare | reinterpret_cast<Vec>(edges | (AsHalves(rounded) > overLimit));
  const Vec keep = SpreadHalf<true>(AsHalves(magnitude) > keptAbove);
  if constexpr (Pack) {
    const Vec exponent = (rounded >> 52) - DoubleExponentOffset;
    const Vec fraction = (rounded >> (DroppedBits - 8)) & (FractionMask << 8);
    packed = (exponent | fraction | (sign >> 16)) & keep;
  }
  return (rounded | sign) & keep;
}

// With flags, each value's flag (nonzero where flagged) is left there.
template <std::uint32_t Slack, bool Pack, class Near>
XOR_NUMERIC_INLINE bool NarrowNearVectors(double* values, std::uint64_t* packed, std::uint32_t count, Near near,
                                          std::uint64_t* flags = nullptr) {
  Vec rare{};
#pragma GCC unroll 16
  for (std::uint32_t i = 0; i < count; i += Lanes) {
    Vec p, own{};
    if constexpr (std::is_invocable_v<Near, std::uint32_t, Vec&, Vec&>) {
      Vec reached{};
      const Doubles n = near(i, own, reached);
      StoreVec(values + i, NarrowNearLanes<Slack, Pack>(n, own, p, reached));
    } else {
      StoreVec(values + i, NarrowNearLanes<Slack, Pack>(near(i, own), own, p));
    }
    if constexpr (Pack) StoreVec(packed + i, p);
    if (flags) StoreVec(flags + i, own);
    rare = rare | own;
  }
  return !AnySet(rare);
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
XOR_NUMERIC_INLINE bool NarrowPackDoubles(double* values, std::uint64_t* packed, std::uint32_t count) {
  return real48_detail::NarrowVectors<true>(values, packed, count);
}

// Narrows count values at once from near(i, rare), the doubles of values
// i .. i + Lanes - 1, each within a bound below Slack + 1 units in its last
// place of its extended value; near adds its own flags to rare. A near
// taking (i, rare, reached) may also set reached (NarrowNearLanes). The result
// is false when a value is flagged, by near or as NarrowNearLanes does: the
// caller then forms the batch again from the extended values.
template <std::uint32_t Slack, class Near>
XOR_NUMERIC_INLINE bool NarrowNearDoubles(double* values, std::uint32_t count, Near near) {
  return real48_detail::NarrowNearVectors<Slack, false>(values, nullptr, count, near);
}
// The same, also leaving each result's six bytes in packed (valid only when
// the result is true).
template <std::uint32_t Slack, class Near>
XOR_NUMERIC_INLINE bool NarrowNearPackDoubles(double* values, std::uint64_t* packed, std::uint32_t count, Near near) {
  return real48_detail::NarrowNearVectors<Slack, true>(values, packed, count, near);
}
// NarrowNearDoubles, also leaving in flags each value's flag (nonzero where
// the value is in doubt), for a caller that forms those values alone again.
template <std::uint32_t Slack, class Near>
XOR_NUMERIC_INLINE bool NarrowNearFlagged(double* values, std::uint64_t* flags, std::uint32_t count, Near near) {
  return real48_detail::NarrowNearVectors<Slack, false>(values, nullptr, count, near, flags);
}
// The same, also leaving each result's six bytes in packed.
template <std::uint32_t Slack, class Near>
XOR_NUMERIC_INLINE bool NarrowNearPackFlagged(double* values, std::uint64_t* packed, std::uint64_t* flags,
                                              std::uint32_t count, Near near) {
  return real48_detail::NarrowNearVectors<Slack, true>(values, packed, count, near, flags);
}

// Widens count stored reals at once: each in[i] holds the six bytes of one
// in its low 48 bits (the rest is ignored), and out[i] becomes its value as
// a double.
XOR_NUMERIC_INLINE void WidenDoubles(const std::uint64_t* in, double* out, std::uint32_t count) {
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
// bytes of in[i] in its low 48 bits (the rest 0).
XOR_NUMERIC_INLINE void PackDoubles(const double* in, std::uint64_t* out, std::uint32_t count) {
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

// The eight bytes at byte `at` of a record: a field's six and two of what
// follows it in the same record, read through the record so that the load
// stays inside it (at + 8 at most the record's size).
// The first byte is the low one on every machine, as Load reads it.
template <class Record>
XOR_NUMERIC_INLINE std::uint64_t RawAt(const Record& record, std::size_t at) {
  static_assert(sizeof(Record) >= 8);
  assert(at + 8 <= sizeof(Record));
  std::uint64_t raw;
  std::memcpy(&raw, reinterpret_cast<const unsigned char*>(&record) + at, sizeof raw);
  if constexpr (real48_detail::BigEndian) raw = __builtin_bswap64(raw);
  return raw;
}
// Stores the six bytes a packing left in the low bits of packed.
XOR_NUMERIC_INLINE void StorePacked(Real48& field, std::uint64_t packed) {
  if constexpr (real48_detail::BigEndian) {
    real48_detail::StoreInto(field, packed);
  } else {
    std::memcpy(field.bytes, &packed, 6);
  }
}

// Whether a batch left v beyond the stored range (it narrows without the
// runtime error; the caller then narrows again, meeting it).
XOR_NUMERIC_INLINE bool BeyondStored(double v) {
  using namespace real48_detail;
  return (std::bit_cast<std::uint64_t>(v) & ~DoubleSign) >= DoubleBeyondStored;
}

#if XOR_TARGET(BMI2_EXPONENTIALS)
// ExpOfNegatedPlusOne of three values side by side, bit for bit; where one
// ends the program, the first that does so in order does. Uses the bmi2
// instructions: for processors that have them.
void ExpsOfNegatedPlusOne(const double (&x)[3], Extended (&e)[3]);
#endif

#undef XOR_NUMERIC_INLINE

}  // namespace xt
