// The exclusive-or task as every trainer of the network poses it (the
// trainer's loop, the lanes pass, the tools that check or survey runs): how
// often a run reports, a pair's bits as stored reals, and the error of a
// pair's output, each written here once.
#pragma once

#include <cstdint>

#include "numeric/numeric.h"

namespace xt {

inline constexpr std::int32_t ReportPeriod = 100;

// IntToReal48 of a bit (0 or 1), as constants: the loop converts three bits a
// pass, four when it reports.
inline constexpr Real48 BitReals[2] = {Real48{}, Real48{{0x81, 0, 0, 0, 0, 0}}};
inline const Real48& BitToReal48(std::uint8_t bit) { return BitReals[bit]; }

// The error of a pair: |output - target| in extended precision, for the
// output neuron's output (as stored, widened) and the pair's target.
[[gnu::always_inline]] inline Extended PairError(Extended output, const Real48& target) {
  const Extended difference = output - Widen(target);
  return difference < ToExtended(0) ? -difference : difference;
}

}  // namespace xt
