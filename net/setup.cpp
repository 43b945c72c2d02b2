// Set-up and inputs of the network record: the shape, the random weights in
// their fixed draw order.
#include <cassert>

#include "net/net.h"

namespace xt {

namespace {
Real48 RandomWeight() { return WeightOfDraw(Random(2000)); }

// Draws weights 1 to `weights`, then the bias; reordering these draws would give another network
// from the same seed.
void InitNeuron(Neuron& neuron, std::uint16_t weights) {
  for (std::uint32_t k = 1; k <= weights; ++k) {
    neuron.weight[k] = RandomWeight();
    neuron.step[k] = Real48{};
  }
  neuron.bias = RandomWeight();
  neuron.biasStep = Real48{};
}
}  // namespace

Real48 WeightOfDraw(std::uint16_t r) {
  // Computed in extended and narrowed once at the end: r = 0 gives -1, 500 gives -0.5, 1999 gives
  // 0.999.
  return Narrow(ToExtended(std::int32_t{r}) / ToExtended(1000) - ToExtended(1));
}

void StartNetUnit(TimeOfDay now) { Seed(now); }

void InitNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount,
             std::uint16_t layerCount, std::uint16_t outputCount) {
  net.inputCount = inputCount;
  net.neuronCount = neuronCount;
  net.layerCount = layerCount;
  net.outputCount = outputCount;
  // The counts bound the loops below, which index from 1.
  assert(WithinLimits(net));
  net.valid = false;
  for (std::uint32_t k = 1; k <= inputCount; ++k) net.inputs[k] = Real48{};
  // Neuron by neuron through its layers, not layer by layer; a 2-3-2-1 record takes 3 * (3 + 4) +
  // 4 = 25 draws.
  for (std::uint32_t n = 1; n <= neuronCount; ++n)
    for (std::uint32_t l = 1; l <= layerCount; ++l)
      InitNeuron(net.hidden[n][l], l == 1 ? inputCount : neuronCount);
  for (std::uint32_t o = 1; o <= outputCount; ++o) InitNeuron(net.outputs[o], neuronCount);
}

}  // namespace xt
