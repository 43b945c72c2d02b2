// The extended pass's error terms: the trained output neuron's, then each
// hidden layer's from the layer above, from the quick slopes where they
// decide it; and the backward pass that ends in the updates. Internal to
// the unit.
#pragma once

#include "net/extended/updates.h"

namespace xt {

// Clears the output error terms, then forms the trained neuron's: (t - o)
// times its quick slope, t - o in double, where that decides it; else the
// extended form, which also meets its exponential's runtime error (the
// quick forms flag every |sum| of 2^9 or more). With ToKept (a run's later
// step) from the sum v keeps, into v alone.
template <class Shape, bool ToKept = false>
void OutputDelta(Net& net, Shape shape, PassValues<Shape>& v, std::uint16_t index, Real48 target) {
XOR_UNROLL
  for (std::uint32_t m = 1; m <= shape.outputs; ++m) {
    if constexpr (!ToKept) net.outputs[m].delta = Real48{};
    v.outputDelta[m] = Kept{0.0};
  }
  Neuron& trained = net.outputs[index];
  const double sum = ToKept ? v.outputSum[index].value : StoredDouble(trained.sum);
  const double output = ToKept ? v.output[index].value : StoredDouble(trained.output);
  bool doubt = false;
  namespace ql = quick_logistic;
  const double slope = ql::Slope(sum, ql::Pow2(sum, doubt), doubt);
  double d = ql::NarrowNear<ql::budget::ErrorTermSlack>(ql::ErrorTerm(StoredDouble(target) - output, slope), doubt);
  if (!doubt) [[likely]] {
    if constexpr (!ToKept) StoreDouble(trained.delta, d);
  } else {
    TookQuick(QuickPath::OutputErrorTerm);
    d = NarrowValue(OutputErrorTerm(sum, AsExtended(output), Widen(target)));
    if constexpr (!ToKept) StoreDouble(trained.delta, d);
  }
  if (index <= shape.outputs) v.outputDelta[index] = Kept{d};
}

// The error terms of hidden layer l from those of the layer above, side by
// side as in Forward: from the quick slopes where v holds them and they
// decide every term; else from g, formed first where v lacks it. With
// ToKept (a run's later step) the weights above are read from v.run, where
// each neuron's lie side by side (each lane loaded from there, the spare
// lanes 0), and the sums from v; the error terms go into v alone.
template <class Shape, bool ToKept = false>
void BackwardHidden(Net& net, Shape shape, PassValues<Shape>& v, std::uint32_t l) {
  double s[Shape::maxNeurons + Spare], delta[Shape::maxNeurons + Spare];
  const bool quick = (v.quickSlopes >> l) & 1u;
  assert(quick || ((v.kept.logistics >> l) & 1u));
  XOR_ASSERT_KEPT(v.kept, weights, l == shape.layers ? 0 : l + 1);
  // Each neuron m of the layer above: its weights from this layer's neurons
  // i as a row, the spare lanes 0, and its error term.
  constexpr std::uint32_t maxAbove = Shape::maxNeurons > Shape::maxOutputs ? Shape::maxNeurons : Shape::maxOutputs;
  double row[ToKept ? 1 : maxAbove][Shape::maxNeurons + Spare], aboveDelta[maxAbove];
  const double* const run = ToKept ? v.run + RunUpdate(shape, l + 1) : nullptr;
  // Weight i of neuron m above (both from 0).
  auto weightAt = [&](std::uint32_t i, std::uint32_t m) -> double {
    if constexpr (ToKept)
      return run[m * (shape.neurons + 1u) + i];
    else
      return row[m][i];
  };
  auto gather = [&]<std::uint32_t MaxCount>(std::uint32_t above, auto weights, auto errorTerm) {
    AssumeAtMost<MaxCount>(above);
XOR_UNROLL
    for (std::uint32_t m = 1; m <= above; ++m) {
      if constexpr (!ToKept) {
XOR_UNROLL
        for (std::uint32_t i = 0; i < shape.neurons; ++i) row[m - 1][i] = weights(m)[i + 1].value;
        ClearSpare(row[m - 1], shape.neurons);
      }
      aboveDelta[m - 1] = errorTerm(m).value;
    }
  };
  auto weights = [&](std::uint32_t i, std::uint32_t m) {
    if constexpr (ToKept) {
      static_assert(real48_detail::Lanes == 2);
      const double* at = run + (m - 1) * (shape.neurons + 1u) + i;
      return i + 1 < shape.neurons ? real48_detail::LoadDoubles(at) : real48_detail::Doubles{at[0], 0.0};
    } else {
      return real48_detail::LoadDoubles(row[m - 1] + i);
    }
  };
  auto input = [&](std::uint32_t m) { return aboveDelta[m - 1]; };
  auto term = [&](std::uint32_t i, std::uint32_t m) {
    return TermOf(AsExtended(weightAt(i, m - 1)), AsExtended(input(m)));
  };
  if (l == shape.layers) {
    gather.template operator()<Shape::maxOutputs>(
        shape.outputs, [&](std::uint32_t m) -> auto& { return v.outputWeight[m]; },
        [&](std::uint32_t m) -> Kept& { return v.outputDelta[m]; });
    RunningSums<Shape::maxNeurons, Shape::maxOutputs>(s, shape.neurons, shape.outputs, term, weights, input);
  } else {
    gather.template operator()<Shape::maxNeurons>(
        shape.neurons, [&](std::uint32_t m) -> auto& { return v.hiddenWeight[m][l + 1]; },
        [&](std::uint32_t m) -> Kept& { return v.delta[m][l + 1]; });
    RunningSums<Shape::maxNeurons, Shape::maxNeurons>(s, shape.neurons, shape.neurons, term, weights, input);
  }
  auto field = [&](std::uint32_t i) -> Real48& { return net.hidden[i + 1][l].delta; };
  if (quick) {
    using namespace quick_logistic;
    PairFlags doubt{};
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; i += 2) {
      Pair si, slope;
      std::memcpy(&si, s + i, sizeof si);
      std::memcpy(&slope, v.slope[l] + i, sizeof slope);
      const Pair d = NarrowNear<budget::ErrorTermSlack>(ErrorTerm(si, slope), doubt);
      std::memcpy(delta + i, &d, sizeof d);
    }
    if ((doubt[0] | doubt[1]) == 0) [[likely]] {
      if constexpr (!ToKept) {
        PackedBatch<Shape::maxNeurons> packed;
        PackDoubles(delta, packed.at, shape.neurons);
        // cppcheck-suppress uninitvar ; the packing above fills packed.at up to the count
        StorePackedBatch(packed, shape.neurons, field);
      }
XOR_UNROLL
      for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.delta[i][l] = Kept{delta[i - 1]};
      return;
    }
    TookQuick(QuickPath::ErrorTerms);
    double sums[Shape::maxNeurons];
    for (std::uint32_t i = 1; i <= shape.neurons; ++i)
      sums[i - 1] = ToKept ? v.sum[i][l].value : StoredDouble(net.hidden[i][l].sum);
    FormLogistics(v, shape.neurons, l, sums);
  }
  auto formed = [&](std::uint32_t i) {
    return HiddenErrorTerm(v.g[i + 1][l], AsExtended(s[i]));
  };
  if constexpr (UpdatesFromDoubles) {
    double high[Shape::maxNeurons + Spare], low[Shape::maxNeurons + Spare];
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; ++i) {
      high[i] = v.g[i + 1][l].high;
      low[i] = v.g[i + 1][l].low;
    }
    ClearSpare(high, shape.neurons);
    ClearSpare(low, shape.neurons);
    NarrowNearStoreBatch<Shape::maxNeurons, extended_formulas::budget::DeltaSlack, !ToKept>(
        delta, shape.neurons,
        [&](std::uint32_t i, real48_detail::Vec&) {
          using real48_detail::LoadDoubles;
          return extended_formulas::DeltaNear(LoadDoubles(high + i), LoadDoubles(low + i), LoadDoubles(s + i));
        },
        formed, field);
  } else {
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; ++i) delta[i] = ToDouble(formed(i));
    ClearSpare(delta, shape.neurons);
    NarrowStoreBatch<Shape::maxNeurons, !ToKept>(delta, shape.neurons, formed, field);
  }
XOR_UNROLL
  for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.delta[i][l] = Kept{delta[i - 1]};
}

// Error terms from the output layer down, then every neuron's update.
template <class Shape>
void Backward(Net& net, Shape shape, PassValues<Shape>& v, std::uint16_t index, Real48 target, Real48 rate,
              Real48 momentum) {
  OutputDelta(net, shape, v, index, target);
  for (std::uint32_t l = shape.layers; l >= 1; --l) BackwardHidden(net, shape, v, l);
  UpdateAll(net, shape, v, StoredDouble(rate), StoredDouble(momentum));
  net.valid = false;
}

}  // namespace xt
