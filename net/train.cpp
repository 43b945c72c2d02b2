// The training step. When it runs the forward pass itself it keeps the
// hidden logistics that pass formed; they are the very values the error
// terms need, so no exponential is taken twice.
#include "net/pass.h"

void Train(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  WithShape(net, [&](auto shape) {
    Logistics g;
    if (!net.valid) {
      Forward(net, shape, g);
    } else {
      for (std::uint32_t l = 1; l <= shape.layers; ++l)
        for (std::uint32_t n = 1; n <= shape.neurons; ++n) g[n][l] = Logistic(Widen(net.hidden[n][l].sum));
    }
    Backward(net, shape, g, index, target, rate, momentum);
  });
}
