// The extended pass's updates: every neuron's new steps and weights in one
// order, as batches, and what a run of steps keeps of them between its
// steps (StepsKept, StoreKept, KeepSums). Internal to the unit.
#pragma once

#include "net/extended/forward.h"

namespace xt {

// Calls visit(neuron, k, x, d, w) for every update k of every neuron in
// order (StepOf, WeightOf): step := momentum*step + d*x, then weight :=
// weight + rate*step with the step just stored; each neuron's weights, then
// its bias (k = 0), whose input is 1; w is the weight as the forward pass
// kept it (a single step's, or a run's first).
template <class Shape, class Visit>
XOR_INLINE void ForEachUpdate(Net& net, Shape shape, PassValues<Shape>& v, Visit visit) {
  auto neuron = [&](Neuron& n, std::uint32_t count, auto incoming, Kept d, auto& w, Kept& b) {
XOR_UNROLL
    for (std::uint32_t k = 1; k <= count; ++k) visit(n, k, incoming(k), d, w[k]);
    visit(n, 0u, Kept{1.0}, d, b);
  };
  const auto top = shape.layers;
  for (std::uint32_t l = 1; l <= top; ++l)
XOR_UNROLL
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      if (l == 1)
        neuron(net.hidden[i][l], shape.inputs, [&](std::uint32_t k) -> Kept { return v.inputs[k]; }, v.delta[i][l],
               v.hiddenWeight[i][l], v.hiddenBias[i][l]);
      else
        neuron(net.hidden[i][l], shape.neurons, [&](std::uint32_t k) -> Kept { return v.out[k][l - 1]; },
               v.delta[i][l], v.hiddenWeight[i][l], v.hiddenBias[i][l]);
    }
XOR_UNROLL
  for (std::uint32_t m = 1; m <= shape.outputs; ++m)
    neuron(net.outputs[m], shape.neurons, [&](std::uint32_t k) -> Kept { return v.out[k][top]; },
           v.outputDelta[m], v.outputWeight[m], v.outputBias[m]);
}

// The most updates (weights and biases) a record of the shape has.
template <class Shape>
inline constexpr std::uint32_t MaxUpdates =
    (Shape::maxNeurons * Shape::maxLayers + Shape::maxOutputs) * (Shape::maxWeights + 1);

// How UpdateAll finds the old steps and weights and where the new ones go:
// widened from the record and kept by the forward pass, and stored there (a
// single step); or as a run of steps keeps them (RunUpdates), there filled
// from the record and v first (RunStart) or holding those the step before
// left (RunNext). A run stores none of them: it writes them back
// (StoreKept).
enum class StepsKept { None, RunStart, RunNext };

// What a run of steps keeps between its steps, in ForEachUpdate's order,
// the spare lanes 0: the old steps and weights, and room for the new ones,
// which the next step reads as its old ones (no copy between the two).
struct RunUpdates {
  double* oldStep = nullptr;
  double* oldWeight = nullptr;
  double* step = nullptr;
  double* weight = nullptr;
};

// The updates are independent of one another, so they go as batches: the
// old steps widened (the old weights are those the forward pass kept, or
// in a run those the step before left),
// every new step formed and narrowed, then every new weight from the new
// steps, then both stored or kept. From doubles (UpdatesFromDoubles) each
// batch is formed near the extended values (StepNear, TermNear), and again
// the extended way where one of them is in doubt.
template <class Shape, StepsKept Keep = StepsKept::None>
XOR_INLINE void UpdateAll(Net& net, Shape shape, PassValues<Shape>& v, double rate, double momentum,
                          RunUpdates run = {}) {
  using namespace extended_formulas;
  using real48_detail::LoadDoubles;
  using real48_detail::Vec;
  constexpr std::uint32_t maxUpdates = MaxUpdates<Shape>;
  const std::uint32_t count = (shape.inputs + 1u + (shape.layers - 1u) * (shape.neurons + 1u)) * shape.neurons +
                              shape.outputs * (shape.neurons + 1u);
  constexpr bool single = Keep == StepsKept::None;
  std::uint64_t rawStep[Keep == StepsKept::RunNext ? 1 : maxUpdates + Spare];
  double ownOldStep[single ? maxUpdates + Spare : 1], ownOldWeight[single ? maxUpdates + Spare : 1],
      ownStep[single ? maxUpdates + Spare : 1], ownWeight[single ? maxUpdates + Spare : 1];
  double* const oldStep = single ? ownOldStep : run.oldStep;
  double* const oldWeight = single ? ownOldWeight : run.oldWeight;
  double* const step = single ? ownStep : run.step;
  double* const weight = single ? ownWeight : run.weight;
  // A run packs nothing: it keeps the doubles.
  constexpr bool store = single;
  // The inputs and error terms, for the doubles' forms only.
  double input[UpdatesFromDoubles ? maxUpdates + Spare : 1], errorTerm[UpdatesFromDoubles ? maxUpdates + Spare : 1];
  std::uint64_t stepBytes[store ? maxUpdates + Spare : 1], weightBytes[store ? maxUpdates + Spare : 1];
  for (std::uint32_t l = 0; l <= shape.layers; ++l) XOR_ASSERT_KEPT(v.kept, weights, l);
  std::uint32_t n = 0;
  ForEachUpdate(net, shape, v, [&](const Neuron& neuron, std::uint32_t k, Kept x, Kept d, Kept w) {
    if constexpr (Keep != StepsKept::RunNext) {
      rawStep[n] = RawAt(neuron, StepAt(k));
      oldWeight[n] = w.value;
    }
    if constexpr (UpdatesFromDoubles) {
      input[n] = x.value;
      errorTerm[n] = d.value;
    }
    ++n;
  });
  if constexpr (Keep != StepsKept::RunNext) {
    ClearSpare(oldWeight, count);
    ClearSpare(rawStep, count);
    WidenDoubles(rawStep, oldStep, count);
  }

  const Extended r = AsExtended(rate), mu = AsExtended(momentum);
  auto newWeight = [&](std::uint32_t i) { return NewWeight(AsExtended(oldWeight[i]), r, AsExtended(step[i])); };
  if constexpr (UpdatesFromDoubles) {
    ClearSpare(input, count);
    ClearSpare(errorTerm, count);
    const Doubles m = real48_detail::SplatDouble(momentum), rates = real48_detail::SplatDouble(rate);
    auto nearStep = [&](std::uint32_t i, Vec& rare) {
      return StepNear(m, LoadDoubles(oldStep + i), LoadDoubles(errorTerm + i), LoadDoubles(input + i), rare);
    };
    // The steps are independent, so only those in doubt are formed again,
    // in order: no other can end the program.
    std::uint64_t flags[maxUpdates + Spare];
    bool decided;
    if constexpr (store)
      decided = NarrowNearPackFlagged<budget::StepSlack>(step, stepBytes, flags, count, nearStep);
    else
      decided = NarrowNearFlagged<budget::StepSlack>(step, flags, count, nearStep);
    if (!decided) [[unlikely]] {
      for (std::uint32_t i = 0; i < count; ++i)
        if (flags[i] != 0)
          step[i] = NarrowValue(NewStep(mu, AsExtended(oldStep[i]), AsExtended(errorTerm[i]), AsExtended(input[i])));
      if constexpr (store) PackDoubles(step, stepBytes, count);
    }
    auto nearWeight = [&](std::uint32_t i, Vec& rare) {
      return TermNear(LoadDoubles(oldWeight + i), rates, LoadDoubles(step + i), rare);
    };
    if constexpr (store) {
      if (!NarrowNearPackDoubles<budget::TermSlack>(weight, weightBytes, count, nearWeight)) [[unlikely]]
        FormPackAgain(weight, weightBytes, count, newWeight);
    } else {
      if (!NarrowNearDoubles<budget::TermSlack>(weight, count, nearWeight)) [[unlikely]]
        FormAgain(weight, count, newWeight);
    }
  } else {
    n = 0;
    ForEachUpdate(net, shape, v, [&](const Neuron&, std::uint32_t, Kept x, Kept d, Kept) {
      step[n] = ToDouble(NewStep(mu, AsExtended(oldStep[n]), d, x));
      ++n;
    });
    ClearSpare(step, count);
    bool decided;
    if constexpr (store)
      decided = NarrowPackDoubles(step, stepBytes, count);
    else
      decided = NarrowDoubles(step, count);
    if (!decided) [[unlikely]] {
      n = 0;
      ForEachUpdate(net, shape, v, [&](const Neuron&, std::uint32_t, Kept x, Kept d, Kept) {
        step[n] = NarrowValue(NewStep(mu, AsExtended(oldStep[n]), d, x));
        ++n;
      });
      if constexpr (store) PackDoubles(step, stepBytes, count);
    }
    for (std::uint32_t i = 0; i < count + Spare; ++i) weight[i] = ToDouble(newWeight(i));
    if constexpr (store)
      NarrowPackBatch(weight, weightBytes, count, newWeight);
    else
      NarrowBatch(weight, count, newWeight);
  }

  // A run's new steps and weights stay where they were narrowed: each is
  // the stored value, exactly.
  if constexpr (store) {
    n = 0;
    ForEachUpdate(net, shape, v, [&](Neuron& neuron, std::uint32_t k, Kept, Kept, Kept&) {
      StorePacked(StepOf(neuron, k), stepBytes[n]);
      StorePacked(WeightOf(neuron, k), weightBytes[n]);
      ++n;
    });
  }
}

// What a run keeps, into the record: the steps and weights (UpdateAll's,
// in its order), the sums, outputs and error terms.
template <class Shape>
void StoreKept(Net& net, Shape shape, PassValues<Shape>& v, const double* steps, const double* weights) {
  std::uint32_t n = 0;
  ForEachUpdate(net, shape, v, [&](Neuron& neuron, std::uint32_t k, Kept, Kept, Kept&) {
    StoreDouble(StepOf(neuron, k), steps[n]);
    StoreDouble(WeightOf(neuron, k), weights[n]);
    ++n;
  });
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      Neuron& neuron = net.hidden[i][l];
      StoreDouble(neuron.sum, v.sum[i][l].value);
      StoreDouble(neuron.output, v.out[i][l].value);
      StoreDouble(neuron.delta, v.delta[i][l].value);
    }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    Neuron& neuron = net.outputs[o];
    StoreDouble(neuron.sum, v.outputSum[o].value);
    StoreDouble(neuron.output, v.output[o].value);
    StoreDouble(neuron.delta, v.outputDelta[o].value);
  }
}

// The stored sums and the output neurons' outputs as a run keeps them, for
// its later steps.
template <class Shape>
void KeepSums(const Net& net, Shape shape, PassValues<Shape>& v) {
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.sum[i][l] = Kept{StoredDouble(net.hidden[i][l].sum)};
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    v.outputSum[o] = Kept{StoredDouble(net.outputs[o].sum)};
    v.output[o] = Kept{StoredDouble(net.outputs[o].output)};
  }
}

}  // namespace xt
