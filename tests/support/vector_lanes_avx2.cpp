// vector_lanes.h's functions in the AVX2 form.
#include "tests/support/vector_lanes_form.h"

namespace xt::vector_lanes {

namespace {
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}
}  // namespace

const Form avx2Form = FormOf("AVX2", HasAvx2);

}  // namespace xt::vector_lanes
