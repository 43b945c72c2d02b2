// What the processor has of the vector instructions the passes are built
// for: the program's one question to the processor, asked once. The choice
// of pass (net/fast-pass.cpp) and of the lanes pass's form
// (net/lanes/lanes.cpp) follow it, and the tests ask it too, so that they
// skip exactly where the program would not take a form.
#pragma once

#include "numeric/simd/arch.h"

namespace xt {

// The instruction sets the vector code is built for: Avx2 is AVX2, FMA and
// BMI2 (BMI2 for the exponentials' table look-ups); Avx512 is those and
// AVX-512 F, VL, DQ and BW.
enum class VectorIsa { Avx2, Avx512 };

// Whether this build holds vector code at all: x86-64 alone. Elsewhere only
// the extended pass exists.
inline constexpr bool VectorCodeBuilt = XOR_TARGET(VECTOR_FORMS);

// Whether this processor has isa; false on other architectures, where no
// vector code is built.
bool ProcessorHas(VectorIsa isa);

}  // namespace xt
