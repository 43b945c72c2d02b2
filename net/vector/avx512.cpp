// The vector pass built for AVX-512 (F, VL, DQ, BW) beside AVX2, FMA and
// BMI2: the same operations, the flags in mask registers.
#if defined(__x86_64__)
#define XOR_VECTOR_AVX512
#include "net/vector/pass.h"
#endif
