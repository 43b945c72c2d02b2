// The 2-3-3-1 forward pass and training step on processors with fused
// multiply-add, 256-bit vectors and bmi2, in two forms (AVX2, and AVX-512
// where the processor has it), and the choice between it and the pass that
// runs everywhere. All give the same bits. Internal to the unit and the
// trainer's loop.
#pragma once

#include <cstdint>

#include "net/net.h"
#include "net/run-of-steps.h"

namespace xt {

namespace fast_pass_detail {
extern bool inUse;
}
// Whether Propagate and Train take the vector pass for the 2-3-3-1 shape:
// where the processor has it (x86-64 with AVX2, FMA and BMI2), unless a
// test turned it off; in a software build only once a test turned it on.
inline bool FastPassInUse() { return fast_pass_detail::inUse; }
// Turns the vector pass off or back on (where the processor has it), so
// that tests can compare the two; returns whether it is now in use.
bool SetFastPass(bool on);

// The vector pass's forms: the same operations in the same order, so the
// same bits, built for AVX2, FMA and BMI2, or for AVX-512 (F, VL, DQ, BW)
// as well; and the AVX-512 form's source built for AVX2 (Avx512OnAvx2),
// which only tests take, so that it is tested where the processor lacks
// AVX-512. The vector pass takes the best form the processor has, unless
// a test chose another.
enum class VectorForm { Avx2, Avx512, Avx512OnAvx2 };
bool HasVectorForm(VectorForm form);
VectorForm VectorFormInUse();
// The form the vector pass takes from now on; false, changing nothing,
// where the processor lacks it.
bool SetVectorForm(VectorForm form);

// The vector pass's ways back to the extended form, in the order a
// training step meets them. Debug builds count each time one is taken, so
// that tests can see their records still reach every one.
enum class FastPath {
  HiddenSums,             // a layer's sums: the extended stage
  FormedLogistics,        // a layer's logistics formed exactly, not from the early 2^y
  ExtendedLogistics,      // ... and some in doubt there: the extended form
  HiddenOutputs,          // a layer's outputs narrowed the extended way
  OutputSum,              // the output neuron's sum
  OutputErrorTerm,        // the output neuron's error term
  EarlyFormedErrorTerms,  // a layer's early error terms in doubt: from its logistics formed
  EarlyErrorTerms,        // ... in doubt there too: the logistics formed, the extended stage
  FormedErrorTerms,       // a layer's error terms from formed logistics: the extended stage
  Updates,                // a neuron's updates, the rare lanes
};
inline constexpr int FastPathCount = 10;
// How often path was taken on this thread since it started: 0 in release
// builds, which count nothing.
std::uint64_t FastPathTaken(FastPath path);

void FastPropagate(Net& net);
// The stored reals by reference: passed by value, their six bytes would be
// taken apart and put together again at each call.
void FastTrain(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum);

// Train(net, 1, target, rate, momentum) for each step the source gives, for
// the 2-3-3-1 shape, with the same bits once it returns; a step that
// reports is as if GetOutput(net, 1) ran before it. On either pass the
// weights and steps each step forms are kept widened for the next one, and
// they and the step's sums, outputs and error terms are stored as the run
// ends, or before anything reads them, so a runtime error meets the record
// the single steps leave: the vector pass stores them before an extended
// stage, the extended pass (TrainStepsAs) as the runtime error's pending
// stores.
void FastTrainSteps(Net& net, const Real48& momentum, const StepSource& source);

}  // namespace xt
