// The two paths of the exponential's 2^y, visible to its tests: the fast one
// decides the rounding for all but a few inputs in 2^33, the wide one
// decides it for those.
#pragma once

namespace exp_internal {

// Whether the fast path alone decides the rounding of 2^y, 0 <= y < 16384.
bool Pow2FastDecides(long double y);

// The fast path's 2^f for the fraction f of y, as a fixed-point number with
// 127 fraction bits, within 2^29 units of the true value.
unsigned __int128 Pow2FastFraction(long double y);

// 2^y by the wide fallback path alone, correctly rounded, 0 <= y < 16384.
long double Pow2Wide(long double y);

}  // namespace exp_internal
