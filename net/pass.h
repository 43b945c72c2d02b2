// The forward pass and the training step as one template over the shape of
// the network in use. Every store rounds; every formula is extended, grouped
// as written. Internal to the unit.
#pragma once

#include "net/net.h"
#include "net/shape.h"

// The logistic g = 1 / (exp(-sum) + 1) of each hidden neuron, extended, as
// the forward pass formed it before rounding it into output.
using Logistics = Array1<Array1<long double, MaxLayers>, MaxNeurons>;

inline long double Logistic(long double sum) { return 1.0L / (Exp(-sum) + 1.0L); }

// The weighted sum of count incoming values plus bias, rounded after every
// term; stored into the neuron's sum and returned as stored.
template <class Count, class Incoming>
long double WeightedSum(Neuron& neuron, Count count, Incoming incoming) {
  long double sum = 0.0L;
  for (std::uint32_t k = 1; k <= count; ++k)
    sum = NarrowValue(sum + Widen(neuron.weight[k]) * incoming(k));
  return NarrowInto(neuron.sum, sum + Widen(neuron.bias));
}

// Hidden layers bottom up, then the linear output neurons; valid afterwards.
template <class Shape>
void Forward(Net& net, Shape shape, Logistics& g) {
  Array1<Array1<long double, MaxLayers>, MaxNeurons> out;  // hidden outputs as stored
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
      Neuron& neuron = net.hidden[n][l];
      const long double sum =
          l == 1 ? WeightedSum(neuron, shape.inputs, [&](std::uint32_t k) { return Widen(net.inputs[k]); })
                 : WeightedSum(neuron, shape.neurons, [&](std::uint32_t k) { return out[k][l - 1]; });
      g[n][l] = Logistic(sum);
      out[n][l] = NarrowInto(neuron.output, g[n][l]);
    }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    Neuron& neuron = net.outputs[o];
    WeightedSum(neuron, shape.neurons, [&](std::uint32_t k) { return out[k][shape.layers]; });
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

// step := momentum*step + d*x, then weight := weight + rate*step with the
// step just stored, for each weight in use; then the bias, whose input is 1.
template <class Count, class Incoming>
void Update(Neuron& neuron, Count count, Incoming incoming, long double rate, long double momentum) {
  const long double d = Widen(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    const long double step = NarrowInto(neuron.step[k], momentum * Widen(neuron.step[k]) + d * incoming(k));
    NarrowInto(neuron.weight[k], Widen(neuron.weight[k]) + rate * step);
  }
  const long double biasStep = NarrowInto(neuron.biasStep, momentum * Widen(neuron.biasStep) + d);
  NarrowInto(neuron.bias, Widen(neuron.bias) + rate * biasStep);
}

// Error terms from the output layer down, then every neuron's update.
template <class Shape>
void Backward(Net& net, Shape shape, const Logistics& g, std::uint16_t index, Real48 target, Real48 rate,
              Real48 momentum) {
  for (std::uint32_t m = 1; m <= shape.outputs; ++m) net.outputs[m].delta = Real48{};

  Array1<Array1<long double, MaxLayers>, MaxNeurons> delta;  // hidden error terms as stored
  Array1<long double, MaxOutputs> outputDelta{};              // output error terms as stored
  {
    Neuron& trained = net.outputs[index];
    const long double e = Exp(-Widen(trained.sum));
    const long double q = (Widen(target) - Widen(trained.output)) / (e + 1.0L);
    const long double r = 1.0L - 1.0L / (e + 1.0L);
    const long double d = NarrowInto(trained.delta, q * r);
    if (index <= shape.outputs) outputDelta[index] = d;
  }

  const auto top = shape.layers;
  for (std::uint32_t l = top; l >= 1; --l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      long double s = 0.0L;
      if (l == top)
        for (std::uint32_t m = 1; m <= shape.outputs; ++m)
          s = NarrowValue(s + Widen(net.outputs[m].weight[i]) * outputDelta[m]);
      else
        for (std::uint32_t m = 1; m <= shape.neurons; ++m)
          s = NarrowValue(s + Widen(net.hidden[m][l + 1].weight[i]) * delta[m][l + 1]);
      const long double gi = g[i][l];
      delta[i][l] = NarrowInto(net.hidden[i][l].delta, (gi * (1.0L - gi)) * s);
    }

  const long double r = Widen(rate), mu = Widen(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      if (l == 1)
        Update(net.hidden[i][l], shape.inputs, [&](std::uint32_t k) { return Widen(net.inputs[k]); }, r, mu);
      else
        Update(net.hidden[i][l], shape.neurons, [&](std::uint32_t k) { return Widen(net.hidden[k][l - 1].output); },
               r, mu);
    }
  for (std::uint32_t m = 1; m <= shape.outputs; ++m)
    Update(net.outputs[m], shape.neurons, [&](std::uint32_t k) { return Widen(net.hidden[k][top].output); }, r, mu);

  net.valid = false;
}
