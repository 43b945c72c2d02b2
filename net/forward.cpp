// The forward pass and output access.
#include "net/fast-pass.h"
#include "net/pass.h"

void Propagate(Net& net) {
  if (FastPassInUse() && HasShape(net, XorShape::inputs, XorShape::neurons, XorShape::layers, XorShape::outputs))
    FastPropagate(net);
  else
    WithShape(net, [&](auto shape) { PropagateAs(net, shape); });
}

Real48 GetOutput(Net& net, std::uint16_t index) {
  if (!net.valid) Propagate(net);
  return net.outputs[index].output;
}
