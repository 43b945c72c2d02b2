// The counts of the network in use, either read from the record or fixed at
// compile time for the trainer's 2-3-3-1 shape, so that one body of code
// serves both and the common shape's loops unroll. XorShape and IsXorShape
// are the trainer's too.
#pragma once

#include "net/net.h"

namespace xt {

// Counts as the record holds them, read once when the view is made. The
// max* members size a call's working arrays.
struct RecordShape {
  static constexpr std::uint16_t maxInputs = MaxInputs, maxNeurons = MaxNeurons, maxLayers = MaxLayers,
                                 maxOutputs = MaxOutputs, maxWeights = MaxWeights;
  std::uint16_t inputs, neurons, layers, outputs;
  explicit RecordShape(const Net& net)
      : inputs(net.inputCount), neurons(net.neuronCount), layers(net.layerCount), outputs(net.outputCount) {}
};

template <std::uint16_t I, std::uint16_t N, std::uint16_t L, std::uint16_t O>
struct FixedShape {
  static_assert(I >= 1 && N >= 1 && L >= 1 && O >= 1);
  static constexpr std::uint16_t inputs = I, neurons = N, layers = L, outputs = O;
  static constexpr std::uint16_t maxInputs = I, maxNeurons = N, maxLayers = L, maxOutputs = O,
                                 maxWeights = I > N ? I : N;
};

// The trainer's network: 2 inputs, 2 hidden layers of 3 neurons, 1 output.
using XorShape = FixedShape<2, 3, 2, 1>;

inline bool HasShape(const Net& net, std::uint16_t i, std::uint16_t n, std::uint16_t l, std::uint16_t o) {
  return net.inputCount == i && net.neuronCount == n && net.layerCount == l && net.outputCount == o;
}
inline bool IsXorShape(const Net& net) {
  return HasShape(net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs);
}

}  // namespace xt
