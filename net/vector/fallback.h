// The vector pass's seam with the extended pass: the only header of the
// vector pass that includes the extended pass's stages (net/extended/),
// which it takes, out of line, for the lanes the vector forms flag. Each
// function here stores what the vector pass kept unstored (WriteBack)
// before it reads the record or may end the program, so that a stage
// that follows, or a runtime error, meets the record the single extended
// steps leave. Every stage taken is counted (FastPath) in debug builds.
// Internal to the unit.
#pragma once

#include "net/extended/pass.h"
#include "net/vector/record.h"

namespace xt {

namespace {

// The extended stages themselves, out of line and built for no vector
// form, as the extended pass runs them; the record already stored.
namespace extended_stage {
[[gnu::noinline, gnu::cold]] void Hidden(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenSums);
  ForwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void OutputSum(Net& net, Values& v) {
  Took(FastPath::OutputSum);
  ForwardOutputs(net, Shape{}, v);
}
[[gnu::noinline, gnu::cold]] void OutputLogistics(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenOutputs);
  assert((v.kept.logistics >> l) & 1u);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n)
    v.out[n][l] = Kept{NarrowInto(net.hidden[n][l].output, v.g[n][l])};
}
// A layer's logistics the extended way, where the vector form flagged a
// lane. No sum overflowed, so the first logistic to fail is the first error.
[[gnu::noinline, gnu::cold]] void HiddenLogistics(Values& v, std::uint32_t l, const D4& sum) {
  const double sums[3] = {sum[0], sum[1], sum[2]};
  Extended e[3];
  ExpsOfNegatedPlusOne(sums, e);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) v.g[n][l] = KeepExtended(LogisticOf(e[n - 1]));
  MarkLogistics(v.kept, l);
}
// The vector pass keeps the weights it widened in its rows only; the
// extended stage reads those of the layer above from v.
[[gnu::noinline, gnu::cold]] void HiddenErrorTerms(Net& net, Values& v, std::uint32_t l) {
  for (std::uint32_t k = 1; k <= Shape::neurons; ++k) {
    v.outputWeight[1][k] = Kept{StoredDouble(net.outputs[1].weight[k])};
    for (std::uint32_t m = 1; m <= Shape::neurons; ++m)
      v.hiddenWeight[m][2][k] = Kept{StoredDouble(net.hidden[m][2].weight[k])};
  }
  MarkWeights(v.kept, 0);
  MarkWeights(v.kept, 2);
  BackwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void HiddenErrorTermsForming(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::EarlyErrorTerms);
  HiddenLogistics(v, l, D4{StoredDouble(net.hidden[1][l].sum), StoredDouble(net.hidden[2][l].sum),
                           StoredDouble(net.hidden[3][l].sum), 0});
  HiddenErrorTerms(net, v, l);
}
}  // namespace extended_stage

// What the vector stages call: each stores the record, then takes the
// extended stage.

// Hidden layer l (its sums met a rare lane) and the output neuron's sum.
FAST void SlowHidden(Net& net, Widened& w, Values& v, std::uint32_t l) {
  WriteBack(net, w);
  extended_stage::Hidden(net, v, l);
}
FAST void SlowOutputs(Net& net, Widened& w, Values& v) {
  WriteBack(net, w);
  extended_stage::OutputSum(net, v);
}
// A layer's outputs narrowed from its logistics, where the vector
// narrowing flagged one.
FAST void SlowOutputLogistics(Net& net, Widened& w, Values& v, std::uint32_t l) {
  WriteBack(net, w);
  extended_stage::OutputLogistics(net, v, l);
}
// A layer's logistics, where the vector form flagged one.
FAST void SlowLogistics(Net& net, Widened& w, Values& v, std::uint32_t l, const D4& sum) {
  Took(FastPath::ExtendedLogistics);
  WriteBack(net, w);
  extended_stage::HiddenLogistics(v, l, sum);
}
// The trained output neuron's error term, from its sum and output as
// stored, where the early one was in doubt; returns it as stored.
FAST double SlowOutputErrorTerm(Net& net, Widened& w, Values& v, double sum, double output, const Real48& target) {
  Took(FastPath::OutputErrorTerm);
  WriteBack(net, w);
  v.outputDelta[1] = Kept{NarrowInto(net.outputs[1].delta, OutputErrorTerm(sum, AsExtended(output), Widen(target)))};
  return v.outputDelta[1].value;
}
// OutputDelta for an output neuron other than the one the vector pass
// trains; returns the first one's error term as stored.
FAST double SlowOutputDelta(Net& net, Widened& w, Values& v, std::uint16_t index, const Real48& target) {
  WriteBack(net, w);
  OutputDelta(net, Shape{}, v, index, target);
  return v.outputDelta[1].value;
}
// The error terms of layer l from its formed logistics, where a term was
// in doubt; or where its logistics were not formed (the early error terms
// took their place), forming them.
FAST void SlowBackward(Net& net, Widened& w, Values& v, std::uint32_t l) {
  Took(FastPath::FormedErrorTerms);
  WriteBack(net, w);
  extended_stage::HiddenErrorTerms(net, v, l);
}
FAST void SlowBackwardForming(Net& net, Widened& w, Values& v, std::uint32_t l) {
  WriteBack(net, w);
  extended_stage::HiddenErrorTermsForming(net, v, l);
}
// A valid record's forward pass recalled, for a single step.
FAST void RecallStored(Net& net, Widened& w, Values& v) {
  WriteBack(net, w);
  Recall(net, Shape{}, v);
}

// The step and the weight a lane of the updates holds, in the record.
struct StoredFields {
  const Real48& step;
  const Real48& weight;
};
template <std::uint32_t Weights>
inline StoredFields FieldsOf(const Neuron& n, std::uint32_t field) {
  return field < Weights ? StoredFields{n.step[field + 1], n.weight[field + 1]} : StoredFields{n.biasStep, n.bias};
}

// The rare lanes (of the first Lanes) narrowed again from their extended
// values, the old steps and weights read from the record (fields(lane));
// a lane whose step was rare also gets its weight anew. The updates' only
// runtime error, 205, is the same wherever it is met.
template <std::uint32_t Lanes, class Fields>
[[gnu::noinline, gnu::cold, gnu::target(XOR_VECTOR_TARGET)]] void NarrowRareLanes(Fields fields, const D4& inputs,
                                                                          const D4& d, const Real48& rate,
                                                                          const Real48& momentum, NewValues& u) {
  Took(FastPath::Updates);
  for (std::uint32_t lane = 0; lane < Lanes; ++lane) {
    const StoredFields old = fields(lane);
    const Extended x = AsExtended(inputs[lane]);
    if (Lane(u.stepRare, static_cast<int>(lane)))
      u.step[lane] = NarrowValue(NewStep(Widen(momentum), Widen(old.step), AsExtended(d[lane]), x));
    if (Lane(u.stepRare | u.weightRare, static_cast<int>(lane)))
      u.weight[lane] = NarrowValue(NewWeight(Widen(old.weight), Widen(rate), AsExtended(u.step[lane])));
  }
}

template <std::uint32_t Lanes, class Fields>
FAST void AgainWhereRare(Fields fields, const D4& inputs, const D4& d, const Real48& rate, const Real48& momentum,
                         NewValues& u) {
  if (Any(u.stepRare | u.weightRare)) NarrowRareLanes<Lanes>(fields, inputs, d, rate, momentum, u);
}

// The rare lanes of every update done again.
FAST void AgainWhereRare(Net& net, Widened& w, const UpdateInputs& in, const Real48& rate, const Real48& momentum,
                         NewValues (&u)[UpdateCount]) {
  constexpr std::uint32_t I = Shape::inputs, N = Shape::neurons;
  WriteBack(net, w);  // the old steps and weights, read from the record
  for (std::uint32_t k = 0; k < N; ++k)
    AgainWhereRare<N>([&](std::uint32_t lane) { return FieldsOf<I>(net.hidden[lane + 1][1], k); }, in.x[k], in.d[k],
                      rate, momentum, u[k]);
  for (std::uint32_t i = 1; i <= N; ++i)
    AgainWhereRare<N + 1>([&](std::uint32_t lane) { return FieldsOf<N>(net.hidden[i][2], lane); }, in.x[N + i - 1],
                          in.d[N + i - 1], rate, momentum, u[N + i - 1]);
  AgainWhereRare<N + 1>([&](std::uint32_t lane) { return FieldsOf<N>(net.outputs[1], lane); }, in.x[2 * N], in.d[2 * N],
                        rate, momentum, u[2 * N]);
}

}  // namespace

}  // namespace xt
