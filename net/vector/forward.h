// The vector pass's forward pass: each hidden layer's sums and its early
// or formed logistics, a layer to a vector, and the output neuron's sum.
// Internal to the unit.
#pragma once

#include "net/vector/fallback.h"

namespace xt {

namespace {

// Hidden layer L, as ForwardHidden; false, having stored nothing, where a
// sum met a rare lane. incoming holds the layer's inputs, one to a lane;
// out gets its outputs and logistics its logistics (the lane after them
// holds no neuron's).
template <std::uint32_t L>
FAST_STAGE bool FastHidden(Net& net, Values& v, Widened& w, D4 incoming, D4& out, LayerLogistics& logistics) {
  constexpr std::uint32_t terms = L == 1 ? Shape::inputs : Shape::neurons;
  const Rows& rows = w.rows;
  // Layer 1 is kept as columns.
  const Columns c = L == 1 ? Columns{{rows.hidden[0][0], rows.hidden[0][1], rows.hidden[0][2], D4{}}}
                           : ColumnsOf(rows.hidden[L - 1]);
  Mask rare{};
  D4 sum{};
  for (std::uint32_t k = 1; k <= terms; ++k) sum = Term<false>(sum, c.at[k - 1], Splat(incoming[k - 1]), rare);
  sum = Sum(sum, c.at[terms], rare);
  if (Any(rare)) return false;
  w.values.sum[L - 1] = sum;
  w.values.unstored |= SumsGroup(L);
  // The lane after the neurons' gets a plain 1. The outputs come from the
  // early logistics (within OutputBound) where those decide them, so that the
  // next layer need not wait for the last roundings; where the early error
  // terms hold for every sum, the extended logistics are not formed at all.
  const D4 x = WithLast(sum, P().one);
  const vector_logistic::Quick pow2 = vector_logistic::QuickPow2Pair(x);
  Mask earlyRare = vector_logistic::Unplain(x);
  out = EarlyOutputs(vector_logistic::EarlyLogistics(x, pow2), earlyRare);
  if (!Any(earlyRare | EarlyTermOutside(x))) [[likely]] {
    logistics = EarlyOf(SlopeOf(pow2), x);
  } else {
    Took(FastPath::FormedLogistics);
    Mask logisticRare{};
    D4 early;
    const vector_logistic::Pair g = vector_logistic::Logistics(x, logisticRare, early);
    if (Any(logisticRare)) [[unlikely]] {
      SlowLogistics(net, w, v, L, sum);
      logistics = ExtendedOf(v, L);
      out = NarrowLanes<0>(logistics.g.high, rare);
    } else {
      for (std::uint32_t n = 1; n <= Shape::neurons; ++n) v.g[n][L] = {g.high[n - 1], g.low[n - 1]};
      MarkLogistics(v.kept, L);
      logistics = FormedOf({g.high, g.low});
      if (Any(earlyRare)) out = NarrowLanes<0>(g.high, rare);
    }
  }
  if (Any(rare)) {
    SlowOutputLogistics(net, w, v, L);
    out = OutputsOf(v, L);
    return true;
  }
  w.values.out[L - 1] = out;
  w.values.unstored |= OutputsGroup(L);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) {
    v.out[n][L] = Kept{out[n - 1]};
  }
  return true;
}

// The output neuron, as ForwardOutputs, in the first lane.
FAST_STAGE bool FastOutputs(Widened& kept, D4 incoming, double& stored) {
  const D4 w = kept.rows.output;
  Mask rare{};
  D4 sum{};
  for (std::uint32_t k = 1; k <= Shape::neurons; ++k) sum = Term<false>(sum, Splat(w[k - 1]), Splat(incoming[k - 1]), rare);
  sum = Sum(sum, Splat(w[Shape::neurons]), rare);
  if (Any(rare)) return false;
  stored = sum[0];
  kept.values.outputSum = stored;
  kept.values.unstored |= OutputSumGroup;
  return true;
}

// The hidden layers' outputs, one to a lane, as the updates take them.
struct Outputs {
  D4 layer[Shape::layers];
  LayerLogistics logistics[Shape::layers];
};

// Hidden layer L into out, the vector way or, where a sum met a rare lane,
// the extended way.
template <std::uint32_t L>
FAST void ForwardLayer(Net& net, Values& v, Widened& w, D4 incoming, Outputs& out) {
  if (!FastHidden<L>(net, v, w, incoming, out.layer[L - 1], out.logistics[L - 1])) {
    SlowHidden(net, w, v, L);
    out.layer[L - 1] = OutputsOf(v, L);
    out.logistics[L - 1] = ExtendedOf(v, L);
  }
}

// The forward pass, the hidden layers into out; returns the output neuron's
// sum, which is its output, in a register, since the output error term
// waits on it.
FAST_STAGE double FastForward(Net& net, Values& v, Widened& w, Outputs& out) {
  static_assert(Shape::inputs == 2);
  const D4 in = WidenLanes(I4{RawLane(net, offsetof(Net, inputs)), RawLane(net, offsetof(Net, inputs) + sizeof(Real48)), 0, 0});
  v.inputs[1] = Kept{in[0]};
  v.inputs[2] = Kept{in[1]};
  ForwardLayer<1>(net, v, w, in, out);
  ForwardLayer<2>(net, v, w, out.layer[0], out);
  double sum;
  if (!FastOutputs(w, out.layer[1], sum)) {
    SlowOutputs(net, w, v);
    sum = StoredDouble(net.outputs[1].sum);
  }
  net.valid = true;
  return sum;
}

}  // namespace

}  // namespace xt
