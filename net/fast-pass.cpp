// The choice of training pass for the 2-3-3-1 shape: the vector pass in the
// best form the processor has (AVX-512, else AVX2), or the extended pass
// that runs everywhere, and the calls that follow that choice.
#include "net/fast-pass.h"

#include <cassert>

#include "numeric/simd/arch.h"

#if XOR_TARGET(VECTOR_FORMS)
#include "net/vector/forms.h"
#include "net/extended/pass.h"
#include "numeric/simd/cpu.h"

namespace xt {

namespace {
const bool supported = ProcessorHas(VectorIsa::Avx2), avx512 = ProcessorHas(VectorIsa::Avx512);

struct Form {
  void (*propagate)(Net& net);
  void (*train)(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);
  void (*trainSteps)(Net& net, const Real48& momentum, const StepSource& source);
};
constexpr Form avx2Form{fast_pass_detail::avx2::Propagate, fast_pass_detail::avx2::Train,
                        fast_pass_detail::avx2::TrainSteps};
constexpr Form avx512Form{fast_pass_detail::avx512::Propagate, fast_pass_detail::avx512::Train,
                          fast_pass_detail::avx512::TrainSteps};
constexpr Form avx512OnAvx2Form{fast_pass_detail::avx512_on_avx2::Propagate, fast_pass_detail::avx512_on_avx2::Train,
                                fast_pass_detail::avx512_on_avx2::TrainSteps};
VectorForm form = avx512 ? VectorForm::Avx512 : VectorForm::Avx2;
const Form* current = avx512 ? &avx512Form : &avx2Form;
}  // namespace

#ifndef NDEBUG
thread_local std::uint64_t fast_pass_detail::pathsTaken[FastPathCount] = {};
#endif

// A software build runs every pass on the software type, as other machines
// do; its tests turn the vector pass on to compare the two.
#ifdef XOR_NATIVE_EXTENDED
bool fast_pass_detail::inUse = supported;
#else
bool fast_pass_detail::inUse = false;
#endif

bool SetFastPass(bool on) { return fast_pass_detail::inUse = on && supported; }

bool HasVectorForm(VectorForm f) { return f == VectorForm::Avx512 ? avx512 : supported; }
bool SetVectorForm(VectorForm f) {
  if (!HasVectorForm(f)) return false;
  form = f;
  current = f == VectorForm::Avx512 ? &avx512Form : f == VectorForm::Avx512OnAvx2 ? &avx512OnAvx2Form : &avx2Form;
  return true;
}
VectorForm VectorFormInUse() { return form; }

std::uint64_t FastPathTaken([[maybe_unused]] FastPath path) {
#ifndef NDEBUG
  return fast_pass_detail::pathsTaken[static_cast<int>(path)];
#else
  return 0;
#endif
}

void FastPropagate(Net& net) {
  assert(IsXorShape(net));
  current->propagate(net);
}

void FastTrain(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum) {
  assert(IsXorShape(net));
  assert(index >= 1 && index <= MaxOutputs);
  current->train(net, index, target, rate, momentum);
}

void FastTrainSteps(Net& net, const Real48& momentum, const StepSource& source) {
  assert(IsXorShape(net));
  if (fast_pass_detail::inUse)
    current->trainSteps(net, momentum, source);
  else
    TrainStepsAs(net, XorShape{}, momentum, source);
}

}  // namespace xt

#else  // Elsewhere only the extended pass exists.

#include "net/extended/pass.h"

namespace xt {

bool fast_pass_detail::inUse = false;
bool SetFastPass(bool) { return false; }
bool SetVectorForm(VectorForm) { return false; }
VectorForm VectorFormInUse() { return VectorForm::Avx2; }
bool HasVectorForm(VectorForm) { return false; }
std::uint64_t FastPathTaken(FastPath) { return 0; }
void FastPropagate(Net& net) { PropagateAs(net, XorShape{}); }
void FastTrain(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum) {
  TrainAs(net, XorShape{}, index, target, rate, momentum);
}
void FastTrainSteps(Net& net, const Real48& momentum, const StepSource& source) {
  TrainStepsAs(net, XorShape{}, momentum, source);
}

}  // namespace xt

#endif  // XOR_TARGET(VECTOR_FORMS)
