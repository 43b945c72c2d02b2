// The formulas that both passes evaluate the extended way: written once in
// the network unit's public net/formulas.h, which the lanes pass takes too;
// here what only the passes inside the unit add to them. Internal to the
// unit.
#pragma once

#include "net/extended/values.h"
#include "net/formulas.h"

namespace xt {

// A batch value entering a formula: as an extended value, like Kept.
XOR_INLINE Extended AsExtended(double v) { return ToExtended(v); }

}  // namespace xt
