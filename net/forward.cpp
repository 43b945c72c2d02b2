// The forward pass and output access.
#include <cassert>

#include "net/fast-pass.h"
#include "net/pass.h"

namespace xt {

namespace {
// Out of line, so that the vector pass's call stays free of its frame.
[[gnu::noinline]] void PropagateAnyShape(Net& net) {
  WithShape(net, [&](auto shape) { PropagateAs(net, shape); });
}
}  // namespace

void Propagate(Net& net) {
  assert(WithinLimits(net));
  if (FastPassInUse() && HasShape(net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs))
    FastPropagate(net);
  else
    PropagateAnyShape(net);
}

Real48 GetOutput(Net& net, std::uint16_t index) {
  assert(index >= 1 && index <= MaxOutputs);
  if (!net.valid) Propagate(net);
  return net.outputs[index].output;
}

}  // namespace xt
