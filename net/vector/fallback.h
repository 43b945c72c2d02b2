// The vector pass's seam with the extended pass: the only header of the
// vector pass that includes the extended pass's stages (net/extended/),
// which it takes, out of line, for the lanes the vector forms flag.
// Internal to the unit.
#pragma once

#include "net/extended/pass.h"
#include "net/vector/record.h"

namespace xt {

namespace {

// The extended stages, out of line, for the rare lanes.
[[gnu::noinline, gnu::cold]] void SlowHidden(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenSums);
  ForwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void SlowOutputs(Net& net, Values& v) {
  Took(FastPath::OutputSum);
  ForwardOutputs(net, Shape{}, v);
}
// The vector pass keeps the weights it widened in its rows only; the
// extended stage reads those of the layer above from v.
[[gnu::noinline, gnu::cold]] void SlowBackward(Net& net, Values& v, std::uint32_t l) {
  for (std::uint32_t k = 1; k <= Shape::neurons; ++k) {
    v.outputWeight[1][k] = Kept{StoredDouble(net.outputs[1].weight[k])};
    for (std::uint32_t m = 1; m <= Shape::neurons; ++m)
      v.hiddenWeight[m][2][k] = Kept{StoredDouble(net.hidden[m][2].weight[k])};
  }
  MarkWeights(v.kept, 0);
  MarkWeights(v.kept, 2);
  BackwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void SlowOutputLogistics(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenOutputs);
  assert((v.kept.logistics >> l) & 1u);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n)
    v.out[n][l] = Kept{NarrowInto(net.hidden[n][l].output, v.g[n][l])};
}

// A layer's logistics the extended way, where the vector form flagged a
// lane. No sum overflowed, so the first logistic to fail is the first error.
[[gnu::noinline, gnu::cold]] void ExtendedLogistics(Values& v, std::uint32_t l, const D4& sum) {
  const double sums[3] = {sum[0], sum[1], sum[2]};
  Extended e[3];
  ExpsOfNegatedPlusOne(sums, e);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) v.g[n][l] = KeepExtended(LogisticOf(e[n - 1]));
  MarkLogistics(v.kept, l);
}

// The extended stage of the error terms of layer l where its logistics
// were not formed (the early error terms took their place), forming them.
[[gnu::noinline, gnu::cold]] void SlowBackwardForming(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::EarlyErrorTerms);
  ExtendedLogistics(v, l, D4{StoredDouble(net.hidden[1][l].sum), StoredDouble(net.hidden[2][l].sum),
                             StoredDouble(net.hidden[3][l].sum), 0});
  SlowBackward(net, v, l);
}

}  // namespace

}  // namespace xt
