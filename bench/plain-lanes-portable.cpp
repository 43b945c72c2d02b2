// The plain lanes loop built for the lanes pass's portable form.
#define XOR_PLAIN_LANES_FORM portable
#include "bench/plain-lanes.h"

double PlainLanesSeconds_portable(int lanes, int passes, std::uint32_t first, double& sink) {
  return plain_lanes::Seconds(lanes, passes, first, sink);
}
