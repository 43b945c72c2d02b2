// The exclusive-or task as every trainer of the network poses it (the
// trainer's loop, the lanes pass, the tools that check or survey runs): the
// error of a pair's output, written here once.
#pragma once

#include "numeric/numeric.h"

namespace xt {

// The error of a pair: |output - target| in extended precision, for the
// output neuron's output (as stored, widened) and the pair's target.
[[gnu::always_inline]] inline Extended PairError(Extended output, const Real48& target) {
  const Extended difference = output - Widen(target);
  return difference < ToExtended(0) ? -difference : difference;
}

}  // namespace xt
