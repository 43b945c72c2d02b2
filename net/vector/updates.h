// The vector pass's updates: every neuron's new steps and weights, a
// neuron (or a column of layer 1) to a vector, the rare lanes again the
// extended way, and what a run keeps of them for its next step. Internal
// to the unit.
#pragma once

#include "net/vector/backward.h"

namespace xt {

namespace {

// x holds the inputs of the weights, d their error terms, row the weights
// as widened: for a neuron, its inputs and 1 for its bias, its error term
// in every lane; for a column of layer 1, its input (or 1) in every lane,
// the layer's error terms one to a lane.
FAST NewValues NewSteps(D4 row, MomentumTerm mt, D4 x, D4 d, D4 rate) {
  Mask stepRare{}, weightRare{};
  const D4 step = Step(mt, d, x, stepRare);
  const D4 weight = Term(row, rate, step, weightRare);
  return {step, weight, stepRare, weightRare};
}

// The error terms a step formed, as v holds them, handed on in registers:
// each hidden layer's one to a lane, the output neuron's in every lane.
struct ErrorTerms {
  D4 hidden[Shape::layers], output;
};
FAST ErrorTerms ErrorTermsOf(const Values& v) { return {{DeltasOf(v, 1), DeltasOf(v, 2)}, Splat(v.outputDelta[1].value)}; }

FAST UpdateInputs UpdateInputsOf(const Values& v, const Outputs& out, D4 d1, D4 d2, D4 dOut) {
  static_assert(Shape::inputs == 2 && Shape::neurons == 3);
  const D4 below = WithLast(out.layer[0], P().one), top = WithLast(out.layer[1], P().one);
  return {{Splat(v.inputs[1].value), Splat(v.inputs[2].value), P().one, below, below, below, top},
          {d1, d1, d1, Splat(d2[0]), Splat(d2[1]), Splat(d2[2]), dOut}};
}
FAST UpdateInputs UpdateInputsOf(const Values& v, const Outputs& out) {
  const ErrorTerms d = ErrorTermsOf(v);
  return UpdateInputsOf(v, out, d.hidden[0], d.hidden[1], d.output);
}

// Every update into the record, layer 1's columns turned into rows.
FAST void StoreUpdates(Net& net, const NewValues (&u)[UpdateCount]) {
  constexpr std::uint32_t I = Shape::inputs, N = Shape::neurons;
  const Columns steps = RowsOf({u[0].step, u[1].step, u[2].step}), weights = RowsOf({u[0].weight, u[1].weight, u[2].weight});
  for (std::uint32_t i = 1; i <= N; ++i) {
    StoreSteps<I>(net.hidden[i][1], steps.at[i - 1], weights.at[i - 1]);
    StoreSteps<N>(net.hidden[i][2], u[N + i - 1].step, u[N + i - 1].weight);
  }
  StoreSteps<N>(net.outputs[1], u[2 * N].step, u[2 * N].weight);
}

#if XOR_VECTOR_LANE_BITS
// The updates of two neurons at once: each pair's eight lanes take the
// same operations as the four lanes of each neuron do on its own. Rows
// holds the seven neurons in the order of UpdateAll and a pad of zeros, so
// pair p is its p-th eight lanes.
static_assert(offsetof(Rows, output) == 6 * sizeof(D4) && offsetof(Rows, pad) == 7 * sizeof(D4) &&
              sizeof(Rows) == UpdatePairs * sizeof(D8));
FAST D8 PairOf(const Rows& r, std::uint32_t p) {
  D8 v;
  std::memcpy(&v, reinterpret_cast<const char*>(&r) + p * sizeof(D8), sizeof(D8));
  return v;
}
FAST void SetPair(Rows& r, std::uint32_t p, D8 v) {
  std::memcpy(reinterpret_cast<char*>(&r) + p * sizeof(D8), &v, sizeof(D8));
}
struct NewPairs {
  D8 step[UpdatePairs], weight[UpdatePairs];
};

// Pair P's updates.
template <std::uint32_t P>
FAST void UpdatePair(const UpdateInputs& in, const Widened& w, const MomentumTerms& terms, D8 r, NewPairs& n,
                     Mask& stepRare, Mask& weightRare) {
  static_assert(P < UpdatePairs && UpdatePairs == 4);
  constexpr std::uint32_t a = 2 * P, b = 2 * P + 1;
  constexpr bool one = b == UpdateCount;  // the output neuron, alone
  constexpr std::uint32_t partner = one ? a : b;  // read, not used, where alone
  const D8 x = Join(in.x[a], one ? D4{} : in.x[partner]), d = Join(in.d[a], one ? D4{} : in.d[partner]);
  n.step[P] = Step(terms.pair[P], d, x, stepRare);
  n.weight[P] = Term(PairOf(w.rows, P), r, n.step[P], weightRare);
}
FAST void UpdatePairs4(const UpdateInputs& in, const Widened& w, const MomentumTerms& terms, double rateValue,
                       NewPairs& n, Mask (&stepRare)[UpdatePairs], Mask (&weightRare)[UpdatePairs]) {
  const D8 r = Join(Splat(rateValue), Splat(rateValue));
  UpdatePair<0>(in, w, terms, r, n, stepRare[0], weightRare[0]);
  UpdatePair<1>(in, w, terms, r, n, stepRare[1], weightRare[1]);
  UpdatePair<2>(in, w, terms, r, n, stepRare[2], weightRare[2]);
  UpdatePair<3>(in, w, terms, r, n, stepRare[3], weightRare[3]);
}

// The new steps and weights into w (unstored), and terms for the next step.
FAST void KeepPairs(Widened& w, MomentumTerms& terms, const D4& mu, const NewPairs& n) {
  const D8 mu8 = Join(mu, mu);
  for (std::uint32_t p = 0; p < UpdatePairs; ++p) {
    SetPair(w.rows, p, n.weight[p]);
    SetPair(w.steps, p, n.step[p]);
    terms.pair[p] = fast_formulas::MomentumTermOf(mu8, n.step[p]);
  }
  w.unstored = true;
}

// FastUpdates where a lane was rare or the updates go to the record: the
// pairs formed again (the same values), the rare lanes done again, then
// stored or kept.
[[gnu::noinline, gnu::cold, gnu::target(XOR_VECTOR_TARGET)]] void SlowUpdates(
    Net& net, Values& v, const Real48& rate, double rateValue, const Real48& momentum, Widened& w,
    MomentumTerms& terms, const Outputs& out, const D4& mu, bool keep) {
  const UpdateInputs in = UpdateInputsOf(v, out);
  NewPairs n;
  Mask stepRare[UpdatePairs] = {}, weightRare[UpdatePairs] = {};
  UpdatePairs4(in, w, terms, rateValue, n, stepRare, weightRare);
  NewValues u[UpdateCount];
  for (std::uint32_t q = 0; q < UpdateCount; ++q) {
    const std::uint32_t p = q / 2;
    const bool high = q % 2 != 0;
    u[q] = {high ? High(n.step[p]) : Low(n.step[p]), high ? High(n.weight[p]) : Low(n.weight[p]),
            high ? High(stepRare[p]) : Low(stepRare[p]), high ? High(weightRare[p]) : Low(weightRare[p])};
  }
  AgainWhereRare(net, w, in, rate, momentum, u);
  if (!keep) {
    StoreUpdates(net, u);
    return;
  }
  for (std::uint32_t p = 0; p < UpdatePairs; ++p) {
    const bool one = 2 * p + 1 == UpdateCount;
    n.step[p] = Join(u[2 * p].step, one ? D4{} : u[2 * p + 1].step);
    n.weight[p] = Join(u[2 * p].weight, one ? D4{} : u[2 * p + 1].weight);
  }
  KeepPairs(w, terms, mu, n);
}

// Every update as UpdateAll: all formed, the rare lanes done again, then
// all stored, or, where keep is true, kept in w (unstored) and terms for
// the next step.
FAST_STAGE void FastUpdates(Net& net, Values& v, const Real48& rate, double rateValue, const Real48& momentum,
                            Widened& w, MomentumTerms& terms, const Outputs& out, const D4& mu, bool keep, D4 d1,
                            D4 d2, D4 dOut) {
  // One flag for all: the slow way sorts them out.
  const UpdateInputs in = UpdateInputsOf(v, out, d1, d2, dOut);
  const D8 r = Join(Splat(rateValue), Splat(rateValue));
  NewPairs n;
  Mask rare{};
  UpdatePair<0>(in, w, terms, r, n, rare, rare);
  UpdatePair<1>(in, w, terms, r, n, rare, rare);
  UpdatePair<2>(in, w, terms, r, n, rare, rare);
  UpdatePair<3>(in, w, terms, r, n, rare, rare);
  if (Any(rare) || !keep) [[unlikely]] {
    SlowUpdates(net, v, rate, rateValue, momentum, w, terms, out, mu, keep);
    return;
  }
  KeepPairs(w, terms, mu, n);
}
#else
// Every update as UpdateAll: all formed, the rare lanes done again, then
// all stored, or, where keep is true, kept in w (unstored) and terms for
// the next step.
FAST_STAGE void FastUpdates(Net& net, Values& v, const Real48& rate, double rateValue, const Real48& momentum,
                            Widened& w, MomentumTerms& terms, const Outputs& out, const D4& mu, bool keep, D4 d1,
                            D4 d2, D4 dOut) {
  constexpr std::uint32_t N = Shape::neurons;
  const D4 r = Splat(rateValue);
  // Layer 1's columns take their input (the biases' 1) in every lane.
  const D4 in[N] = {Splat(v.inputs[1].value), Splat(v.inputs[2].value), P().one};
  // The bias's input 1 in the lane after the weights'.
  const D4 below = WithLast(out.layer[0], P().one), top = WithLast(out.layer[1], P().one);
  NewValues u[UpdateCount];
  Mask rare{};
  for (std::uint32_t i = 1; i <= N; ++i) {
    u[i - 1] = NewSteps(w.rows.hidden[0][i - 1], terms.hidden[0][i - 1], in[i - 1], d1, r);
    u[N + i - 1] = NewSteps(w.rows.hidden[1][i - 1], terms.hidden[1][i - 1], below, Splat(d2[i - 1]), r);
    rare |= u[i - 1].stepRare | u[i - 1].weightRare | u[N + i - 1].stepRare | u[N + i - 1].weightRare;
  }
  u[2 * N] = NewSteps(w.rows.output, terms.output, top, dOut, r);
  rare |= u[2 * N].stepRare | u[2 * N].weightRare;
  if (Any(rare)) [[unlikely]]
    AgainWhereRare(net, w, UpdateInputsOf(v, out), rate, momentum, u);
  if (!keep) {
    StoreUpdates(net, u);
    return;
  }
  for (std::uint32_t i = 1; i <= N; ++i) {
    w.rows.hidden[0][i - 1] = u[i - 1].weight;
    w.rows.hidden[1][i - 1] = u[N + i - 1].weight;
    w.steps.hidden[0][i - 1] = u[i - 1].step;
    w.steps.hidden[1][i - 1] = u[N + i - 1].step;
    terms.hidden[0][i - 1] = fast_formulas::MomentumTermOf(mu, u[i - 1].step);
    terms.hidden[1][i - 1] = fast_formulas::MomentumTermOf(mu, u[N + i - 1].step);
  }
  w.rows.output = u[2 * N].weight;
  w.steps.output = u[2 * N].step;
  terms.output = fast_formulas::MomentumTermOf(mu, u[2 * N].step);
  w.unstored = true;
}
#endif

}  // namespace

}  // namespace xt
