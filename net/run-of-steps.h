// A run of training steps: where its steps come from (StepSource) and what
// each step is (TrainingStep), as both passes take them. Apart from the
// choice of pass, so that either pass can include it alone.
#pragma once

#include <cassert>

#include "net/net.h"

namespace xt {

// A training step's target and rate, each also as its stored value in a
// double (exactly StoredDouble of it), which the source has at hand; and
// whether the step reports its forward pass's output (StepSource::report).
struct TrainingStep {
  Real48 target, rate;
  double targetValue, rateValue;
  bool reports = false;
};
// Where a run's training steps come from: before each step, next(context)
// sets the net's inputs and gives the step, or returns false to end the run.
// It changes no weight, bias or step, and reads none, nor any sum, output
// or error term: after the first step the record holds them only once the
// run ends (so only before the first may it run the forward pass). A step
// that reports calls report(context, output) once its forward pass has
// formed the output neuron's output (output 1, as stored, exactly a
// double), before the training; a fatal error in that forward pass comes
// first. report reads and changes nothing of the record either.
struct StepSource {
  bool (*next)(void* context, TrainingStep& step);
  void* context;
  void (*report)(void* context, double output) = nullptr;
};
// What each pass asserts of the step next gave (debug builds): its values
// are its reals' stored values, and after the run's first step the source
// ran no forward pass (the record would hold one of older weights, and a
// pass that took it would give other bits than the single steps).
inline void AssertStepKeepsContract([[maybe_unused]] const Net& net, [[maybe_unused]] const TrainingStep& step,
                                    [[maybe_unused]] bool later) {
  assert(step.targetValue == StoredDouble(step.target) && step.rateValue == StoredDouble(step.rate));
  assert(!(later && net.valid) && "a step source ran the forward pass after the run's first step");
}

}  // namespace xt
