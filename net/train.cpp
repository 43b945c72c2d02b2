// The training step: error terms from the output layer down, then the
// momentum updates of every neuron in use. Every store rounds; every formula
// is extended, grouped as written.
#include "net/net.h"

namespace {
// The logistic slope factor g * (1 - g) at a stored sum, g formed anew.
long double Slope(Real48 sum) {
  const long double g = 1.0L / (Exp(-Widen(sum)) + 1.0L);
  return g * (1.0L - g);
}

// step := momentum*step + d*x, then weight := weight + rate*step, for each
// weight in use and then the bias (whose input is 1).
template <class Incoming>
void Update(Neuron& neuron, std::uint16_t count, Incoming incoming, long double rate,
            long double momentum) {
  const long double d = Widen(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    neuron.step[k] = Narrow(momentum * Widen(neuron.step[k]) + d * Widen(incoming(k)));
    neuron.weight[k] = Narrow(Widen(neuron.weight[k]) + rate * Widen(neuron.step[k]));
  }
  neuron.biasStep = Narrow(momentum * Widen(neuron.biasStep) + d);
  neuron.bias = Narrow(Widen(neuron.bias) + rate * Widen(neuron.biasStep));
}
}  // namespace

void Train(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  if (!net.valid) Propagate(net);

  const std::uint16_t outputs = net.outputCount;
  for (std::uint32_t m = 1; m <= outputs; ++m) net.outputs[m].delta = Real48{};

  {
    Neuron& trained = net.outputs[index];
    const long double e = Exp(-Widen(trained.sum));
    const long double q = (Widen(target) - Widen(trained.output)) / (e + 1.0L);
    const long double r = 1.0L - 1.0L / (e + 1.0L);
    trained.delta = Narrow(q * r);
  }

  const std::uint16_t top = net.layerCount;
  for (std::uint32_t l = top; l >= 1; --l) {
    const std::uint16_t neurons = net.neuronCount;
    for (std::uint32_t i = 1; i <= neurons; ++i) {
      Real48 s{};
      if (l == top) {
        const std::uint16_t count = net.outputCount;
        for (std::uint32_t m = 1; m <= count; ++m)
          s = Narrow(Widen(s) + Widen(net.outputs[m].weight[i]) * Widen(net.outputs[m].delta));
      } else {
        const std::uint16_t count = net.neuronCount;
        for (std::uint32_t m = 1; m <= count; ++m)
          s = Narrow(Widen(s) + Widen(net.hidden[m][l + 1].weight[i]) * Widen(net.hidden[m][l + 1].delta));
      }
      Neuron& neuron = net.hidden[i][l];
      neuron.delta = Narrow(Slope(neuron.sum) * Widen(s));
    }
  }

  const long double r = Widen(rate);
  const long double mu = Widen(momentum);
  for (std::uint32_t l = 1; l <= top; ++l) {
    const std::uint16_t neurons = net.neuronCount;
    for (std::uint32_t i = 1; i <= neurons; ++i) {
      if (l == 1)
        Update(net.hidden[i][l], net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; }, r, mu);
      else
        Update(net.hidden[i][l], net.neuronCount,
               [&](std::uint32_t k) { return net.hidden[k][l - 1].output; }, r, mu);
    }
  }
  for (std::uint32_t m = 1; m <= outputs; ++m)
    Update(net.outputs[m], net.neuronCount,
           [&](std::uint32_t k) { return net.hidden[k][top].output; }, r, mu);

  net.valid = false;
}
