// The 2-3-3-1 forward pass and training step on processors with fused
// multiply-add, 256-bit vectors and bmi2, and the choice between it and the pass
// that runs everywhere. Both give the same bits. Internal to the unit.
#pragma once

#include "net/net.h"

namespace xt {

namespace fast_pass_detail {
extern bool inUse;
}
// Whether Propagate and Train take the vector pass for the 2-3-3-1 shape:
// where the processor has it, unless a test turned it off.
inline bool FastPassInUse() { return fast_pass_detail::inUse; }
// Turns the vector pass off or back on (where the processor has it), so
// that tests can compare the two; returns whether it is now in use.
bool SetFastPass(bool on);

void FastPropagate(Net& net);
// The stored reals by reference: passed by value, their six bytes would be
// taken apart and put together again at each call.
void FastTrain(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);

}  // namespace xt
