// The lanes pass built for AVX2 and FMA (the build gives this source the
// switches): an 8-lane run takes two 4-lane halves, one after the other.
#define XOR_LANES_FORM avx2
#include "net/lanes/lanes-pass.h"

namespace xt::lanes {
const FormTable avx2Form = MakeForm();
}
