// The two paths of the exponential's 2^y, visible to its tests: the fast one
// decides the rounding for all but about one input in 2^34, the wide one
// decides it for those.
#pragma once

#include <cstdint>

namespace exp_internal {

// How far the fast path's 2^f may be off, in units of 2^-127.
inline constexpr std::uint64_t Pow2FastBound = std::uint64_t{1} << 29;

// Whether the fast path alone decides the rounding of 2^y, 0 <= y < 16384.
bool Pow2FastDecides(long double y);

// The fast path's 2^f for the fraction f of y, as a fixed-point number with
// 127 fraction bits, within Pow2FastBound of the true value.
unsigned __int128 Pow2FastFraction(long double y);

// 2^y by the wide fallback path alone, correctly rounded, 0 <= y < 16384.
long double Pow2Wide(long double y);

}  // namespace exp_internal
