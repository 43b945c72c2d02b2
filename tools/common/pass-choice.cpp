// XOR_TRAINER_PASS for the tools: the vector pass where the processor has
// AVX2, FMA and BMI2 (the default), in its AVX-512 form where it has that
// too, or the extended pass, forced for measuring and comparing.
#include "tools/common/pass-choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/fast-pass.h"
#include "numeric/simd/cpu.h"

namespace xt {

namespace {
bool forced = false;  // by XOR_TRAINER_PASS
}  // namespace

bool ApplyPassChoice(const char* tool) {
  const char* value = std::getenv(PassVariable);
  if (!value || !*value) return true;
  if (std::strcmp(value, "extended") == 0) {
    SetFastPass(false);
  } else if (std::strcmp(value, "vector") == 0) {
    if (!SetFastPass(true)) {
      if (VectorCodeBuilt)
        std::fprintf(stderr, "%s: %s=vector: this processor lacks AVX2, FMA or BMI2\n", tool, PassVariable);
      else
        std::fprintf(stderr, "%s: %s=vector: no vector pass is built for this architecture\n", tool, PassVariable);
      return false;
    }
  } else {
    std::fprintf(stderr, "%s: %s: unknown pass '%s' (extended or vector)\n", tool, PassVariable, value);
    return false;
  }
  forced = true;
  return true;
}

const char* PassInUse() { return FastPassInUse() ? "vector" : "extended"; }

const char* PassLine() {
  const bool avx512 = VectorFormInUse() == VectorForm::Avx512;
  if (forced) {
    if (!FastPassInUse()) return "training pass: extended (XOR_TRAINER_PASS)";
    return avx512 ? "training pass: vector, AVX-512 (XOR_TRAINER_PASS)" : "training pass: vector, AVX2 (XOR_TRAINER_PASS)";
  }
#ifdef XOR_SOFT_EXTENDED
  // A software build leaves the vector pass off unless asked for.
  if (!FastPassInUse()) return "training pass: extended (software extended type)";
#endif
  if (!FastPassInUse())
    return VectorCodeBuilt ? "training pass: extended (no AVX2, FMA and BMI2)"
                           : "training pass: extended (no vector pass built for this architecture)";
  return avx512 ? "training pass: vector (AVX-512)" : "training pass: vector (AVX2, FMA and BMI2)";
}

}  // namespace xt
