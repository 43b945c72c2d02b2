// The baseline the exact pass is measured against: the same 2-3-3-1 network
// and loop written the plain way, in double with std::exp, no stored-format
// rounding. Lives only here, for comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "numeric/numeric.h"

// Trains a small network on exclusive-or in scalar doubles, one random input pair per pass. After
// PlainInit, PlainPass can be called repeatedly on the same PlainNet: it draws the inputs, runs
// PlainForward, decays the rate and calls PlainTrain. PlainTrain reads the sums and outputs
// PlainForward left in the net, so that order must hold.
struct PlainNeuron {
  double weight[3];
  double step[3];
  double output, sum, bias, biasStep, delta;
};

struct PlainNet {
  PlainNeuron hidden[2][3];  // [layer][neuron]
  PlainNeuron out;
  double inputs[2];
  std::uint32_t state;
  double rate;
  std::int32_t iteration;
};

// Advances the state, then scales it to 0 .. below - 1 through the high half of a 64-bit product.
// State 0x80000000 gives 1000 for below = 2000.
inline std::uint32_t PlainRandom(PlainNet& n, std::uint32_t below) {
  n.state = n.state * xt::RandomMultiplier + xt::RandomIncrement;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n.state) * below) >> 32);
}

inline void PlainInit(PlainNet& n, std::uint32_t seed) {
  n = PlainNet{};
  n.state = seed;
  // Weights run from -1.000 to 0.999 in steps of 0.001; a draw of 1500 gives 0.5.
  auto weight = [&] { return PlainRandom(n, 2000) / 1000.0 - 1.0; };
  for (auto& layer : n.hidden)
    for (auto& h : layer) {
      // The first layer uses only two weights, but skipping its third draw would shift all later
      // ones.
      for (double& w : h.weight) w = weight();
      h.bias = weight();
    }
  for (double& w : n.out.weight) w = weight();
  n.out.bias = weight();
  n.rate = 1.0;
}

inline void PlainForward(PlainNet& n) {
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 3; ++i) {
      PlainNeuron& h = n.hidden[l][i];
      double s = h.bias;
      if (l == 0)
        for (int k = 0; k < 2; ++k) s += h.weight[k] * n.inputs[k];
      else
        for (int k = 0; k < 3; ++k) s += h.weight[k] * n.hidden[0][k].output;
      h.sum = s;
      h.output = 1.0 / (1.0 + std::exp(-s));
    }
  double s = n.out.bias;
  for (int k = 0; k < 3; ++k) s += n.out.weight[k] * n.hidden[1][k].output;
  n.out.sum = n.out.output = s;
}

inline void PlainUpdate(PlainNeuron& h, const double* x, int count, double rate, double momentum) {
  for (int k = 0; k < count; ++k) {
    h.step[k] = momentum * h.step[k] + h.delta * x[k];
    h.weight[k] += rate * h.step[k];
  }
  h.biasStep = momentum * h.biasStep + h.delta;
  h.bias += rate * h.biasStep;
}

inline void PlainTrain(PlainNet& n, double target, double rate, double momentum) {
  // The output stays linear; the logistic enters only through g * (1 - g). With sum 0 and target
  // 1, g is 0.5 and the delta 0.25.
  const double g = 1.0 / (1.0 + std::exp(-n.out.sum));
  n.out.delta = (target - n.out.output) * g * (1.0 - g);
  for (int i = 0; i < 3; ++i) {
    PlainNeuron& h = n.hidden[1][i];
    h.delta = h.output * (1.0 - h.output) * n.out.weight[i] * n.out.delta;
  }
  // Needs the second layer's new deltas but its old weights, hence its place before the updates.
  for (int i = 0; i < 3; ++i) {
    PlainNeuron& h = n.hidden[0][i];
    double s = 0;
    for (int m = 0; m < 3; ++m) s += n.hidden[1][m].weight[i] * n.hidden[1][m].delta;
    h.delta = h.output * (1.0 - h.output) * s;
  }
  const double below0[3] = {n.hidden[0][0].output, n.hidden[0][1].output, n.hidden[0][2].output};
  const double below1[3] = {n.hidden[1][0].output, n.hidden[1][1].output, n.hidden[1][2].output};
  for (auto& h : n.hidden[0]) PlainUpdate(h, n.inputs, 2, rate, momentum);
  for (auto& h : n.hidden[1]) PlainUpdate(h, below0, 3, rate, momentum);
  PlainUpdate(n.out, below1, 3, rate, momentum);
}

// One pass of the loop: draws, inputs, the report's forward pass and its
// formatted error every 100th pass, rate decay, training.
inline void PlainPass(PlainNet& n, char* line) {
  const std::uint32_t a = PlainRandom(n, 2), b = PlainRandom(n, 2);
  n.inputs[0] = a;
  n.inputs[1] = b;
  const double target = a == b ? 0.0 : 1.0;
  PlainForward(n);
  if (n.iteration % 100 == 0) std::snprintf(line, 64, "%.10f", std::fabs(n.out.output - target));
  n.rate *= 0.99999;
  // Adding in unsigned avoids signed overflow: 2147483647 is followed by -2147483648.
  n.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(n.iteration) + 1u);
  PlainTrain(n, target, n.rate, 0.9);
}
