// The out-of-line parts of the stored real: integer conversion and the
// overflow of a narrowing.
#include "numeric/numeric.h"

namespace xt {

namespace real48_detail {
void NarrowOverflow() { RunError(ErrorOverflow); }
}  // namespace real48_detail

Real48 IntToReal48(std::int32_t n) {
  using namespace real48_detail;
  if (n == 0) return Store(0);
  const std::uint64_t sign = n < 0 ? std::uint64_t{1} << 47 : 0;
  // Magnitude of INT32_MIN is 2^31, which fits the unsigned type.
  const std::uint32_t magnitude = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
  const int top = 31 - std::countl_zero(magnitude);  // at most 31 < 40 bits: exact
  const std::uint64_t fraction =
      (static_cast<std::uint64_t>(magnitude) << (FractionBits - static_cast<unsigned>(top))) & FractionMask;
  const std::uint64_t exponent = static_cast<std::uint64_t>(top) + 129;
  return Store(exponent | (fraction << 8) | sign);
}

}  // namespace xt
