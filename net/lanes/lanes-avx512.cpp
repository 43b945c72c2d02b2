// The lanes pass built for AVX-512 (F, DQ, VL) and FMA (the build gives
// this source the switches): an 8-lane run in one register.
#define XOR_LANES_FORM avx512
#include "net/lanes/lanes-pass.h"

namespace xt::lanes {
const FormTable avx512Form = MakeForm();
}
