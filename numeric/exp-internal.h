// The exponential's extended constants, and the paths of its 2^y, visible
// to its tests and to the vector logistic: the quick one
// decides the rounding for all but about one input in 2^9 of those it takes
// (y >= 2^-13), the fast one for all but about one in 2^34, the wide one for
// those.
#pragma once

#include <cstdint>

#include "numeric/exp-table.h"

namespace xt {

namespace exp_internal {

// log2(e) and ln 2 rounded to the nearest extended values.
inline constexpr long double Log2E = static_cast<long double>(exp_table::Log2ESignificand) * 0x1p-63L;
inline constexpr long double Ln2 = static_cast<long double>(exp_table::Ln2Significand) * 0x1p-64L;

// How far the fast path's 2^f may be off, in units of 2^-127.
inline constexpr std::uint64_t Pow2FastBound = std::uint64_t{1} << 29;

// How far the quick path's 2^f may be off, in units of 2^-127.
inline constexpr std::uint64_t Pow2QuickBound = std::uint64_t{1} << 54;

// Whether the quick path takes y (0 <= y < 16384): y's fraction has no bits
// below 2^-76.
bool Pow2QuickApplies(long double y);

// The quick path's 2^f for the fraction f of y, as a fixed-point number with
// 127 fraction bits, within Pow2QuickBound of the true value where it applies.
unsigned __int128 Pow2QuickFraction(long double y);

// Whether the quick or the fast path decides the rounding of 2^y, 0 <= y < 16384.
bool Pow2FastDecides(long double y);

// The fast path's 2^f for the fraction f of y, as a fixed-point number with
// 127 fraction bits, within Pow2FastBound of the true value.
unsigned __int128 Pow2FastFraction(long double y);

// 2^y by the wide fallback path alone, correctly rounded, 0 <= y < 16384.
long double Pow2Wide(long double y);

}  // namespace exp_internal

}  // namespace xt
