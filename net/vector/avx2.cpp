// The vector pass built for AVX2, FMA and BMI2: the form every processor
// with the vector pass can take.
#include "numeric/simd/arch.h"

#if XOR_TARGET(VECTOR_FORMS)
#include "net/vector/pass.h"
#endif
