// The lanes pass's forms: the same source (lanes-pass.h) built for the
// portable target and, on x86-64, for wider vectors; each a table of its
// passes per lane count. Internal to net/lanes.
#pragma once

#include <cstdint>

#include "net/lanes/lanes.h"

namespace xt::lanes {

struct FormTable {
  // Index 0, 1, 2: 2, 4, 8 lanes.
  void (*pass[3])(LaneRuns& runs, double rate, double momentum, std::int64_t* doubt);
  void (*outputs[3])(const LaneRuns& runs, std::uint8_t a, std::uint8_t b, double* out, std::int64_t* doubt);
};

extern const FormTable portableForm;
#if defined(__x86_64__)
extern const FormTable avx2Form, avx512Form;
#endif

}  // namespace xt::lanes
