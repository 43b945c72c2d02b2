// The network unit: one fully connected feed-forward network in a single
// fixed-size record, with set-up, inputs, the forward pass with lazy
// recomputation, output access and the back-propagation training step.
#pragma once

#include <cassert>
#include <cstdint>

#include "numeric/numeric.h"

namespace xt {

inline constexpr std::uint16_t MaxInputs = 16;
inline constexpr std::uint16_t MaxNeurons = 16;
inline constexpr std::uint16_t MaxLayers = 4;
inline constexpr std::uint16_t MaxOutputs = 8;
inline constexpr std::uint16_t MaxWeights = 16;

// An array indexed from 1 to N, laid out as N consecutive elements. Debug
// builds check the index: an index of 0, or one beyond the limit, is the
// caller's fault (the unit checks no argument).
template <class T, std::uint16_t N>
struct Array1 {
  T at[N];
  T& operator[](std::uint32_t i) {
    assert(i >= 1 && i <= N);
    return at[i - 1];
  }
  const T& operator[](std::uint32_t i) const {
    assert(i >= 1 && i <= N);
    return at[i - 1];
  }
};

struct Neuron {
  Array1<Real48, MaxWeights> weight;
  Array1<Real48, MaxWeights> step;
  Real48 output;
  Real48 sum;
  Real48 bias;
  Real48 biasStep;
  Real48 delta;
};

struct Net {
  Array1<Real48, MaxInputs> inputs;
  Array1<Array1<Neuron, MaxLayers>, MaxNeurons> hidden;  // hidden[neuron][layer]
  Array1<Neuron, MaxOutputs> outputs;
  std::uint16_t inputCount;
  std::uint16_t neuronCount;
  std::uint16_t layerCount;
  std::uint16_t outputCount;
  bool valid;
};

static_assert(sizeof(Neuron) == 222);
static_assert(sizeof(bool) == 1);

// The counts a record may hold, as every operation's contract has them
// (release builds check nothing; debug builds assert it).
inline bool WithinLimits(const Net& net) {
  return net.inputCount <= MaxInputs && net.neuronCount <= MaxNeurons && net.layerCount >= 1 &&
         net.layerCount <= MaxLayers && net.outputCount <= MaxOutputs;
}

// Seeds the random generator from the time of day; run once at start-up.
void StartNetUnit(TimeOfDay now);
// The random weight that a draw r below 2000 gives: r / 1000 - 1 in
// extended precision, rounded once when stored (-1.000 .. 0.999).
Real48 WeightOfDraw(std::uint16_t r);
// Sets the shape and draws fresh random weights and biases; steps become 0.
void InitNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount,
             std::uint16_t layerCount, std::uint16_t outputCount);
// Sets one input and marks the outputs stale. Inline: the trainer sets two
// a pass, and a call would take the six bytes apart and put them together.
inline void SetInput(Net& net, std::uint16_t index, Real48 value) {
  net.valid = false;
  net.inputs[index] = value;
}
// Computes every sum and output in use, layer by layer; marks them valid.
void Propagate(Net& net);
// The output of output neuron index, running the forward pass if stale.
Real48 GetOutput(Net& net, std::uint16_t index);
// One back-propagation step with momentum toward target for outputs[index].
void Train(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum);

}  // namespace xt
