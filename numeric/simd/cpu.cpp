// The processor's vector instructions, read once at start-up.
#include "numeric/simd/cpu.h"

namespace xt {

namespace {
struct Support {
  // Both stay false where VECTOR_FORMS is 0, since Detect then tests nothing.
  bool avx2 = false, avx512 = false;
};
Support Detect() {
  Support s;
#if XOR_TARGET(VECTOR_FORMS)
  __builtin_cpu_init();
  s.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
  // Starting from s.avx2 makes avx512 imply it: without FMA or BMI2, both are false.
  s.avx512 = s.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
#endif
  return s;
}
}  // namespace

bool ProcessorHas(VectorIsa isa) {
  // Detect runs on the first call; concurrent first calls wait for it.
  static const Support support = Detect();
  return isa == VectorIsa::Avx512 ? support.avx512 : support.avx2;
}

}  // namespace xt
