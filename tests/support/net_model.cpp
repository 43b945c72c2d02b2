// The model of the network unit: set-up, the forward pass and the training
// step as the record's rules give them, and a field-by-field diff of records.
#include "tests/support/net_model.h"

#include <cstring>
#include <sstream>

// Recomputes a network's set-up, forward pass and training step with software arithmetic, so that
// a test can compare the resulting record with another. Set-up draws weights from a generator
// state that the caller keeps and passes on; the forward pass fills sums and outputs; training
// reads them, derives deltas from the outputs backwards and then changes weights. The record's
// valid flag links the last two: propagation sets it, set-up and training clear it. Intermediate
// results are extended values, and each store into a field rounds to the six-byte real, so the
// order of operations and the places of rounding are part of the result.
std::uint16_t ModelRandom(std::uint32_t& state, std::uint16_t n) {
  state = state * 134775813u + 1u;
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(state) * n) >> 32);
}

// Sum, output and delta of the neurons are not written and keep their former bytes, so two records
// compared after set-up must start from the same contents.
void ModelInitNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount, std::uint16_t layerCount,
                  std::uint16_t outputCount, std::uint32_t& state) {
  net.inputCount = inputCount;
  net.neuronCount = neuronCount;
  net.layerCount = layerCount;
  net.outputCount = outputCount;
  net.valid = false;
  // Indices start at 1 here and in the other loops over the record.
  for (std::uint32_t k = 1; k <= inputCount; ++k) net.inputs[k] = Real48{};
  // r / 1000 - 1 for a draw r below 2000, rounded once when stored.
  const auto weight = [&] { return Round48(Ext(ModelRandom(state, 2000)) / Ext(1000) - Ext(1)); };
  // The order of draws is fixed: a neuron's weights from 1 upwards, then its bias. Another order
  // would give other weights from the same state.
  const auto fresh = [&](Neuron& neuron, std::uint32_t weights) {
    for (std::uint32_t k = 1; k <= weights; ++k) {
      neuron.weight[k] = weight();
      neuron.step[k] = Real48{};
    }
    neuron.bias = weight();
    neuron.biasStep = Real48{};
  };
  // With 2 inputs, 3 neurons, 1 layer and 1 output this takes 3 * (2 + 1) draws, and the output
  // below 3 + 1 more: 13 in all.
  for (std::uint32_t n = 1; n <= neuronCount; ++n)
    for (std::uint32_t l = 1; l <= layerCount; ++l) fresh(net.hidden[n][l], l == 1 ? inputCount : neuronCount);
  for (std::uint32_t o = 1; o <= outputCount; ++o) fresh(net.outputs[o], neuronCount);
}

namespace {
// sum := 0, sum := sum + weight[k] * x(k) for each weight, sum := sum + bias.
template <class Incoming>
void ModelSum(Neuron& neuron, std::uint16_t count, Incoming x) {
  // The running sum lives in the stored field, so each term is added in extended precision and
  // then rounded to 48 bits. Keeping it extended until the end could change the last bits.
  neuron.sum = Real48{};
  for (std::uint32_t k = 1; k <= count; ++k)
    neuron.sum = Round48(Wide(neuron.sum) + Wide(neuron.weight[k]) * Wide(x(k)));
  neuron.sum = Round48(Wide(neuron.sum) + Wide(neuron.bias));
}

template <class Incoming>
void ModelUpdate(Neuron& neuron, std::uint16_t count, Incoming x, Ext rate, Ext momentum) {
  const Ext d = Wide(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    // The step leaves out the rate, which scales it only when it is applied. With momentum 0.5,
    // old step 0.25, delta 0.5, input 1 and rate 0.5, the step becomes 0.625 and the weight grows
    // by 0.3125.
    neuron.step[k] = Round48(momentum * Wide(neuron.step[k]) + d * Wide(x(k)));
    neuron.weight[k] = Round48(Wide(neuron.weight[k]) + rate * Wide(neuron.step[k]));
  }
  neuron.biasStep = Round48(momentum * Wide(neuron.biasStep) + d);
  neuron.bias = Round48(Wide(neuron.bias) + rate * Wide(neuron.biasStep));
}

// 1 / (exp(-sum) + 1), the hidden activation.
Ext Logistic(Real48 sum) { return Ext(1) / (RefExp(-Wide(sum)) + Ext(1)); }
}  // namespace

void ModelPropagate(Net& net) {
  // Layers go outermost because each reads the finished outputs of the one before.
  for (std::uint32_t l = 1; l <= net.layerCount; ++l)
    for (std::uint32_t n = 1; n <= net.neuronCount; ++n) {
      Neuron& neuron = net.hidden[n][l];
      if (l == 1)
        ModelSum(neuron, net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; });
      else
        ModelSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; });
      neuron.output = Round48(Logistic(neuron.sum));
    }
  for (std::uint32_t o = 1; o <= net.outputCount; ++o) {
    Neuron& neuron = net.outputs[o];
    ModelSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][net.layerCount].output; });
    // Output neurons are linear: the logistic function is not applied.
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

void ModelTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  // A valid record is trained on its stored sums and outputs as they stand.
  if (!net.valid) ModelPropagate(net);
  // Only the output at index gets an error, yet the others are still updated below: with delta 0,
  // momentum keeps moving their weights.
  for (std::uint32_t m = 1; m <= net.outputCount; ++m) net.outputs[m].delta = Real48{};

  Neuron& trained = net.outputs[index];
  const Ext e = RefExp(-Wide(trained.sum));
  // Together q * r is (target - output) * s * (1 - s), s being the logistic of the sum. For sum 0,
  // output 0 and target 1, e is 1, q and r are 0.5 and delta is 0.25.
  const Ext q = (Wide(target) - Wide(trained.output)) / (e + Ext(1));
  const Ext r = Ext(1) - Ext(1) / (e + Ext(1));
  trained.delta = Round48(q * r);

  const std::uint16_t top = net.layerCount;
  // Runs from the last layer down, as each delta needs those of the layer above. No weight changes
  // until all deltas are done, so errors flow back through the old weights.
  for (std::uint32_t l = top; l >= 1; --l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      Real48 s{};
      if (l == top) {
        for (std::uint32_t m = 1; m <= net.outputCount; ++m)
          s = Round48(Wide(s) + Wide(net.outputs[m].weight[i]) * Wide(net.outputs[m].delta));
      } else {
        for (std::uint32_t m = 1; m <= net.neuronCount; ++m)
          s = Round48(Wide(s) + Wide(net.hidden[m][l + 1].weight[i]) * Wide(net.hidden[m][l + 1].delta));
      }
      Neuron& neuron = net.hidden[i][l];
      // Computed again from the sum, since the stored output has already been rounded to 48 bits.
      const Ext g = Logistic(neuron.sum);
      neuron.delta = Round48(g * (Ext(1) - g) * Wide(s));
    }

  const Ext rateX = Wide(rate);
  const Ext momentumX = Wide(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      if (l == 1)
        ModelUpdate(net.hidden[i][l], net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; }, rateX,
                    momentumX);
      else
        ModelUpdate(net.hidden[i][l], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; },
                    rateX, momentumX);
    }
  for (std::uint32_t m = 1; m <= net.outputCount; ++m)
    ModelUpdate(net.outputs[m], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][top].output; }, rateX,
                momentumX);
  // The weights have changed, so the stored outputs no longer match them; a following training
  // step propagates first.
  net.valid = false;
}

namespace {
void Compare(std::ostringstream& out, const std::string& name, Real48 a, Real48 b) {
  // Compares bytes, not values: two zeros with exponent byte 0 but different other bytes are
  // reported.
  if (!SameBytes(a, b)) out << name << ": " << Hex(a) << " expected " << Hex(b) << "\n";
}

void CompareNeuron(std::ostringstream& out, const std::string& name, const Neuron& a, const Neuron& b) {
  // Goes through the full capacity, not the counts in use, so a stray write to an unused slot
  // shows too.
  for (std::uint32_t k = 1; k <= MaxWeights; ++k) {
    Compare(out, name + ".weight[" + std::to_string(k) + "]", a.weight[k], b.weight[k]);
    Compare(out, name + ".step[" + std::to_string(k) + "]", a.step[k], b.step[k]);
  }
  Compare(out, name + ".output", a.output, b.output);
  Compare(out, name + ".sum", a.sum, b.sum);
  Compare(out, name + ".bias", a.bias, b.bias);
  Compare(out, name + ".biasStep", a.biasStep, b.biasStep);
  Compare(out, name + ".delta", a.delta, b.delta);
}

void CompareCount(std::ostringstream& out, const char* name, unsigned a, unsigned b) {
  if (a != b) out << name << ": " << a << " expected " << b << "\n";
}
}  // namespace

std::string RecordDiff(const Net& actual, const Net& expected) {
  std::ostringstream out;
  for (std::uint32_t k = 1; k <= MaxInputs; ++k)
    Compare(out, "inputs[" + std::to_string(k) + "]", actual.inputs[k], expected.inputs[k]);
  for (std::uint32_t n = 1; n <= MaxNeurons; ++n)
    for (std::uint32_t l = 1; l <= MaxLayers; ++l)
      CompareNeuron(out, "hidden[" + std::to_string(n) + "," + std::to_string(l) + "]", actual.hidden[n][l],
                    expected.hidden[n][l]);
  for (std::uint32_t o = 1; o <= MaxOutputs; ++o)
    CompareNeuron(out, "outputs[" + std::to_string(o) + "]", actual.outputs[o], expected.outputs[o]);
  CompareCount(out, "inputCount", actual.inputCount, expected.inputCount);
  CompareCount(out, "neuronCount", actual.neuronCount, expected.neuronCount);
  CompareCount(out, "layerCount", actual.layerCount, expected.layerCount);
  CompareCount(out, "outputCount", actual.outputCount, expected.outputCount);
  // The byte itself, so that a stray value other than 0 or 1 shows.
  unsigned char a, b;
  std::memcpy(&a, &actual.valid, 1);
  std::memcpy(&b, &expected.valid, 1);
  // Passed on as unsigned, the bytes print as numbers rather than characters.
  CompareCount(out, "valid", a, b);
  return out.str();
}
