// The 2-3-3-1 pass in double arithmetic, a layer's neurons (or one neuron's
// updates) to a 256-bit vector, built once for each vector form
// (numeric/simd/vector.h) by the file that includes it: avx2.cpp and avx512.cpp;
// net/fast-pass.cpp chooses between them. Each formula is
// formed with fused multiply-adds, rounded once where its extended form
// rounds the product and the sum, so the double it gives lies within a known
// fraction of a unit (53-bit) of the extended value; both forms run the same
// operations in the same order, so they give the same doubles. Narrowing
// that double gives the same stored real unless it lies that close to a
// rounding boundary (a 40-bit midpoint, 2^-128, the end of the range) or
// the formula cancelled most of a term;
// such lanes are flagged, and the stage that met one (for the updates, the
// lane itself) is done again the extended way (net/extended/), which also meets
// any runtime error in its order. The logistics and error terms come from
// a quick 2^y where it decides them (numeric/vector-logistic.h). The
// formulas and their bounds are in formulas.h, the budget that ties
// them to the slacks in docs/error-budget.md.
// Only the functions marked FAST and FAST_STAGE use the vector instructions,
// and they run only where the processor has them.
#pragma once

#include "net/vector/updates.h"

namespace xt {

namespace {
FAST_STAGE void FastPropagateStages(Net& net) {
  Values v;
  Widened w = WidenedOf(net);
  Outputs out;
  FastForward(net, v, w, out);
  WriteBack(net, w);
}

// A reporting step's output to its source, from the vector code: the
// source is not built for the vector unit (see FastTrainStepsStages).
[[gnu::noinline, gnu::cold, gnu::target(XOR_VECTOR_TARGET)]] void ReportOutput(const StepSource& source, double output) {
  ClearUpper();
  source.report(source.context, output);
}

// One training step from the weights and steps as w and terms hold them;
// where keep is true, they get them as the step leaves them, and the record
// only where an extended stage reads it. A step that reports gives its
// output to source.
FAST void TrainStep(Net& net, std::uint16_t index, const TrainingStep& step, const Real48& momentum, D4 mu,
                    Widened& w, MomentumTerms& terms, bool keep, const StepSource* source = nullptr) {
  Values v;
  Outputs out;
  double outputSum, output;
  if (net.valid) {
    RecallStored(net, w, v);
    for (std::uint32_t l = 1; l <= Shape::layers; ++l) {
      out.layer[l - 1] = OutputsOf(v, l);
      out.logistics[l - 1] = ExtendedOf(v, l);
    }
    outputSum = StoredDouble(net.outputs[1].sum);
    output = StoredDouble(net.outputs[1].output);
  } else {
    outputSum = output = FastForward(net, v, w, out);
  }
  if (step.reports) [[unlikely]]
    ReportOutput(*source, output);
  D4 dOut;
  if (index == 1)
    dOut = FastOutputDelta(net, v, w, outputSum, output, step.target, step.targetValue);
  else
    dOut = Splat(SlowOutputDelta(net, w, v, index, step.target));
  const D4 d2 = FastBackward(net, v, 2, w, out.logistics[1], dOut);
  const D4 d1 = FastBackward(net, v, 1, w, out.logistics[0], d2);
  FastUpdates(net, v, step.rate, step.rateValue, momentum, w, terms, out, mu, keep, d1, d2, dOut);
  net.valid = false;
}

FAST_STAGE void FastTrainStages(Net& net, std::uint16_t index, const Real48& target, const Real48& rate,
                                const Real48& momentum) {
  const D4 mu = Splat(StoredDouble(momentum));
  Widened w = WidenedOf(net);
  MomentumTerms terms = MomentumTermsOf(net, mu);
  TrainStep(net, index, TrainingStep{target, rate, StoredDouble(target), StoredDouble(rate)}, momentum, mu, w, terms,
            false);
  WriteBack(net, w);
}

// The steps of a run, the weights and steps widened once: each step's new
// ones are kept for the next, and stored once the run ends, since only the
// source, which sets the inputs, runs between them.
FAST_STAGE void FastTrainStepsStages(Net& net, const Real48& momentum, const StepSource& source) {
  const D4 mu = Splat(StoredDouble(momentum));
  Widened w = WidenedOf(net);
  MomentumTerms terms = MomentumTermsOf(net, mu);
  TrainingStep step;
  for (bool later = false;; later = true) {
    // The source's code is not built for the vector unit: it gets the
    // upper halves cleared, or its instructions would wait on them.
    ClearUpper();
    const bool more = source.next(source.context, step);
    if (!more) break;
    assert(IsXorShape(net));
    AssertStepKeepsContract(net, step, later);
    TrainStep(net, 1, step, momentum, mu, w, terms, true, &source);
  }
  WriteBack(net, w);
}
}  // namespace

namespace fast_pass_detail::XOR_VECTOR_FORM {
void Propagate(Net& net) { FastPropagateStages(net); }
void Train(Net& net, std::uint16_t index, const Real48& target, const Real48& rate, const Real48& momentum) {
  FastTrainStages(net, index, target, rate, momentum);
}
void TrainSteps(Net& net, const Real48& momentum, const StepSource& source) {
  FastTrainStepsStages(net, momentum, source);
}
}  // namespace fast_pass_detail::XOR_VECTOR_FORM

}  // namespace xt
