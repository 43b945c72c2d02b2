// vector_lanes.h's functions in the AVX2 form.
#include "tests/support/vector_lanes_form.h"

#include "numeric/simd/cpu.h"

namespace xt::vector_lanes {

namespace {
bool HasAvx2() { return ProcessorHas(VectorIsa::Avx2); }
}  // namespace

const Form avx2Form = FormOf("AVX2", "Avx2", HasAvx2);

}  // namespace xt::vector_lanes
