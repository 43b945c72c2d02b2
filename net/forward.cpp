// The forward pass and output access.
#include "net/pass.h"

void Propagate(Net& net) {
  Logistics g;
  WithShape(net, [&](auto shape) { Forward(net, shape, g); });
}

Real48 GetOutput(Net& net, std::uint16_t index) {
  if (!net.valid) Propagate(net);
  return net.outputs[index].output;
}
