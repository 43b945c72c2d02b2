// The forward pass and the training step as one template over the shape of
// the network in use. Every store rounds; every formula is extended, grouped
// as written. A call widens each stored value it reads once and keeps the
// extended copy for later reads in the same call. Internal to the unit.
#pragma once

#include "net/net.h"
#include "net/shape.h"

#define XOR_INLINE [[gnu::always_inline]] inline

// A stored value kept for a later read: exactly a double, so held as one (the
// x87 unit loads a double much faster than an extended), but it enters every
// formula as an extended value, so that no product or sum is formed in double.
struct Kept {
  double value;
  operator long double() const { return value; }
};

// Copies of what one call reads more than once: inputs, weights, the hidden
// outputs and the error terms as stored, and each hidden logistic
// g = 1 / (exp(-sum) + 1) as formed before it was rounded into output.
template <class Shape>
struct PassValues {
  using Weights = Array1<Kept, Shape::maxWeights>;
  template <class T>
  using Hidden = Array1<Array1<T, Shape::maxLayers>, Shape::maxNeurons>;
  Array1<Kept, Shape::maxInputs> inputs;
  Hidden<Weights> hiddenWeight;
  Array1<Weights, Shape::maxOutputs> outputWeight;
  Hidden<long double> g;
  Hidden<Kept> out, delta;
  Array1<Kept, MaxOutputs> outputDelta;
};

// 1 / (exp(-sum) + 1) for a stored sum.
XOR_INLINE long double Logistic(double sum) { return 1.0L / ExpOfNegatedPlusOne(sum); }

// The weighted sum of count incoming values plus bias, rounded after every
// term; stored into the neuron's sum and returned as stored. The weights are
// widened into w on the way.
template <class Count, class Weights, class Incoming>
XOR_INLINE double WeightedSum(Neuron& neuron, Weights& w, Count count, Incoming incoming) {
  long double sum = 0.0L;
#pragma GCC unroll 16
  for (std::uint32_t k = 1; k <= count; ++k) {
    w[k] = Kept{StoredDouble(neuron.weight[k])};
    sum = NarrowValue(sum + w[k] * incoming(k));
  }
  return NarrowInto(neuron.sum, sum + Widen(neuron.bias));
}

// Hidden layers bottom up, then the linear output neurons; valid afterwards.
template <class Shape>
void Forward(Net& net, Shape shape, PassValues<Shape>& v) {
#pragma GCC unroll 16
  for (std::uint32_t k = 1; k <= shape.inputs; ++k) v.inputs[k] = Kept{StoredDouble(net.inputs[k])};
  for (std::uint32_t l = 1; l <= shape.layers; ++l) {
    // The layer's sums first, then its logistics side by side: each is a long
    // chain, and they overlap only when little comes between them. A
    // logistic's runtime error still comes before the next sum's. v.out
    // holds each sum until the output replaces it.
#pragma GCC unroll 16
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
      Neuron& neuron = net.hidden[n][l];
      auto& w = v.hiddenWeight[n][l];
      const double sum = l == 1 ? WeightedSum(neuron, w, shape.inputs, [&](std::uint32_t k) -> long double { return v.inputs[k]; })
                                : WeightedSum(neuron, w, shape.neurons, [&](std::uint32_t k) -> long double { return v.out[k][l - 1]; });
      if (ExpOfNegatedFails(sum)) [[unlikely]] Logistic(sum);
      v.out[n][l] = Kept{sum};
    }
#pragma GCC unroll 16
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.g[n][l] = Logistic(v.out[n][l].value);
#pragma GCC unroll 16
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.out[n][l] = Kept{NarrowInto(net.hidden[n][l].output, v.g[n][l])};
  }
#pragma GCC unroll 16
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    Neuron& neuron = net.outputs[o];
    WeightedSum(neuron, v.outputWeight[o], shape.neurons, [&](std::uint32_t k) -> long double { return v.out[k][shape.layers]; });
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

// What Forward leaves in v, taken from a record whose outputs are valid.
template <class Shape>
void Recall(const Net& net, Shape shape, PassValues<Shape>& v) {
  for (std::uint32_t k = 1; k <= shape.inputs; ++k) v.inputs[k] = Kept{StoredDouble(net.inputs[k])};
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
      const Neuron& neuron = net.hidden[n][l];
      const std::uint32_t count = l == 1 ? shape.inputs : shape.neurons;
      for (std::uint32_t k = 1; k <= count; ++k) v.hiddenWeight[n][l][k] = Kept{StoredDouble(neuron.weight[k])};
      v.g[n][l] = Logistic(StoredDouble(neuron.sum));
      v.out[n][l] = Kept{StoredDouble(neuron.output)};
    }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o)
    for (std::uint32_t k = 1; k <= shape.neurons; ++k) v.outputWeight[o][k] = Kept{StoredDouble(net.outputs[o].weight[k])};
}

// step := momentum*step + d*x, then weight := weight + rate*step with the
// step just stored, for each weight in use; then the bias, whose input is 1.
template <class Count, class Weights, class Incoming>
XOR_INLINE void Update(Neuron& neuron, const Weights& w, Count count, Incoming incoming, long double d,
                       long double rate, long double momentum) {
#pragma GCC unroll 16
  for (std::uint32_t k = 1; k <= count; ++k) {
    const long double step = NarrowInto(neuron.step[k], momentum * Widen(neuron.step[k]) + d * incoming(k));
    NarrowInto(neuron.weight[k], w[k] + rate * step);
  }
  const long double biasStep = NarrowInto(neuron.biasStep, momentum * Widen(neuron.biasStep) + d);
  NarrowInto(neuron.bias, Widen(neuron.bias) + rate * biasStep);
}

// Error terms from the output layer down, then every neuron's update.
template <class Shape>
void Backward(Net& net, Shape shape, PassValues<Shape>& v, std::uint16_t index, Real48 target, Real48 rate,
              Real48 momentum) {
#pragma GCC unroll 16
  for (std::uint32_t m = 1; m <= shape.outputs; ++m) {
    net.outputs[m].delta = Real48{};
    v.outputDelta[m] = Kept{0.0};
  }
  {
    Neuron& trained = net.outputs[index];
    const long double e1 = ExpOfNegatedPlusOne(StoredDouble(trained.sum));  // exp(-sum) + 1
    const long double q = (Widen(target) - Widen(trained.output)) / e1;
    const long double r = 1.0L - 1.0L / e1;
    const double d = NarrowInto(trained.delta, q * r);
    if (index <= shape.outputs) v.outputDelta[index] = Kept{d};
  }

  const auto top = shape.layers;
  for (std::uint32_t l = top; l >= 1; --l)
#pragma GCC unroll 16
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      long double s = 0.0L;
      if (l == top)
#pragma GCC unroll 16
        for (std::uint32_t m = 1; m <= shape.outputs; ++m) s = NarrowValue(s + v.outputWeight[m][i] * v.outputDelta[m]);
      else
#pragma GCC unroll 16
        for (std::uint32_t m = 1; m <= shape.neurons; ++m)
          s = NarrowValue(s + v.hiddenWeight[m][l + 1][i] * v.delta[m][l + 1]);
      const long double gi = v.g[i][l];
      v.delta[i][l] = Kept{NarrowInto(net.hidden[i][l].delta, (gi * (1.0L - gi)) * s)};
    }

  const long double r = Widen(rate), mu = Widen(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
#pragma GCC unroll 16
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      if (l == 1)
        Update(net.hidden[i][l], v.hiddenWeight[i][l], shape.inputs, [&](std::uint32_t k) -> long double { return v.inputs[k]; },
               v.delta[i][l], r, mu);
      else
        Update(net.hidden[i][l], v.hiddenWeight[i][l], shape.neurons,
               [&](std::uint32_t k) -> long double { return v.out[k][l - 1]; }, v.delta[i][l], r, mu);
    }
#pragma GCC unroll 16
  for (std::uint32_t m = 1; m <= shape.outputs; ++m)
    Update(net.outputs[m], v.outputWeight[m], shape.neurons, [&](std::uint32_t k) -> long double { return v.out[k][top]; },
           v.outputDelta[m], r, mu);

  net.valid = false;
}

// Propagate and Train for one view of the counts.
template <class Shape>
void PropagateAs(Net& net, Shape shape) {
  PassValues<Shape> v;
  Forward(net, shape, v);
}

template <class Shape>
void TrainAs(Net& net, Shape shape, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  PassValues<Shape> v;
  if (net.valid)
    Recall(net, shape, v);
  else
    Forward(net, shape, v);
  Backward(net, shape, v, index, target, rate, momentum);
}

#undef XOR_INLINE
