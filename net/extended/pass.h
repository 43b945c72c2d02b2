// The extended pass: the forward pass, the training step and the run of
// steps as one template over the shape of the network in use, for every
// shape and every processor. Every store rounds; every formula is extended,
// grouped as written. A call widens each stored value it reads once and
// keeps the extended copy for later reads in the same call. Values that do
// not depend on one another (the neurons of a layer, the updates) are
// formed side by side and widened, narrowed and packed as batches. The
// weighted and running sums are formed first as doubles near their
// extended values (double-forms.h), a batch formed again the extended way
// where one of them is in doubt; so are the hidden outputs and the error
// terms, from the quick logistic (numeric/quick-logistic.h). Its stages,
// each in a header of its own that includes the one before: values.h,
// formulas.h, batches.h, forward.h, updates.h, backward.h. Internal to the
// unit.
#pragma once

#include "net/extended/backward.h"

#include <type_traits>

namespace xt {

// Propagate and Train for one view of the counts.
template <class Shape>
void PropagateAs(Net& net, Shape shape) {
  PassValues<Shape> v;
  Forward(net, shape, v);
}

template <class Shape>
void TrainAs(Net& net, Shape shape, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  PassValues<Shape> v;
  if (net.valid)
    Recall<Shape, LogisticsKept::WhereNeeded>(net, shape, v);
  else
    Forward(net, shape, v);
  Backward(net, shape, v, index, target, rate, momentum);
}

// What a run of steps owes its record once its first step is done
// (pending): the later steps store nothing but keep every value they form
// in v, each where a single step would store it (the weights, biases and
// steps in the run's buffers, once the step can no longer fail). So v and
// the buffers hold what the record would: written back as the run ends,
// and by RunError (PendingStores) should a later step end the program, so
// that the record is then the single steps'.
template <class Shape>
struct RunStores {
  Net& net;
  Shape shape;
  PassValues<Shape>& v;
  // The steps and weights of the last step done: buffers [old].
  const double (&steps)[2][MaxUpdates<Shape> + Spare];
  const double (&weights)[2][MaxUpdates<Shape> + Spare];
  const std::uint32_t& old;
  bool pending = false;

  void WriteBack() {
    if (pending) StoreKept(net, shape, v, steps[old], weights[old]);
    pending = false;
  }
  static void Write(void* context) { static_cast<RunStores*>(context)->WriteBack(); }
};

// Train(net, 1, target, rate, momentum) for each step the source gives,
// with the record and any runtime error those of the single steps. After
// the first step the weights, biases and steps are those the step before
// narrowed, kept as doubles, and the record gets them, and the sums,
// outputs and error terms, only where it is read (RunStores): the source
// changes no weight, bias or step and reads none, and runs no forward pass
// after the first step (AssertStepKeepsContract): each later step forms
// its forward pass from the kept values (the inputs read afresh). A step
// that reports gives the source the output its forward pass formed.
template <class Shape>
void TrainStepsAs(Net& net, Shape shape, const Real48& momentum, const StepSource& source) {
  PassValues<Shape> v;
  // Two of each, the old and the new, changing places every step.
  double steps[2][MaxUpdates<Shape> + Spare], weights[2][MaxUpdates<Shape> + Spare];
  std::uint32_t old = 0;
  const double mu = StoredDouble(momentum);
  TrainingStep step;
  RunStores<Shape> stores{net, shape, v, steps, weights, old};
  // Keep as a type (a lambda's own template parameters are beyond
  // cppcheck 2.10's parser).
  auto backward = [&](auto keep) XOR_LAMBDA_INLINE {
    constexpr StepsKept Keep = decltype(keep)::value;
    constexpr bool toKept = Keep == StepsKept::RunNext;
    OutputDelta<Shape, toKept>(net, shape, v, 1, step.target);
    for (std::uint32_t l = shape.layers; l >= 1; --l) BackwardHidden<Shape, toKept>(net, shape, v, l);
    UpdateAll<Shape, Keep>(net, shape, v, step.rateValue, mu,
                           {steps[old], weights[old], steps[1 - old], weights[1 - old]});
    net.valid = false;
    // The new steps and weights are the next step's old ones, and what the
    // run writes back.
    old = 1 - old;
    v.run = weights[old];
    stores.pending = true;
  };
  auto report = [&] {
    if (step.reports) [[unlikely]]
      source.report(source.context, v.output[1].value);
  };
  if (!source.next(source.context, step)) return;
  const PendingStoresScope scope({&RunStores<Shape>::Write, &stores});
  for (auto& buffer : steps)
    for (double& s : buffer) s = 0;
  for (auto& buffer : weights)
    for (double& w : buffer) w = 0;
  AssertStepKeepsContract(net, step, false);
  if (net.valid)
    Recall<Shape, LogisticsKept::WhereNeeded>(net, shape, v);
  else
    Forward(net, shape, v);
  KeepSums(net, shape, v);
  report();
  backward(std::integral_constant<StepsKept, StepsKept::RunStart>{});
  while (source.next(source.context, step)) {
    AssertStepKeepsContract(net, step, true);
    v.quickSlopes = 0;
    v.kept = {};
    Forward<Shape, true>(net, shape, v);
    report();
    backward(std::integral_constant<StepsKept, StepsKept::RunNext>{});
  }
  stores.WriteBack();
}

}  // namespace xt
