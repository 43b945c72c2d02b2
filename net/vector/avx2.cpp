// The vector pass built for AVX2, FMA and BMI2: the form every processor
// with the vector pass can take.
#if defined(__x86_64__)
#include "net/vector/pass.h"
#endif
