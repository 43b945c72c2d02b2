// vector_lanes.h's functions in the AVX-512 form's source built for AVX2,
// which every processor with AVX2 runs.
#define XOR_VECTOR_AVX512_ON_AVX2
#include "tests/support/vector_lanes_form.h"

#include "numeric/simd/cpu.h"

namespace xt::vector_lanes {

namespace {
bool HasAvx2() { return ProcessorHas(VectorIsa::Avx2); }
}  // namespace

const Form avx512OnAvx2Form = FormOf("AVX-512 on AVX2", "Avx512OnAvx2", HasAvx2);

std::vector<const Form*> FormsHere() {
  std::vector<const Form*> forms{&avx2Form};
  if (ProcessorHas(VectorIsa::Avx512)) forms.push_back(&avx512Form);
  forms.push_back(&avx512OnAvx2Form);
  return forms;
}

}  // namespace xt::vector_lanes
