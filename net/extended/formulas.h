// The formulas that both passes evaluate the extended way, each written
// once: the logistic, the output error term, a new step and a new weight.
// Internal to the unit.
#pragma once

#include "net/extended/values.h"

namespace xt {

// The formulas that both passes evaluate the extended way, each written
// here once; every operand is extended, the grouping as written.

// The logistic 1 / e1 of a sum whose exp(-sum) + 1 is e1.
XOR_INLINE Extended LogisticOf(Extended e1) { return ToExtended(1) / e1; }
// 1 / (exp(-sum) + 1) for a stored sum.
XOR_INLINE Extended Logistic(double sum) { return LogisticOf(ExpOfNegatedPlusOne(sum)); }
// The trained output neuron's error term ((t - o) / e1) * (1 - 1 / e1),
// e1 = exp(-sum) + 1, for its stored sum and output and the target t.
XOR_INLINE Extended OutputErrorTerm(double sum, Extended output, Extended target) {
  const Extended e1 = ExpOfNegatedPlusOne(sum);
  const Extended q = (target - output) / e1;
  const Extended r = ToExtended(1) - ToExtended(1) / e1;
  return q * r;
}
// A new step, momentum * step + d * x, from the old step, the neuron's
// error term d and the weight's input x.
XOR_INLINE Extended NewStep(Extended momentum, Extended step, Extended d, Extended x) {
  return momentum * step + d * x;
}
// A new weight, weight + rate * step, from the old weight and the new step as stored.
XOR_INLINE Extended NewWeight(Extended weight, Extended rate, Extended step) { return weight + rate * step; }

// A batch value entering a formula: as an extended value, like Kept.
XOR_INLINE Extended AsExtended(double v) { return ToExtended(v); }

}  // namespace xt
