// The vector pass built for AVX-512 (F, VL, DQ, BW) beside AVX2, FMA and
// BMI2: the same operations, the flags in mask registers.
#include "numeric/simd/arch.h"

#if XOR_TARGET(VECTOR_FORMS)
#define XOR_VECTOR_AVX512
#include "net/vector/pass.h"
#endif
