// vector_lanes.h's functions in the AVX-512 form, and its count of the
// lanes where eight lanes disagree with four.
#define XOR_VECTOR_AVX512
#include "tests/support/vector_lanes_form.h"

namespace xt::vector_lanes {

std::uint64_t detail::disagreements = 0;
std::uint64_t EightLaneDisagreements() { return detail::disagreements; }

namespace {
bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}
}  // namespace

const Form avx512Form = FormOf("AVX-512", HasAvx512);

}  // namespace xt::vector_lanes
