// The formulas every pass evaluates the extended way, each written once: a
// weighted sum's terms and sums, the logistic, the error terms, a new step
// and a new weight. Public,
// so that the lanes pass's exact path (net/lanes/) takes the very formulas
// the single-run passes do; every operand is extended, the grouping as
// written, and each inlines into its caller.
#pragma once

#include "numeric/numeric.h"

namespace xt {

// A term of a weighted sum: a weight times its input.
[[gnu::always_inline]] inline Extended TermOf(Extended weight, Extended input) { return weight * input; }
// A weighted sum's next value: the sum so far plus a term or the bias.
[[gnu::always_inline]] inline Extended SumOf(Extended sum, Extended addend) { return sum + addend; }
// The logistic 1 / e1 of a sum whose exp(-sum) + 1 is e1.
[[gnu::always_inline]] inline Extended LogisticOf(Extended e1) { return ToExtended(1) / e1; }
// 1 / (exp(-sum) + 1) for a stored sum.
[[gnu::always_inline]] inline Extended Logistic(double sum) { return LogisticOf(ExpOfNegatedPlusOne(sum)); }
// The trained output neuron's error term ((t - o) / e1) * (1 - 1 / e1),
// e1 = exp(-sum) + 1, for its stored sum and output and the target t.
[[gnu::always_inline]] inline Extended OutputErrorTerm(double sum, Extended output, Extended target) {
  const Extended e1 = ExpOfNegatedPlusOne(sum);
  const Extended q = (target - output) / e1;
  const Extended r = ToExtended(1) - ToExtended(1) / e1;
  return q * r;
}
// A hidden neuron's error term (g (1 - g)) s from its logistic g and the
// sum s of the error terms above times their weights.
[[gnu::always_inline]] inline Extended HiddenErrorTerm(Extended g, Extended s) {
  return (g * (ToExtended(1) - g)) * s;
}
// A new step, momentum * step + d * x, from the old step, the neuron's
// error term d and the weight's input x.
[[gnu::always_inline]] inline Extended NewStep(Extended momentum, Extended step, Extended d, Extended x) {
  return momentum * step + d * x;
}
// A new weight, weight + rate * step, from the old weight and the new step as stored.
[[gnu::always_inline]] inline Extended NewWeight(Extended weight, Extended rate, Extended step) {
  return weight + rate * step;
}

}  // namespace xt
