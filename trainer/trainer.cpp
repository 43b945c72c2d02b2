// Start-up of the training loop and the report number's format.
#include "trainer/trainer.h"

#include <cstdio>
#include <cstring>

namespace xt {

void StartTrainer(Trainer& t) {
  InitNet(t.net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs);
  t.rate = IntToReal48(1);
}

// The 18 digits come from the extended value's bits, exactly and rounded
// to nearest even (DecimalDigits18), so that they are the same on every
// machine and C library; they are what glibc's "%.17Le" gives.
//
// The tenth-decimal rounding then looks at the 18 digits alone, so a value
// just under 5e-11 whose 18 digits round up to 5.00000000000000000e-11 is
// written as 0.0000000001, like any value whose digits start with 5 there.
std::size_t FormatError(Extended error, char* out) {
  const DecimalDigits d = DecimalDigits18(error);
  char digits[18];
  std::uint64_t rest = d.digits;
  for (int i = 17; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  const int p = d.power;

  char* o = out;
  if (p >= 36) {
    *o++ = ' ';
    *o++ = digits[0];
    *o++ = '.';
    std::memcpy(o, digits + 1, 17);
    o += 17;
    o += std::snprintf(o, 8, "E+%04d", p);
    return static_cast<std::size_t>(o - out);
  }
  // Digits 0 .. kept-1 reach down to 10^-10; the next one rounds half up.
  const int kept = p + 11;
  if (kept >= 18) {
    // Every significant digit survives; positions past them are zeros.
    for (int i = 0; i <= p; ++i) *o++ = i < 18 ? digits[i] : '0';
    *o++ = '.';
    for (int i = p + 1; i < p + 11; ++i) *o++ = i < 18 ? digits[i] : '0';
    return static_cast<std::size_t>(o - out);
  }
  std::uint64_t n = 0;  // the value in units of 10^-10
  for (int i = 0; i < kept; ++i) n = n * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  if (kept >= 0 && digits[kept] >= '5') ++n;
  constexpr std::uint64_t scale = 10'000'000'000;
  const int written = std::snprintf(o, ReportNumberMax, "%llu.%010llu",
                                    static_cast<unsigned long long>(n / scale),
                                    static_cast<unsigned long long>(n % scale));
  return static_cast<std::size_t>(written);
}

}  // namespace xt
