// The training step. When it runs the forward pass itself it keeps what that
// pass widened and the hidden logistics it formed; they are the very values
// the error terms and updates need, so no exponential is taken twice.
#include <cassert>

#include "net/fast-pass.h"
#include "net/pass.h"

namespace xt {

namespace {
// Out of line, so that the vector pass's call stays free of its frame.
[[gnu::noinline]] void TrainAnyShape(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  WithShape(net, [&](auto shape) { TrainAs(net, shape, index, target, rate, momentum); });
}
}  // namespace

void Train(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  assert(WithinLimits(net));
  assert(index >= 1 && index <= MaxOutputs);
  if (FastPassInUse() && HasShape(net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs))
    FastTrain(net, index, target, rate, momentum);
  else
    TrainAnyShape(net, index, target, rate, momentum);
}

}  // namespace xt
