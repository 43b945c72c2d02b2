// The forward pass and output access.
#include <cassert>

#include "net/any-shape.h"
#include "net/fast-pass.h"
#include "net/extended/pass.h"

namespace xt {

namespace {
// Out of line, so that the vector pass's call stays free of its frame.
[[gnu::noinline]] void PropagateExtended(Net& net) {
  if (IsXorShape(net))
    PropagateAs(net, XorShape{});
  else
    PropagateAnyShape(net);
}
}  // namespace

void Propagate(Net& net) {
  assert(WithinLimits(net));
  if (FastPassInUse() && IsXorShape(net))
    FastPropagate(net);
  else
    PropagateExtended(net);
}

Real48 GetOutput(Net& net, std::uint16_t index) {
  assert(index >= 1 && index <= MaxOutputs);
  if (!net.valid) Propagate(net);
  return net.outputs[index].output;
}

}  // namespace xt
