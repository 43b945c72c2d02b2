// The training step. When it runs the forward pass itself it keeps what that
// pass widened and the hidden logistics it formed; they are the very values
// the error terms and updates need, so no exponential is taken twice.
#include <cassert>

#include "net/any-shape.h"
#include "net/fast-pass.h"
#include "net/extended/pass.h"

namespace xt {

namespace {
// Out of line, so that the vector pass's call stays free of its frame.
[[gnu::noinline]] void TrainExtended(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  if (IsXorShape(net))
    TrainAs(net, XorShape{}, index, target, rate, momentum);
  else
    TrainAnyShape(net, index, target, rate, momentum);
}
}  // namespace

void Train(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  assert(WithinLimits(net));
  assert(index >= 1 && index <= MaxOutputs);
  if (FastPassInUse() && IsXorShape(net))
    FastTrain(net, index, target, rate, momentum);
  else
    TrainExtended(net, index, target, rate, momentum);
}

}  // namespace xt
