// The plain lanes loop built for the lanes pass's avx2 form.
#define XOR_PLAIN_LANES_FORM avx2
#include "bench/plain-lanes.h"

double PlainLanesSeconds_avx2(int lanes, int passes, std::uint32_t first, double& sink) {
  return plain_lanes::Seconds(lanes, passes, first, sink);
}
