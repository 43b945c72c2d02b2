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
  void (*outputs[3])(LaneRuns& runs, std::uint8_t a, std::uint8_t b, double* out, std::int64_t* doubt);
};

// The exact forms of the quick values, for the lanes a quick one leaves
// undecided: each the extended formula of the single-run pass on stored
// operands, narrowed (their runtime errors cannot arise on the operands
// the quick pass hands them). Out of line, in the portable build.
double ExactSum(double a, double b);
double ExactTerm(double s, double w, double x);
double ExactStep(double momentum, double step, double d, double x);
double ExactLogistic(double sum);
double ExactHiddenTerm(double sum, double s);
double ExactOutputTerm(double sum, double target);

extern const FormTable portableForm;
// Built on x86-64 alone (net/lanes/CMakeLists.txt): named only where
// VectorCodeBuilt (numeric/simd/cpu.h) holds.
extern const FormTable avx2Form, avx512Form;

}  // namespace xt::lanes
