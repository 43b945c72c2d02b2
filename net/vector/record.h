// The vector pass's record as it keeps it between its stages and steps:
// the weights and steps widened once (rows; layer 1 as columns), the values
// a step forms and has not yet stored (unstored), and WriteBack, which
// stores them. The first of the vector pass's headers (net/vector/), each
// of which includes the one before it; built once for each vector form
// (numeric/simd/vector.h) by the file that includes pass.h (avx2.cpp,
// avx512.cpp). Internal to the unit.
#pragma once


#include <cassert>
#include <cstddef>
#include <cstring>

#include "net/extended/formulas.h"
#include "net/vector/forms.h"
#include "net/vector/formulas.h"
#include "numeric/vector-logistic.h"
#include "numeric/vector-real48.h"
#include "numeric/simd/vector.h"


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

// A layer's rows turned into columns: column k holds weight k of every
// neuron, one to a lane, and the column after the weights the biases.
struct Columns {
  D4 at[4];
};
FAST Columns ColumnsOf(const D4 (&row)[3]) {
  const Quad q = Transpose(row[0], row[1], row[2], D4{});
  return {{q.at[0], q.at[1], q.at[2], q.at[3]}};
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
  D4 pad;  // zeros, beside the output neuron in the eight-lane updates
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
// takes them; in the forms of lane bits two vectors to one, in the order of
// UpdateAll (the last one's high lanes 0).
#if XOR_VECTOR_LANE_BITS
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
#if XOR_VECTOR_LANE_BITS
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
FAST D4 WeightsOnly(D4 row) { return WithLast(row, D4{}); }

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

// One vector of new steps and weights (a neuron's, the bias in the lane
// after the weights, or a column of layer 1), and which of them are rare.
struct NewValues {
  D4 step, weight;
  Mask stepRare, weightRare;
};

// What the updates take, in the order of UpdateAll, as NewSteps takes them:
// for each column of layer 1 its input (the biases' 1) in every lane and
// the layer's error terms; for each other neuron its inputs, the bias's
// input 1 in the lane after them, and its error term in every lane.
struct UpdateInputs {
  D4 x[UpdateCount];
  D4 d[UpdateCount];
};

}  // namespace

}  // namespace xt
