// The 2-3-3-1 pass in double arithmetic, a layer's neurons (or one neuron's
// updates) to a 256-bit vector, built once for each vector form
// (numeric/vector.h) by the file that includes it: fast-pass-avx2.cpp and
// fast-pass-avx512.cpp; fast-pass.cpp chooses between them. Each formula is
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
// formulas and their bounds are in fast-formulas.h, the budget that ties
// them to the slacks in docs/fast-pass-budget.md.
// Only the functions marked FAST and FAST_STAGE use the vector instructions,
// and they run only where the processor has them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>

#include "net/fast-formulas.h"
#include "net/fast-pass-forms.h"
#include "net/extended/pass.h"
#include "numeric/vector-logistic.h"
#include "numeric/vector-real48.h"
#include "numeric/vector.h"

namespace xt {

#define FAST XOR_VECTOR_INLINE
#define FAST_STAGE [[gnu::target(XOR_VECTOR_TARGET)]]

namespace {
using Shape = XorShape;
using Values = PassValues<Shape>;
static_assert(Shape::inputs == 2 && Shape::neurons == 3 && Shape::layers == 2 && Shape::outputs == 1,
              "the 2-3-3-1 shape alone: a layer's neurons and a neuron's weights and bias in one vector each");

using namespace vec;

using namespace vector_real48;
using namespace fast_formulas;

// The eight bytes from each of a neuron's first weights (or steps) on, one
// to a lane, and from its bias (or bias step) in the lane after them; all
// but the neuron's last field, so each read stays inside the neuron.
template <std::uint32_t Weights>
FAST I4 RawLanes(const Neuron& n, std::size_t first, std::size_t last) {
  static_assert(Weights == 2 || Weights == 3);
  constexpr std::size_t size = sizeof(Real48);
  if constexpr (Weights == 2)
    return I4{RawLane(n, first), RawLane(n, first + size), RawLane(n, last), 0};
  else
    return I4{RawLane(n, first), RawLane(n, first + size), RawLane(n, first + 2 * size), RawLane(n, last)};
}
template <std::uint32_t Weights>
FAST I4 WeightLanes(const Neuron& n) {
  return RawLanes<Weights>(n, offsetof(Neuron, weight), offsetof(Neuron, bias));
}
template <std::uint32_t Weights>
FAST I4 StepLanes(const Neuron& n) {
  return RawLanes<Weights>(n, offsetof(Neuron, step), offsetof(Neuron, biasStep));
}
static_assert(offsetof(Neuron, biasStep) + 8 <= sizeof(Neuron) && offsetof(Neuron, bias) + 8 <= sizeof(Neuron));

// A vector of the logistics g of a layer as high and low doubles.
struct Logistics {
  D4 high, low;
};
FAST Logistics LogisticsOf(const Values& v, std::uint32_t l) {
  assert((v.kept.logistics >> l) & 1u);
  return {D4{v.g[1][l].high, v.g[2][l].high, v.g[3][l].high, 0}, D4{v.g[1][l].low, v.g[2][l].low, v.g[3][l].low, 0}};
}

// Counts a way back to the extended form, in debug builds.
inline void Took([[maybe_unused]] FastPath path) {
#ifndef NDEBUG
  ++fast_pass_detail::pathsTaken[static_cast<int>(path)];
#endif
}

// The extended stages, out of line, for the rare lanes.
[[gnu::noinline, gnu::cold]] void SlowHidden(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenSums);
  ForwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void SlowOutputs(Net& net, Values& v) {
  Took(FastPath::OutputSum);
  ForwardOutputs(net, Shape{}, v);
}
// The vector pass keeps the weights it widened in its rows only; the
// extended stage reads those of the layer above from v.
[[gnu::noinline, gnu::cold]] void SlowBackward(Net& net, Values& v, std::uint32_t l) {
  for (std::uint32_t k = 1; k <= Shape::neurons; ++k) {
    v.outputWeight[1][k] = Kept{StoredDouble(net.outputs[1].weight[k])};
    for (std::uint32_t m = 1; m <= Shape::neurons; ++m)
      v.hiddenWeight[m][2][k] = Kept{StoredDouble(net.hidden[m][2].weight[k])};
  }
  MarkWeights(v.kept, 0);
  MarkWeights(v.kept, 2);
  BackwardHidden(net, Shape{}, v, l);
}
[[gnu::noinline, gnu::cold]] void SlowOutputLogistics(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::HiddenOutputs);
  assert((v.kept.logistics >> l) & 1u);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n)
    v.out[n][l] = Kept{NarrowInto(net.hidden[n][l].output, v.g[n][l])};
}

// A layer's logistics the extended way, where the vector form flagged a
// lane. No sum overflowed, so the first logistic to fail is the first error.
[[gnu::noinline, gnu::cold]] void ExtendedLogistics(Values& v, std::uint32_t l, const D4& sum) {
  const double sums[3] = {sum[0], sum[1], sum[2]};
  Extended e[3];
  ExpsOfNegatedPlusOne(sums, e);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) v.g[n][l] = KeepExtended(LogisticOf(e[n - 1]));
  MarkLogistics(v.kept, l);
}

// The extended stage of the error terms of layer l where its logistics
// were not formed (the early error terms took their place), forming them.
[[gnu::noinline, gnu::cold]] void SlowBackwardForming(Net& net, Values& v, std::uint32_t l) {
  Took(FastPath::EarlyErrorTerms);
  ExtendedLogistics(v, l, D4{StoredDouble(net.hidden[1][l].sum), StoredDouble(net.hidden[2][l].sum),
                             StoredDouble(net.hidden[3][l].sum), 0});
  SlowBackward(net, v, l);
}

// A layer's rows turned into columns: column k holds weight k of every
// neuron, one to a lane, and the column after the weights the biases.
struct Columns {
  D4 at[4];
};
FAST Columns ColumnsOf(const D4 (&row)[3]) {
  const D4 zero{};
  const D4 t0 = _mm256_unpacklo_pd(row[0], row[1]), t1 = _mm256_unpackhi_pd(row[0], row[1]);
  const D4 t2 = _mm256_unpacklo_pd(row[2], zero), t3 = _mm256_unpackhi_pd(row[2], zero);
  return {{_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
           _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)}};
}

// A layer's columns turned back into rows, the lane after the neuron's
// fields 0: the same turn, since the fourth column is 0.
FAST Columns RowsOf(const D4 (&column)[3]) { return ColumnsOf(column); }

// The weights widened once a call for the forward pass, the error terms and
// the updates alike. Layer 1 is kept as columns (column k holds weight k of
// each neuron, one to a lane, the last one the biases; the lane after the
// neurons' 0): its sums and its updates both go column by column, and its
// error terms need no weights of its own, so that it is never turned. The
// other neurons as rows: the neuron's weights, one to a lane, its bias in
// the lane after them.
struct Rows {
  D4 hidden[Shape::layers][Shape::neurons];  // [0][column], [1][neuron - 1]
  D4 output;
  D4 pad;  // zeros, beside the output neuron in the AVX-512 form's updates
};
static_assert(Shape::inputs + 1 == Shape::neurons, "layer 1's columns, the biases' among them, fill its three vectors");
// What UpdateAll updates, in its order: layer 1's three columns, the
// neurons of layer 2, the output neuron.
constexpr std::uint32_t UpdateCount = 2 * Shape::neurons + 1;
// The weights and steps as a step begins, widened: from the record, or kept
// from the step before, whose new values they are exactly (each a stored
// value as a double, the lanes after a neuron's fields +0, as widening gives
// them). In a run of steps the record gets them only where something reads
// it: unstored says it still holds older ones.
// The sums, outputs and error terms a step forms on the vector way, kept
// for the record as the weights are; the extended stages store theirs.
// Each group's bit in unstored says the record lacks it.
struct StepValues {
  D4 sum[Shape::layers], out[Shape::layers], delta[Shape::layers];  // [layer - 1], a neuron to a lane
  double outputSum, outputDelta;  // the output neuron's (its output is its sum)
  std::uint32_t unstored;
};
constexpr std::uint32_t SumsGroup(std::uint32_t l) { return 1u << (3 * (l - 1)); }
constexpr std::uint32_t OutputsGroup(std::uint32_t l) { return 2u << (3 * (l - 1)); }
constexpr std::uint32_t DeltasGroup(std::uint32_t l) { return 4u << (3 * (l - 1)); }
constexpr std::uint32_t OutputSumGroup = 1u << 6, OutputDeltaGroup = 1u << 7;
struct Widened {
  Rows rows;
  Rows steps;  // the steps, laid out as the weights; set where unstored
  bool unstored;
  StepValues values;
};
// The momentum times the old steps, laid out as the weights (each neuron's
// bias step's in the lane after its weights'; layer 1 by columns), as Step
// takes them; for AVX-512 two vectors to one, in the order of UpdateAll
// (the last one's high lanes 0).
#if defined(XOR_VECTOR_AVX512)
constexpr std::uint32_t UpdatePairs = (UpdateCount + 1) / 2;
struct MomentumTerms {
  Momentum<D8> pair[UpdatePairs];
};
#else
struct MomentumTerms {
  MomentumTerm hidden[Shape::layers][Shape::neurons];
  MomentumTerm output;
};
#endif

// One neuron's steps and weights, the bias in the lane after the weights.
template <std::uint32_t Weights>
FAST void StoreSteps(Neuron& n, D4 step, D4 weight) {
  const I4 s = PackLanes(step), w = PackLanes(weight);
  StoreLanes<Weights>(s, [&](int k) -> Real48& { return n.step[static_cast<std::uint32_t>(k) + 1]; });
  StoreLanes<Weights>(w, [&](int k) -> Real48& { return n.weight[static_cast<std::uint32_t>(k) + 1]; });
  StoreLane<Weights>(n.biasStep, s);
  StoreLane<Weights>(n.bias, w);
}
// A layer's field of each neuron from a vector, a neuron to a lane.
template <class Field>
FAST void StoreLayer(D4 values, Field field) {
  StoreLanes<Shape::neurons>(PackLanes(values), [&](int n) -> Real48& { return field(static_cast<std::uint32_t>(n) + 1); });
}
// What w keeps and the record lacks, into the record.
[[gnu::noinline, gnu::target(XOR_VECTOR_TARGET)]] void StoreWidened(Net& net, Widened& w) {
  if (w.unstored) {
    const Columns steps = RowsOf(w.steps.hidden[0]), weights = RowsOf(w.rows.hidden[0]);
    for (std::uint32_t i = 1; i <= Shape::neurons; ++i) {
      StoreSteps<Shape::inputs>(net.hidden[i][1], steps.at[i - 1], weights.at[i - 1]);
      StoreSteps<Shape::neurons>(net.hidden[i][2], w.steps.hidden[1][i - 1], w.rows.hidden[1][i - 1]);
    }
    StoreSteps<Shape::neurons>(net.outputs[1], w.steps.output, w.rows.output);
  }
  const StepValues& s = w.values;
  for (std::uint32_t l = 1; l <= Shape::layers; ++l) {
    if (s.unstored & SumsGroup(l)) StoreLayer(s.sum[l - 1], [&](std::uint32_t n) -> Real48& { return net.hidden[n][l].sum; });
    if (s.unstored & OutputsGroup(l))
      StoreLayer(s.out[l - 1], [&](std::uint32_t n) -> Real48& { return net.hidden[n][l].output; });
    if (s.unstored & DeltasGroup(l))
      StoreLayer(s.delta[l - 1], [&](std::uint32_t n) -> Real48& { return net.hidden[n][l].delta; });
  }
  Neuron& o = net.outputs[1];
  if (s.unstored & OutputSumGroup) {
    const I4 packed = PackLanes(Splat(s.outputSum));
    StoreLane<0>(o.sum, packed);
    StoreLane<0>(o.output, packed);
  }
  if (s.unstored & OutputDeltaGroup) StoreLane<0>(o.delta, PackLanes(Splat(s.outputDelta)));
  w.unstored = false;
  w.values.unstored = 0;
}
// Before an extended stage, which reads the record and may end the program
// (it must then hold what the single steps leave), and as a run ends.
FAST void WriteBack(Net& net, Widened& w) {
  if (w.unstored || w.values.unstored != 0) StoreWidened(net, w);
}
// Layer 1's weights (or steps) as its three columns.
template <bool Steps>
FAST void LayerOneColumns(const Net& net, D4* column) {
  D4 rows[Shape::neurons];
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n)
    rows[n - 1] = WidenLanes(Steps ? StepLanes<Shape::inputs>(net.hidden[n][1]) : WeightLanes<Shape::inputs>(net.hidden[n][1]));
  const Columns c = ColumnsOf(rows);
  for (std::uint32_t k = 0; k < Shape::neurons; ++k) column[k] = c.at[k];
}
FAST Rows WidenRows(const Net& net) {
  Rows r;
  LayerOneColumns<false>(net, r.hidden[0]);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n)
    r.hidden[1][n - 1] = WidenLanes(WeightLanes<Shape::neurons>(net.hidden[n][2]));
  r.output = WidenLanes(WeightLanes<Shape::neurons>(net.outputs[1]));
  r.pad = D4{};
  return r;
}
// The weights of the record, which holds every value.
FAST Widened WidenedOf(const Net& net) {
  Widened w;
  w.rows = WidenRows(net);
  w.unstored = false;
  w.values.unstored = 0;
  return w;
}
template <std::uint32_t Weights>
FAST MomentumTerm MomentumTermOf(D4 momentum, const Neuron& n) {
  return fast_formulas::MomentumTermOf(momentum, WidenLanes(StepLanes<Weights>(n)));
}
#if defined(XOR_VECTOR_AVX512)
FAST MomentumTerms MomentumTermsOf(const Net& net, D4 momentum) {
  constexpr std::uint32_t N = Shape::neurons;
  D4 steps[2 * UpdatePairs];
  LayerOneColumns<true>(net, steps);
  for (std::uint32_t n = 1; n <= N; ++n) steps[N + n - 1] = WidenLanes(StepLanes<N>(net.hidden[n][2]));
  steps[2 * N] = WidenLanes(StepLanes<N>(net.outputs[1]));
  steps[2 * N + 1] = D4{};
  MomentumTerms t;
  for (std::uint32_t p = 0; p < UpdatePairs; ++p)
    t.pair[p] = fast_formulas::MomentumTermOf(Join(momentum, momentum), Join(steps[2 * p], steps[2 * p + 1]));
  return t;
}
#else
FAST MomentumTerms MomentumTermsOf(const Net& net, D4 momentum) {
  MomentumTerms t;
  D4 columns[Shape::neurons];
  LayerOneColumns<true>(net, columns);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) {
    t.hidden[0][n - 1] = fast_formulas::MomentumTermOf(momentum, columns[n - 1]);
    t.hidden[1][n - 1] = MomentumTermOf<Shape::neurons>(momentum, net.hidden[n][2]);
  }
  t.output = MomentumTermOf<Shape::neurons>(momentum, net.outputs[1]);
  return t;
}
#endif

// The weights of a row without its bias, for the error terms.
FAST D4 WeightsOnly(D4 row) { return _mm256_blend_pd(row, D4{}, 0b1000); }

// The stored outputs of hidden layer l as v holds them, one to a lane.
FAST D4 OutputsOf(const Values& v, std::uint32_t l) { return D4{v.out[1][l].value, v.out[2][l].value, v.out[3][l].value, 0}; }

// What the error terms of a hidden layer take from its forward pass, in one
// of two states, every field set in both: early, each neuron's early slope
// and its sum as the logistics take it (g zero), where every sum lies where
// EarlyErrorTerm holds; else formed, the logistics g as the extended pass
// keeps them (slope and sum zero).
struct LayerLogistics {
  bool early;
  D4 slope, sum;
  Logistics g;
};
FAST LayerLogistics EarlyOf(D4 slope, D4 sum) { return {true, slope, sum, Logistics{D4{}, D4{}}}; }
FAST LayerLogistics FormedOf(Logistics g) { return {false, D4{}, D4{}, g}; }
FAST LayerLogistics ExtendedOf(const Values& v, std::uint32_t l) { return FormedOf(LogisticsOf(v, l)); }

// Hidden layer L, as ForwardHidden; false, having stored nothing, where a
// sum met a rare lane. incoming holds the layer's inputs, one to a lane;
// out gets its outputs and logistics its logistics (the lane after them
// holds no neuron's).
template <std::uint32_t L>
FAST_STAGE bool FastHidden(Net& net, Values& v, Widened& w, D4 incoming, D4& out, LayerLogistics& logistics) {
  constexpr std::uint32_t terms = L == 1 ? Shape::inputs : Shape::neurons;
  const Rows& rows = w.rows;
  // Layer 1 is kept as columns.
  const Columns c = L == 1 ? Columns{{rows.hidden[0][0], rows.hidden[0][1], rows.hidden[0][2], D4{}}}
                           : ColumnsOf(rows.hidden[L - 1]);
  Mask rare{};
  D4 sum{};
  for (std::uint32_t k = 1; k <= terms; ++k) sum = Term<false>(sum, c.at[k - 1], Splat(incoming[k - 1]), rare);
  sum = Sum(sum, c.at[terms], rare);
  if (Any(rare)) return false;
  w.values.sum[L - 1] = sum;
  w.values.unstored |= SumsGroup(L);
  // The lane after the neurons' gets a plain 1. The outputs come from the
  // early logistics (within OutputBound) where those decide them, so that the
  // next layer need not wait for the last roundings; where the early error
  // terms hold for every sum, the extended logistics are not formed at all.
  const D4 x = _mm256_blend_pd(sum, P().one, 0b1000);
  const vector_logistic::Quick pow2 = vector_logistic::QuickPow2Pair(x);
  Mask earlyRare = vector_logistic::Unplain(x);
  out = EarlyOutputs(vector_logistic::EarlyLogistics(x, pow2), earlyRare);
  if (!Any(earlyRare | EarlyTermOutside(x))) [[likely]] {
    logistics = EarlyOf(SlopeOf(pow2), x);
  } else {
    Took(FastPath::FormedLogistics);
    Mask logisticRare{};
    D4 early;
    const vector_logistic::Pair g = vector_logistic::Logistics(x, logisticRare, early);
    if (Any(logisticRare)) [[unlikely]] {
      Took(FastPath::ExtendedLogistics);
      WriteBack(net, w);
      ExtendedLogistics(v, L, sum);
      logistics = ExtendedOf(v, L);
      out = NarrowLanes<0>(logistics.g.high, rare);
    } else {
      for (std::uint32_t n = 1; n <= Shape::neurons; ++n) v.g[n][L] = {g.high[n - 1], g.low[n - 1]};
      MarkLogistics(v.kept, L);
      logistics = FormedOf({g.high, g.low});
      if (Any(earlyRare)) out = NarrowLanes<0>(g.high, rare);
    }
  }
  if (Any(rare)) {
    WriteBack(net, w);
    SlowOutputLogistics(net, v, L);
    out = OutputsOf(v, L);
    return true;
  }
  w.values.out[L - 1] = out;
  w.values.unstored |= OutputsGroup(L);
  for (std::uint32_t n = 1; n <= Shape::neurons; ++n) {
    v.out[n][L] = Kept{out[n - 1]};
  }
  return true;
}

// The output neuron, as ForwardOutputs, in the first lane.
FAST_STAGE bool FastOutputs(Widened& kept, D4 incoming, double& stored) {
  const D4 w = kept.rows.output;
  Mask rare{};
  D4 sum{};
  for (std::uint32_t k = 1; k <= Shape::neurons; ++k) sum = Term<false>(sum, Splat(w[k - 1]), Splat(incoming[k - 1]), rare);
  sum = Sum(sum, Splat(w[Shape::neurons]), rare);
  if (Any(rare)) return false;
  stored = sum[0];
  kept.values.outputSum = stored;
  kept.values.unstored |= OutputSumGroup;
  return true;
}

// The hidden layers' outputs, one to a lane, as the updates take them.
struct Outputs {
  D4 layer[Shape::layers];
  LayerLogistics logistics[Shape::layers];
};

// Hidden layer L into out, the vector way or, where a sum met a rare lane,
// the extended way.
template <std::uint32_t L>
FAST void ForwardLayer(Net& net, Values& v, Widened& w, D4 incoming, Outputs& out) {
  if (!FastHidden<L>(net, v, w, incoming, out.layer[L - 1], out.logistics[L - 1])) {
    WriteBack(net, w);
    SlowHidden(net, v, L);
    out.layer[L - 1] = OutputsOf(v, L);
    out.logistics[L - 1] = ExtendedOf(v, L);
  }
}

// The forward pass, the hidden layers into out; returns the output neuron's
// sum, which is its output, in a register, since the output error term
// waits on it.
FAST_STAGE double FastForward(Net& net, Values& v, Widened& w, Outputs& out) {
  static_assert(Shape::inputs == 2);
  const D4 in = WidenLanes(I4{RawLane(net, offsetof(Net, inputs)), RawLane(net, offsetof(Net, inputs) + sizeof(Real48)), 0, 0});
  v.inputs[1] = Kept{in[0]};
  v.inputs[2] = Kept{in[1]};
  ForwardLayer<1>(net, v, w, in, out);
  ForwardLayer<2>(net, v, w, out.layer[0], out);
  double sum;
  if (!FastOutputs(w, out.layer[1], sum)) {
    WriteBack(net, w);
    SlowOutputs(net, v);
    sum = StoredDouble(net.outputs[1].sum);
  }
  net.valid = true;
  return sum;
}

// OutputDelta for the one output neuron trained, from its sum and output as
// stored, taken from the forward pass or the record. Its error term
// (t - o) / e1 * (1 - 1 / e1), e1 = exp(-sum) + 1, is (t - o) g (1 - g):
// from the early 2^y (one unit more for t - o) where that decides the
// stored value, and the extended form is not needed. Returns the term in
// every lane, as the error terms below take it.
FAST D4 FastOutputDelta(Net& net, Values& v, Widened& w, double sum, double output, const Real48& target,
                                double targetValue) {
  const D4 x = Splat(sum);
  Mask rare = vector_logistic::Unplain(x) | EarlyTermOutside(x);
  const D4 delta = EarlyErrorTerm(Splat(targetValue - output), SlopeOf(vector_logistic::QuickPow2Pair(x)), rare);
  if (!Any(rare)) [[likely]] {
    w.values.outputDelta = delta[0];
    w.values.unstored |= OutputDeltaGroup;
    v.outputDelta[1] = Kept{delta[0]};
    return delta;
  }
  Took(FastPath::OutputErrorTerm);
  WriteBack(net, w);
  v.outputDelta[1] = Kept{NarrowInto(net.outputs[1].delta, OutputErrorTerm(sum, AsExtended(output), Widen(target)))};
  return Splat(v.outputDelta[1].value);
}

// A layer's error terms where an early one was in doubt, from its logistics
// formed as FastHidden forms them where the early ones cannot serve: the
// same values as the extended pass's g, so Delta's bound holds. False where
// a logistic or a term is in doubt there too.
[[gnu::noinline, gnu::cold, gnu::target(XOR_VECTOR_TARGET)]] bool FormedErrorTerms(const D4& sum, const D4& s,
                                                                                  D4& delta) {
  Took(FastPath::EarlyFormedErrorTerms);
  Mask logisticRare{}, rare{};
  D4 early;
  const vector_logistic::Pair g = vector_logistic::Logistics(sum, logisticRare, early);
  delta = Delta(g.high, g.low, s, rare);
  return !Any(logisticRare | rare);
}

// The stored error terms of hidden layer l as v holds them, one to a lane.
FAST D4 DeltasOf(const Values& v, std::uint32_t l) {
  return D4{v.delta[1][l].value, v.delta[2][l].value, v.delta[3][l].value, 0};
}

// The error terms of hidden layer l from the weighted error terms above,
// which above holds as v does (for the top layer, the output neuron's in
// every lane; else one to a lane): they are handed on in registers rather
// than read back from v. Returns the layer's, one to a lane, the lane after
// them 0.
FAST D4 FastBackward(Net& net, Values& v, std::uint32_t l, Widened& w, const LayerLogistics& g, D4 above) {
  const Rows& rows = w.rows;
  Mask rare{};
  D4 s{};
  if (l == Shape::layers) {
    assert(above[0] == v.outputDelta[1].value);
    s = Term<false>(s, WeightsOnly(rows.output), above, rare);
  } else {
    for (std::uint32_t m = 1; m <= Shape::neurons; ++m) {
      assert(above[m - 1] == v.delta[m][l + 1].value);
      s = Term<false>(s, WeightsOnly(rows.hidden[l][m - 1]), Splat(above[m - 1]), rare);
    }
  }
  // The lane after the neurons' has s = 0, so whatever it holds.
  D4 delta;
  if (g.early) {
    Mask early = rare;
    delta = EarlyErrorTerm(s, g.slope, early);
    if (Any(early) && (Any(rare) || !FormedErrorTerms(g.sum, s, delta))) [[unlikely]] {
      WriteBack(net, w);
      SlowBackwardForming(net, v, l);
      return DeltasOf(v, l);
    }
  } else {
    delta = Delta(g.g.high, g.g.low, s, rare);
    if (Any(rare)) {
      Took(FastPath::FormedErrorTerms);
      WriteBack(net, w);
      SlowBackward(net, v, l);
      return DeltasOf(v, l);
    }
  }
  w.values.delta[l - 1] = delta;
  w.values.unstored |= DeltasGroup(l);
  for (std::uint32_t i = 1; i <= Shape::neurons; ++i) {
    v.delta[i][l] = Kept{delta[i - 1]};
  }
  return delta;
}

// One vector of new steps and weights (a neuron's, the bias in the lane
// after the weights, or a column of layer 1), and which of them are rare.
struct NewValues {
  D4 step, weight;
  Mask stepRare, weightRare;
};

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

// The error terms a step formed, as v holds them, handed on in registers:
// each hidden layer's one to a lane, the output neuron's in every lane.
struct ErrorTerms {
  D4 hidden[Shape::layers], output;
};
FAST ErrorTerms ErrorTermsOf(const Values& v) { return {{DeltasOf(v, 1), DeltasOf(v, 2)}, Splat(v.outputDelta[1].value)}; }

// What the updates take, in the order of UpdateAll, as NewSteps takes them:
// for each column of layer 1 its input (the biases' 1) in every lane and
// the layer's error terms; for each other neuron its inputs, the bias's
// input 1 in the lane after them, and its error term in every lane.
struct UpdateInputs {
  D4 x[UpdateCount];
  D4 d[UpdateCount];
};
FAST UpdateInputs UpdateInputsOf(const Values& v, const Outputs& out, D4 d1, D4 d2, D4 dOut) {
  static_assert(Shape::inputs == 2 && Shape::neurons == 3);
  const D4 below = _mm256_blend_pd(out.layer[0], P().one, 0b1000), top = _mm256_blend_pd(out.layer[1], P().one, 0b1000);
  return {{Splat(v.inputs[1].value), Splat(v.inputs[2].value), P().one, below, below, below, top},
          {d1, d1, d1, Splat(d2[0]), Splat(d2[1]), Splat(d2[2]), dOut}};
}
FAST UpdateInputs UpdateInputsOf(const Values& v, const Outputs& out) {
  const ErrorTerms d = ErrorTermsOf(v);
  return UpdateInputsOf(v, out, d.hidden[0], d.hidden[1], d.output);
}

// The rare lanes of every update done again.
FAST void AgainWhereRare(Net& net, Widened& w, const UpdateInputs& in, const Real48& rate, const Real48& momentum,
                         NewValues (&u)[UpdateCount]) {
  constexpr std::uint32_t I = Shape::inputs, N = Shape::neurons;
  WriteBack(net, w);
  for (std::uint32_t k = 0; k < N; ++k)
    AgainWhereRare<N>([&](std::uint32_t lane) { return FieldsOf<I>(net.hidden[lane + 1][1], k); }, in.x[k], in.d[k],
                      rate, momentum, u[k]);
  for (std::uint32_t i = 1; i <= N; ++i)
    AgainWhereRare<N + 1>([&](std::uint32_t lane) { return FieldsOf<N>(net.hidden[i][2], lane); }, in.x[N + i - 1],
                          in.d[N + i - 1], rate, momentum, u[N + i - 1]);
  AgainWhereRare<N + 1>([&](std::uint32_t lane) { return FieldsOf<N>(net.outputs[1], lane); }, in.x[2 * N], in.d[2 * N],
                        rate, momentum, u[2 * N]);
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

#if defined(XOR_VECTOR_AVX512)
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
  const D4 below = _mm256_blend_pd(out.layer[0], P().one, 0b1000), top = _mm256_blend_pd(out.layer[1], P().one, 0b1000);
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
  _mm256_zeroupper();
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
    WriteBack(net, w);
    Recall(net, Shape{}, v);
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
  else {
    WriteBack(net, w);
    OutputDelta(net, Shape{}, v, index, step.target);
    dOut = Splat(v.outputDelta[1].value);
  }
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
    _mm256_zeroupper();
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
