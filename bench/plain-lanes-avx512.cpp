// The plain lanes loop built for the lanes pass's avx512 form.
#define XOR_PLAIN_LANES_FORM avx512
#include "bench/plain-lanes.h"

double PlainLanesSeconds_avx512(int lanes, int passes, std::uint32_t first, double& sink) {
  return plain_lanes::Seconds(lanes, passes, first, sink);
}
