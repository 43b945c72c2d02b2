// The report's decimal digits of an extended value, exact: 18 significant
// digits rounded to nearest, ties to even, from the 80-bit fields alone, in
// integer arithmetic, so that they are the same whatever the C library.
#pragma once

#include <cstdint>

namespace xt {

// digits * 10^(power - 17): digits from 10^17 to 10^18 - 1, power the
// exponent of the first digit (of the rounded value: 9.99...95 gives 10^17
// and one more). Zero is 0 with power 0.
struct DecimalDigits {
  std::uint64_t digits;
  int power;
};

// The magnitude of the finite extended value of these fields (the sign bit
// ignored; exponent 0 a denormal or zero) to 18 significant decimal digits,
// rounded to nearest, an exact tie to the even digit: what printf's "%.17Le"
// gives in glibc, rounding to nearest. Exact for every finite value, from the
// smallest denormal 2^-16445 up to the largest, below 2^16384; the largest
// cost some 10^4 word divisions, values near 1 a few word products.
DecimalDigits DecimalDigits18(std::uint16_t signExponent, std::uint64_t significand);

}  // namespace xt
