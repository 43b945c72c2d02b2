// The straightforward pass: plain loops over the record in the machine's
// extended arithmetic, the statement of what every pass computes.
#include "net/reference/straightforward-pass.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/reference.h"
#include "tests/support/x87.h"
#include "trainer/trainer.h"

namespace xt::straightforward {

namespace {
#ifdef XOR_LONG_DOUBLE_IS_EXTENDED
using Model = long double;
// The two branches give the rest of the file one set of names, so the formulas below are written
// once for either arithmetic; here the conversions do nothing.
Model ModelOf(long double v) { return v; }
long double LongDoubleOf(Model v) { return v; }
Model ModelExp(Model x) { return ld::Exp(x); }
#else
using Model = Extended;
Model ModelOf(long double v) { return FromX87(v); }
long double LongDoubleOf(Model v) { return ToX87(v); }
Model ModelExp(Model x) { return Exp(x); }
#endif
const Model One = ModelOf(1.0L);
const Model Decay = ModelOf(ExtendedOf("0.99999"));  // the rate's, per pass

}  // namespace

long double Value(Real48 r) { return RefWidenFast(r); }
namespace {
Model W(Real48 r) { return ModelOf(Value(r)); }
}  // namespace
// Narrows or ends the program: a value without a stored form never comes back to the caller, so
// the loops below need no range check of their own.
Real48 N(long double v) {
  const std::optional<Real48> r = RefNarrowFast(v);
  if (!r) {
    // The records below stay far from the range's end; getting here is a fault of the fixture.
    std::fprintf(stderr, "reference narrowing out of range: %s\n", Hex(v).c_str());
    std::abort();
  }
  return *r;
}
#ifndef XOR_LONG_DOUBLE_IS_EXTENDED
// The model's values narrowed alike (beside N, so that each call finds both).
Real48 N(Model v) { return N(LongDoubleOf(v)); }
#endif

namespace {
// Incoming maps k, from 1 to count, to the stored value that weight k multiplies, so one loop
// serves both the net's inputs and a lower layer's outputs.
template <class Incoming>
Real48 RefWeightedSum(const Neuron& neuron, std::uint16_t count, Incoming incoming) {
  Real48 sum{};
  // The running sum is narrowed after every term, not once at the end, so the order of the terms
  // is part of the result; the bias comes last.
  for (std::uint32_t k = 1; k <= count; ++k) sum = N(W(sum) + W(neuron.weight[k]) * W(incoming(k)));
  return N(W(sum) + W(neuron.bias));
}
}  // namespace

void RefPropagate(Net& net) {
  for (std::uint32_t l = 1; l <= net.layerCount; ++l)
    for (std::uint32_t n = 1; n <= net.neuronCount; ++n) {
      Neuron& neuron = net.hidden[n][l];
      if (l == 1)
        neuron.sum = RefWeightedSum(neuron, net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; });
      else
        neuron.sum =
            RefWeightedSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; });
      // The logistic of the sum as stored: a sum of 0 gives 1 / (1 + 1) = 0.5.
      neuron.output = N(One / (ModelExp(-W(neuron.sum)) + One));
    }
  for (std::uint32_t o = 1; o <= net.outputCount; ++o) {
    Neuron& neuron = net.outputs[o];
    neuron.sum =
        RefWeightedSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][net.layerCount].output; });
    // Output neurons are linear: no logistic is applied, though the error term in RefTrain does
    // use the logistic's slope.
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

namespace {
template <class Incoming>
void RefUpdate(Neuron& neuron, std::uint16_t count, Incoming incoming, Model rate, Model momentum) {
  const Model d = W(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    // The new step is narrowed first, and the weight then moves by that stored step, not by its
    // wider value.
    neuron.step[k] = N(momentum * W(neuron.step[k]) + d * W(incoming(k)));
    neuron.weight[k] = N(W(neuron.weight[k]) + rate * W(neuron.step[k]));
  }
  neuron.biasStep = N(momentum * W(neuron.biasStep) + d);
  neuron.bias = N(W(neuron.bias) + rate * W(neuron.biasStep));
}
}  // namespace

void RefTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  if (!net.valid) RefPropagate(net);
  // The top hidden layer sums over all output neurons, so those not trained must contribute 0; in
  // the updates their steps then change by momentum alone.
  for (std::uint32_t m = 1; m <= net.outputCount; ++m) net.outputs[m].delta = Real48{};
  {
    Neuron& trained = net.outputs[index];
    const Model e = ModelExp(-W(trained.sum));
    // With sum 0, output 0 and target 1, e is 1, q is 1 / 2, r is 1 - 1 / 2, and the error term is
    // 0.25.
    const Model q = (W(target) - W(trained.output)) / (e + One);
    const Model r = One - One / (e + One);
    trained.delta = N(q * r);
  }
  const std::uint16_t top = net.layerCount;
  // Runs downward because each layer reads the error terms of the one above. All of them are
  // formed before any update, so they see the old weights.
  for (std::uint32_t l = top; l >= 1; --l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      Real48 s{};
      if (l == top)
        for (std::uint32_t m = 1; m <= net.outputCount; ++m)
          s = N(W(s) + W(net.outputs[m].weight[i]) * W(net.outputs[m].delta));
      else
        for (std::uint32_t m = 1; m <= net.neuronCount; ++m)
          s = N(W(s) + W(net.hidden[m][l + 1].weight[i]) * W(net.hidden[m][l + 1].delta));
      Neuron& neuron = net.hidden[i][l];
      // Formed again from the sum, since the stored output has already been narrowed and would
      // give other bits.
      const Model g = One / (ModelExp(-W(neuron.sum)) + One);
      neuron.delta = N((g * (One - g)) * W(s));
    }
  const Model r = W(rate), mu = W(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      if (l == 1)
        RefUpdate(net.hidden[i][l], net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; }, r, mu);
      else
        RefUpdate(net.hidden[i][l], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; },
                  r, mu);
    }
  for (std::uint32_t m = 1; m <= net.outputCount; ++m)
    RefUpdate(net.outputs[m], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][top].output; }, r, mu);
  // The stored sums and outputs belong to the weights before the updates, so the next step must
  // run the forward pass again.
  net.valid = false;
}

Real48 Bit(int b) { return N(b); }

void RefTrainingPass(RefTrainer& t, long double& reported) {
  t.inputA = static_cast<std::uint8_t>(Random(2));
  t.inputB = static_cast<std::uint8_t>(Random(2));
  t.net.inputs[1] = Bit(t.inputA);
  t.net.inputs[2] = Bit(t.inputB);
  t.net.valid = false;
  const Real48 target = Bit(t.inputA != t.inputB);
  // Tested before the count goes up, so iteration 0 reports; on other passes reported keeps its
  // value. The forward pass run here leaves the net valid, and RefTrain takes it over.
  if (t.iteration % 100 == 0) {
    RefPropagate(t.net);
    const Model difference = W(t.net.outputs[1].output) - W(target);
    reported = LongDoubleOf(difference < ModelOf(0) ? -difference : difference);
  }
  // The rate decays before the step, so even the first pass trains with a reduced rate.
  t.rate = N(W(t.rate) * Decay);
  // Added as unsigned so that 2147483647 wraps to -2147483648 without signed overflow.
  t.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.iteration) + 1u);
  RefTrain(t.net, 1, target, t.rate, Momentum);
}

}  // namespace xt::straightforward
