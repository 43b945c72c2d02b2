// The extended pass's forward pass: each hidden layer's sums, quick
// outputs and slopes (numeric/quick-logistic.h), the extended form where
// one is in doubt, the output neurons' sums; and the recall of a valid
// record's forward pass. Internal to the unit.
#pragma once

#include "net/extended/batches.h"

namespace xt {

// The quick forms of count stored sums (the spare lanes' 0), two at a time:
// the slopes into slope, and with outputs the logistics into outputs as
// stored values. False where a value is in doubt or a slope lies outside
// its domain; outputsDecided then says whether the outputs are decided.
template <bool WithOutputs>
XOR_INLINE bool QuickForms(const double* sums, std::uint32_t count, double* slope, double* outputs,
                           bool& outputsDecided) {
  using namespace quick_logistic;
  PairFlags doubt{}, outside{};
  for (std::uint32_t i = 0; i < count; i += 2) {
    Pair x;
    std::memcpy(&x, sums + i, sizeof x);
    const Pair p = Pow2(x, doubt);
    if constexpr (WithOutputs) {
      const Pair g = NarrowNear<budget::OutputSlack>(Logistic(x, p), doubt);
      std::memcpy(outputs + i, &g, sizeof g);
    }
    const Pair d = Slope(x, p, outside);
    std::memcpy(slope + i, &d, sizeof d);
  }
  outputsDecided = (doubt[0] | doubt[1]) == 0;
  return ((doubt[0] | doubt[1] | outside[0] | outside[1])) == 0;
}

// The extended g of hidden layer l from its stored sums.
template <class Shape>
XOR_INLINE void FormLogistics(PassValues<Shape>& v, std::uint32_t count, std::uint32_t l, const double* sums) {
XOR_UNROLL
  for (std::uint32_t n = 1; n <= count; ++n) v.g[n][l] = KeepExtended(Logistic(sums[n - 1]));
  MarkLogistics(v.kept, l);
}

// Hidden layer l from the inputs or the layer below, as v holds them: the
// neurons side by side. Each output from its quick logistic where that
// decides it; where one is in doubt, the layer's the extended way. With
// FromKept (a run's later step) the sums and outputs are kept in v alone.
template <class Shape, LogisticsKept Keep = LogisticsKept::All, bool FromKept = false>
void ForwardHidden(Net& net, Shape shape, PassValues<Shape>& v, std::uint32_t l) {
  auto neuron = [&](std::uint32_t n) -> Neuron& { return net.hidden[n + 1][l]; };
  auto weights = [&](std::uint32_t n) -> auto& { return v.hiddenWeight[n + 1][l]; };
  auto bias = [&](std::uint32_t n) -> Kept& { return v.hiddenBias[n + 1][l]; };
  // The sums start at 0: over the software type's calls GCC cannot see that
  // the batch fills them before the quick forms read them, and warns.
  double sums[Shape::maxNeurons + Spare]{}, out[Shape::maxNeurons + Spare];
  auto logistic = [](double sum) {
    if (ExpOfNegatedFails(sum)) Logistic(sum);
  };
  const double* run = FromKept ? v.run + RunUpdate(shape, l) : nullptr;
  if (l == 1)
    WeightedSums<Shape::maxNeurons, FromKept>(sums, shape.neurons, neuron, weights, bias, shape.inputs,
                                    [&](std::uint32_t k) -> Kept { return v.inputs[k]; }, logistic, run);
  else
    WeightedSums<Shape::maxNeurons, FromKept>(sums, shape.neurons, neuron, weights, bias, shape.neurons,
                                    [&](std::uint32_t k) -> Kept { return v.out[k][l - 1]; }, logistic, run);
  MarkWeights(v.kept, l);
  if constexpr (FromKept) {
XOR_UNROLL
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.sum[n][l] = Kept{sums[n - 1]};
  }
  auto field = [&](std::uint32_t n) -> Real48& { return net.hidden[n + 1][l].output; };
  if constexpr (Keep == LogisticsKept::WhereNeeded) {
    bool decided;
    const bool quick = QuickForms<true>(sums, shape.neurons, v.slope[l], out, decided);
    // A quick form flags every |sum| of 2^9 or more, so a logistic that
    // fails is met the extended way below.
    if (decided) [[likely]] {
      if constexpr (!FromKept) {
        PackedBatch<Shape::maxNeurons> packed;
        PackDoubles(out, packed.at, shape.neurons);
        // cppcheck-suppress uninitvar ; the packing above fills packed.at up to the count
        StorePackedBatch(packed, shape.neurons, field);
      }
XOR_UNROLL
      for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.out[n][l] = Kept{out[n - 1]};
      if (quick) [[likely]] {
        v.quickSlopes |= 1u << l;
      } else {
        TookQuick(QuickPath::Slopes);
        FormLogistics(v, shape.neurons, l, sums);
      }
      return;
    }
    TookQuick(QuickPath::Outputs);
  }
  // No sum overflowed, so the first logistic to fail is the first error.
XOR_UNROLL
  for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
    v.g[n][l] = KeepExtended(Logistic(sums[n - 1]));
    out[n - 1] = v.g[n][l].high;
  }
  MarkLogistics(v.kept, l);
  ClearSpare(out, shape.neurons);
  NarrowStoreBatch<Shape::maxNeurons, !FromKept>(out, shape.neurons, [&](std::uint32_t n) { return v.g[n + 1][l]; },
                                                 field);
XOR_UNROLL
  for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.out[n][l] = Kept{out[n - 1]};
}

// The linear output neurons from the top hidden layer as v holds it; with
// FromKept, their sums kept in v alone.
template <class Shape, bool FromKept = false>
void ForwardOutputs(Net& net, Shape shape, PassValues<Shape>& v) {
  // From 0, as in ForwardHidden: over the software type's calls GCC cannot
  // see that the batch fills them before they are kept, and warns.
  double sums[Shape::maxOutputs + Spare]{};
  WeightedSums<Shape::maxOutputs, FromKept>(
      sums, shape.outputs, [&](std::uint32_t o) -> Neuron& { return net.outputs[o + 1]; },
      [&](std::uint32_t o) -> auto& { return v.outputWeight[o + 1]; },
      [&](std::uint32_t o) -> Kept& { return v.outputBias[o + 1]; }, shape.neurons,
      [&](std::uint32_t k) -> Kept { return v.out[k][shape.layers]; }, [](double) {},
      FromKept ? v.run + RunUpdate(shape, shape.layers + 1u) : nullptr);
  MarkWeights(v.kept, 0);
  if constexpr (FromKept) {
XOR_UNROLL
    for (std::uint32_t o = 1; o <= shape.outputs; ++o) v.outputSum[o] = v.output[o] = Kept{sums[o - 1]};
  } else {
XOR_UNROLL
    for (std::uint32_t o = 1; o <= shape.outputs; ++o) net.outputs[o].output = net.outputs[o].sum;
  }
}

// The stored inputs as v keeps them.
template <class Shape>
XOR_INLINE void KeepInputs(const Net& net, Shape shape, PassValues<Shape>& v) {
XOR_UNROLL
  for (std::uint32_t k = 1; k <= shape.inputs; ++k) v.inputs[k] = Kept{StoredDouble(net.inputs[k])};
}

// Hidden layers bottom up, then the linear output neurons; valid afterwards.
// With FromKept, v.run already holds the weights and biases the record
// lacks, and v keeps the sums and outputs the record then lacks too.
template <class Shape, bool FromKept = false>
void Forward(Net& net, Shape shape, PassValues<Shape>& v) {
  KeepInputs(net, shape, v);
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    ForwardHidden<Shape, LogisticsKept::WhereNeeded, FromKept>(net, shape, v, l);
  ForwardOutputs<Shape, FromKept>(net, shape, v);
  net.valid = true;
}

// What Forward leaves in v, taken from a record whose outputs are valid
// (with All, every g).
template <class Shape, LogisticsKept Keep = LogisticsKept::All>
void Recall(const Net& net, Shape shape, PassValues<Shape>& v) {
  KeepInputs(net, shape, v);
  for (std::uint32_t l = 1; l <= shape.layers; ++l) {
    double sums[Shape::maxNeurons + Spare];
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) sums[n - 1] = StoredDouble(net.hidden[n][l].sum);
    ClearSpare(sums, shape.neurons);
    bool decided;
    const bool quick =
        Keep == LogisticsKept::WhereNeeded && QuickForms<false>(sums, shape.neurons, v.slope[l], nullptr, decided);
    if (quick)
      v.quickSlopes |= 1u << l;
    else
      FormLogistics(v, shape.neurons, l, sums);
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
      const Neuron& neuron = net.hidden[n][l];
      const std::uint32_t count = l == 1 ? shape.inputs : shape.neurons;
      for (std::uint32_t k = 1; k <= count; ++k) v.hiddenWeight[n][l][k] = Kept{StoredDouble(neuron.weight[k])};
      v.hiddenBias[n][l] = Kept{StoredDouble(neuron.bias)};
      v.out[n][l] = Kept{StoredDouble(neuron.output)};
    }
    MarkWeights(v.kept, l);
  }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    for (std::uint32_t k = 1; k <= shape.neurons; ++k) v.outputWeight[o][k] = Kept{StoredDouble(net.outputs[o].weight[k])};
    v.outputBias[o] = Kept{StoredDouble(net.outputs[o].bias)};
  }
  MarkWeights(v.kept, 0);
}

}  // namespace xt
