// The vector pass's AVX-512 form built for AVX2 (numeric/simd/vector.h):
// the same source, its masks as bits in ordinary registers and its eight
// lanes as two halves. The program never takes it; the tests run it on
// every processor with AVX2, so that the AVX-512 form's source is tested
// on machines without AVX-512.
#include "numeric/simd/arch.h"

#if XOR_TARGET(VECTOR_FORMS)
#define XOR_VECTOR_AVX512_ON_AVX2
#include "net/vector/pass.h"
#endif
