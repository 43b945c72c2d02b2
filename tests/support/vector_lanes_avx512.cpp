// vector_lanes.h's functions in the AVX-512 form, and its count of the
// lanes where eight lanes disagree with four.
#define XOR_VECTOR_AVX512
#include "tests/support/vector_lanes_form.h"

#include "numeric/simd/cpu.h"

namespace xt::vector_lanes {

std::uint64_t detail::disagreements = 0;
std::uint64_t EightLaneDisagreements() { return detail::disagreements; }

namespace {
bool HasAvx512() { return ProcessorHas(VectorIsa::Avx512); }
}  // namespace

const Form avx512Form = FormOf("AVX-512", "Avx512", HasAvx512);

}  // namespace xt::vector_lanes
