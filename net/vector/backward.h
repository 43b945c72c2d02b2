// The vector pass's error terms: the trained output neuron's, and each
// hidden layer's from the one above, handed on in registers. Internal to
// the unit.
#pragma once

#include "net/vector/forward.h"

namespace xt {

namespace {

// OutputDelta for the one output neuron trained, from its sum and output as
// stored, taken from the forward pass or the record. Its error term
// (t - o) / e1 * (1 - 1 / e1), e1 = exp(-sum) + 1, is (t - o) g (1 - g):
// from the early 2^y (one unit more for t - o) where that decides the
// stored value, and the extended form is not needed. Returns the term in
// every lane, as the error terms below take it.
FAST D4 FastOutputDelta(Net& net, Values& v, Widened& w, double sum, double output, const Real48& target,
                                double targetValue) {
  const D4 x = Splat(sum);
  Mask rare = vector_logistic::Unplain(x) | EarlyTermOutside(x);
  const D4 delta = EarlyErrorTerm(Splat(targetValue - output), SlopeOf(vector_logistic::QuickPow2Pair(x)), rare);
  if (!Any(rare)) [[likely]] {
    w.values.outputDelta = delta[0];
    w.values.unstored |= OutputDeltaGroup;
    v.outputDelta[1] = Kept{delta[0]};
    return delta;
  }
  return Splat(SlowOutputErrorTerm(net, w, v, sum, output, target));
}

// A layer's error terms where an early one was in doubt, from its logistics
// formed as FastHidden forms them where the early ones cannot serve: the
// same values as the extended pass's g, so Delta's bound holds. False where
// a logistic or a term is in doubt there too.
[[gnu::noinline, gnu::cold, gnu::target(XOR_VECTOR_TARGET)]] bool FormedErrorTerms(const D4& sum, const D4& s,
                                                                                  D4& delta) {
  Took(FastPath::EarlyFormedErrorTerms);
  Mask logisticRare{}, rare{};
  D4 early;
  const vector_logistic::Pair g = vector_logistic::Logistics(sum, logisticRare, early);
  delta = Delta(g.high, g.low, s, rare);
  return !Any(logisticRare | rare);
}

// The stored error terms of hidden layer l as v holds them, one to a lane.
FAST D4 DeltasOf(const Values& v, std::uint32_t l) {
  return D4{v.delta[1][l].value, v.delta[2][l].value, v.delta[3][l].value, 0};
}

// The error terms of hidden layer l from the weighted error terms above,
// which above holds as v does (for the top layer, the output neuron's in
// every lane; else one to a lane): they are handed on in registers rather
// than read back from v. Returns the layer's, one to a lane, the lane after
// them 0.
FAST D4 FastBackward(Net& net, Values& v, std::uint32_t l, Widened& w, const LayerLogistics& g, D4 above) {
  const Rows& rows = w.rows;
  Mask rare{};
  D4 s{};
  if (l == Shape::layers) {
    assert(above[0] == v.outputDelta[1].value);
    s = Term<false>(s, WeightsOnly(rows.output), above, rare);
  } else {
    for (std::uint32_t m = 1; m <= Shape::neurons; ++m) {
      assert(above[m - 1] == v.delta[m][l + 1].value);
      s = Term<false>(s, WeightsOnly(rows.hidden[l][m - 1]), Splat(above[m - 1]), rare);
    }
  }
  // The lane after the neurons' has s = 0, so whatever it holds.
  D4 delta;
  if (g.early) {
    Mask early = rare;
    delta = EarlyErrorTerm(s, g.slope, early);
    if (Any(early) && (Any(rare) || !FormedErrorTerms(g.sum, s, delta))) [[unlikely]] {
      SlowBackwardForming(net, w, v, l);
      return DeltasOf(v, l);
    }
  } else {
    delta = Delta(g.g.high, g.g.low, s, rare);
    if (Any(rare)) {
      SlowBackward(net, w, v, l);
      return DeltasOf(v, l);
    }
  }
  w.values.delta[l - 1] = delta;
  w.values.unstored |= DeltasGroup(l);
  for (std::uint32_t i = 1; i <= Shape::neurons; ++i) {
    v.delta[i][l] = Kept{delta[i - 1]};
  }
  return delta;
}

}  // namespace

}  // namespace xt
