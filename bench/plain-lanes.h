// The plain loop of bench/plain.h for L runs at once, one per lane of a
// compiler vector, with a lane-wise polynomial exponential: the same
// operations in double without the stored format's roundings or any check,
// the ceiling the lanes pass is measured against (lanes_ratio). Included
// by one source per target form, in namespace XOR_PLAIN_LANES_FORM.
#pragma once

#include <chrono>
#include <cstdint>

#include "bench/plain.h"

namespace plain_lanes {
// Trains L independent runs in lockstep, one per vector lane. Seconds picks a Loop by lane count,
// Start fills the lanes from PlainInit, and Pass draws, propagates and trains, without formatting
// any report. Start must come first, as it sets the weights, steps and generator states that Pass
// reads. The including source names the namespace, which keeps the linker from merging instances
// built for different targets.
inline namespace XOR_PLAIN_LANES_FORM {

// In a class of their own: GCC drops a dependent vector_size on a
// member typedef of the class that uses it.
template <int L>
struct Vectors {
  typedef double V __attribute__((vector_size(8 * L)));
  typedef std::int64_t I __attribute__((vector_size(8 * L)));
};

template <int L>
struct Loop {
  using V = typename Vectors<L>::V;
  using I = typename Vectors<L>::I;

  struct Neuron {
    V weight[3], step[3], output, sum, bias, biasStep, delta;
  };
  Neuron hidden[2][3], out;
  I state;
  // One scalar serves all lanes, as they decay together. Start leaves it alone, so each
  // measurement needs a fresh Loop.
  double rate = 1;

  static V Exp(V x) {
    const V magic = V{} + 0x1.8p52;
    // Adding 1.5 * 2^52 leaves no room for a fraction, so t's low bits hold x / ln 2 rounded to an
    // integer, which n and whole then extract. For x = 1 both are 1, r is 0.3069, p is 1.3591 and
    // the result 2.7183.
    const V t = x * 1.4426950408889634 + magic;
    const V n = t - magic;
    const I whole = __builtin_bit_cast(I, t) - __builtin_bit_cast(I, magic);
    // ln 2 comes off in two parts; the first is short enough that its product with n is exact.
    const V r = (x - n * 0x1.62E42FEEp-1) - n * 0x1.a39ef35793c76p-33;
    V p = V{} + 1.0 / 479001600;
    for (double c : {1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040, 1.0 / 720, 1.0 / 120,
                     1.0 / 24, 1.0 / 6, 0.5, 1.0, 1.0})
      p = p * r + c;
    // Builds 2^whole in the exponent field, which needs whole within -1022 .. 1023.
    return p * __builtin_bit_cast(V, (whole + 1023) << 52);
  }
  static V Logistic(V s) { return 1.0 / (1.0 + Exp(-s)); }

  void Start(std::uint32_t first) {
    for (int lane = 0; lane < L; ++lane) {
      PlainNet n;
      PlainInit(n, first + static_cast<std::uint32_t>(lane));
      for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 3; ++i) {
          for (int k = 0; k < 3; ++k) {
            hidden[l][i].weight[k][lane] = n.hidden[l][i].weight[k];
            hidden[l][i].step[k][lane] = 0;
          }
          hidden[l][i].bias[lane] = n.hidden[l][i].bias;
          hidden[l][i].biasStep[lane] = 0;
        }
      for (int k = 0; k < 3; ++k) {
        out.weight[k][lane] = n.out.weight[k];
        out.step[k][lane] = 0;
      }
      out.bias[lane] = n.out.bias;
      out.biasStep[lane] = 0;
      // The state after PlainInit's 28 draws, not the seed, so Pass continues the same sequence.
      state[lane] = n.state;
    }
  }

  static void Update(Neuron& h, const V* x, int count, V rate, V momentum) {
    for (int k = 0; k < count; ++k) {
      h.step[k] = momentum * h.step[k] + h.delta * x[k];
      h.weight[k] += rate * h.step[k];
    }
    h.biasStep = momentum * h.biasStep + h.delta;
    h.bias += rate * h.biasStep;
  }

  void Pass() {
    // The state is below 2^32 and the multiplier below 2^28, so the product fits a signed 64-bit
    // lane before the mask wraps it.
    const I r1 = (state * 134775813 + 1) & 0xFFFFFFFF;
    const I r2 = (r1 * 134775813 + 1) & 0xFFFFFFFF;
    state = r2;
    const I one = __builtin_bit_cast(I, V{} + 1.0);
    // A draw's top bit, negated, is a mask that keeps or clears the bits of 1.0. From state 0, r1
    // is 1 and r2 is 134775814, both below 2^31, so inputs and target are all 0.
    const V in[3] = {__builtin_bit_cast(V, -(r1 >> 31) & one), __builtin_bit_cast(V, -(r2 >> 31) & one), V{}};
    const V target = __builtin_bit_cast(V, (-(r1 >> 31) ^ -(r2 >> 31)) & one);
    for (int i = 0; i < 3; ++i) {
      Neuron& h = hidden[0][i];
      h.sum = h.bias + h.weight[0] * in[0] + h.weight[1] * in[1];
      h.output = Logistic(h.sum);
    }
    const V below0[3] = {hidden[0][0].output, hidden[0][1].output, hidden[0][2].output};
    for (int i = 0; i < 3; ++i) {
      Neuron& h = hidden[1][i];
      h.sum = h.bias + h.weight[0] * below0[0] + h.weight[1] * below0[1] + h.weight[2] * below0[2];
      h.output = Logistic(h.sum);
    }
    const V below1[3] = {hidden[1][0].output, hidden[1][1].output, hidden[1][2].output};
    out.sum = out.bias + out.weight[0] * below1[0] + out.weight[1] * below1[1] + out.weight[2] * below1[2];
    out.output = out.sum;
    rate *= 0.99999;
    const V g = Logistic(out.sum);
    out.delta = (target - out.output) * g * (1.0 - g);
    for (int i = 0; i < 3; ++i) {
      Neuron& h = hidden[1][i];
      h.delta = h.output * (1.0 - h.output) * out.weight[i] * out.delta;
    }
    // These deltas need the second layer's weights as they were in the forward pass, so no Update
    // may run earlier.
    for (int i = 0; i < 3; ++i) {
      Neuron& h = hidden[0][i];
      const V s = hidden[1][0].weight[i] * hidden[1][0].delta + hidden[1][1].weight[i] * hidden[1][1].delta +
                  hidden[1][2].weight[i] * hidden[1][2].delta;
      h.delta = h.output * (1.0 - h.output) * s;
    }
    const V rateV = V{} + rate, momentum = V{} + 0.9;
    for (auto& h : hidden[0]) Update(h, in, 2, rateV, momentum);
    for (auto& h : hidden[1]) Update(h, below0, 3, rateV, momentum);
    Update(out, below1, 3, rateV, momentum);
  }
};

// Seconds for passes passes of lanes runs (2, 4 or 8) from generator states first on.
inline double Seconds(int lanes, int passes, std::uint32_t first, double& sink) {
  auto run = [&](auto& loop) {
    loop.Start(first);
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) loop.Pass();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Using a trained weight keeps the compiler from dropping the loop as dead work.
    sink += loop.out.weight[0][0];
    return s;
  };
  if (lanes == 2) {
    Loop<2> loop;
    return run(loop);
  }
  if (lanes == 4) {
    Loop<4> loop;
    return run(loop);
  }
  Loop<8> loop;
  return run(loop);
}

}  // namespace XOR_PLAIN_LANES_FORM
}  // namespace plain_lanes
