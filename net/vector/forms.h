// The entry points of each form of the vector pass (net/vector/pass.h,
// built for AVX2 in avx2.cpp, for AVX-512 in avx512.cpp, and the AVX-512
// form's source for AVX2 in avx512-on-avx2.cpp), and what they share: the
// count of the ways back to the extended form. fast-pass.cpp chooses the
// form. Internal.
#pragma once

#include <cstdint>

#include "net/fast-pass.h"

namespace xt::fast_pass_detail {

#ifndef NDEBUG
extern thread_local std::uint64_t pathsTaken[FastPathCount];
#endif

// The processor must have the form's instructions.
namespace avx2 {
void Propagate(Net& net);
void Train(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);
void TrainSteps(Net& net, const Real48& momentum, const StepSource& source);
}  // namespace avx2
namespace avx512 {
void Propagate(Net& net);
void Train(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);
void TrainSteps(Net& net, const Real48& momentum, const StepSource& source);
}  // namespace avx512
namespace avx512_on_avx2 {
void Propagate(Net& net);
void Train(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);
void TrainSteps(Net& net, const Real48& momentum, const StepSource& source);
}  // namespace avx512_on_avx2

}  // namespace xt::fast_pass_detail
