// The lanes pass for the target the build compiles for: every machine.
#define XOR_LANES_FORM portable
#include "net/lanes/lanes-pass.h"

namespace xt::lanes {
const FormTable portableForm = MakeForm();
}
