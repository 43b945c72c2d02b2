// The forward pass and output access. Each sum is stored, and so rounded,
// after every term; each hidden output is the logistic of its stored sum.
#include "net/net.h"

namespace {
// The weighted sum of count incoming values plus bias, rounded after each term.
template <class Incoming>
Real48 WeightedSum(const Neuron& neuron, std::uint16_t count, Incoming incoming) {
  Real48 sum{};
  for (std::uint32_t k = 1; k <= count; ++k)
    sum = Narrow(Widen(sum) + Widen(neuron.weight[k]) * Widen(incoming(k)));
  return Narrow(Widen(sum) + Widen(neuron.bias));
}
}  // namespace

void Propagate(Net& net) {
  const std::uint16_t layers = net.layerCount;
  for (std::uint32_t l = 1; l <= layers; ++l) {
    const std::uint16_t neurons = net.neuronCount;
    for (std::uint32_t n = 1; n <= neurons; ++n) {
      Neuron& neuron = net.hidden[n][l];
      if (l == 1)
        neuron.sum = WeightedSum(neuron, net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; });
      else
        neuron.sum = WeightedSum(neuron, net.neuronCount,
                                 [&](std::uint32_t k) { return net.hidden[k][l - 1].output; });
      neuron.output = Narrow(1.0L / (Exp(-Widen(neuron.sum)) + 1.0L));
    }
  }
  const std::uint16_t outputs = net.outputCount;
  for (std::uint32_t o = 1; o <= outputs; ++o) {
    Neuron& neuron = net.outputs[o];
    neuron.sum = WeightedSum(neuron, net.neuronCount,
                             [&](std::uint32_t k) { return net.hidden[k][net.layerCount].output; });
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

Real48 GetOutput(Net& net, std::uint16_t index) {
  if (!net.valid) Propagate(net);
  return net.outputs[index].output;
}
