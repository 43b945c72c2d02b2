// The forward pass and the training step over the counts the record holds
// (RecordShape), for the shapes that have no fixed view. Their one
// instantiation lives in any-shape.cpp, built without the fixed shape's
// unrolling. Internal to the unit (and its tests, which hold the two views
// to the same bits).
#pragma once

#include <cstdint>

#include "net/net.h"

namespace xt {

void PropagateAnyShape(Net& net);
void TrainAnyShape(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum);

}  // namespace xt
