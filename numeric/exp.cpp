// The exponential: 2 raised to |x| * log2(e), the reciprocal for negative x.
#include <cmath>

#include "numeric/numeric.h"

namespace {
// log2(e) rounded to the nearest extended value.
constexpr long double Log2E = 0xB.8AA3B295C17F0BCp-3L;
}  // namespace

long double ExpArgument(long double x) { return (x < 0 ? -x : x) * Log2E; }

long double Pow2(long double y) { return exp2l(y); }

long double Exp(long double x) {
  const long double y = ExpArgument(x);
  if (y >= 16384.0L) [[unlikely]] RunError(y >= 32768.0L ? ErrorInvalid : ErrorOverflow);
  const long double p = Pow2(y);
  return x < 0 ? 1.0L / p : p;
}
