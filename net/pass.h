// The forward pass and the training step as one template over the shape of
// the network in use. Every store rounds; every formula is extended, grouped
// as written. A call widens each stored value it reads once and keeps the
// extended copy for later reads in the same call. Values that do not depend
// on one another (the neurons of a layer, the updates) are formed side by
// side and widened, narrowed and packed as batches, two at a time with
// vector integer operations. The weighted and running sums are formed
// first as doubles near their extended values (extended-formulas.h), a
// batch formed again the extended way where one of them is in doubt; so
// are the hidden outputs and the error terms, from the quick logistic
// (numeric/quick-logistic.h). Internal to the unit.
#pragma once

#include "net/extended-formulas.h"
#include "net/run-of-steps.h"
#include "net/net.h"
#include "net/shape.h"
#include "numeric/batch.h"
#include "numeric/quick-logistic.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace xt {

#define XOR_INLINE [[gnu::always_inline]] inline
// The loops over neurons and updates, unrolled on x86-64 for the x87 build
// of the fixed shape. Elsewhere the compiler chooses: over the software
// extended type's operations, every loop unrolled 16 times made one step a
// function of near a megabyte (at the limit of riscv64's jumps) and minutes
// to compile. The record's own counts (RecordShape) are instantiated in
// any-shape.cpp alone, which defines XOR_ANY_SHAPE_UNIT first: unrolled,
// that view was 269 KB of code and 40 s of compiling for a shape the
// trainer never takes. (GCC 12 takes no template-dependent unroll count.)
#if defined(__x86_64__) && !defined(XOR_ANY_SHAPE_UNIT)
#define XOR_UNROLL _Pragma("GCC unroll 16")
#else
#define XOR_UNROLL
#endif

// Where the extended type is the software one, each of its operations
// costs far more than a double's: the updates and the hidden error terms
// are formed as doubles near their extended values too. On the x87 their
// extended forms are as fast (measured).
#if defined(XOR_NATIVE_EXTENDED)
inline constexpr bool UpdatesFromDoubles = false;
#else
inline constexpr bool UpdatesFromDoubles = true;
#endif

// A stored value kept for a later read: exactly a double, so held as one (the
// x87 unit loads a double much faster than an extended), but it enters every
// formula as an extended value, so that no product or sum is formed in double.
struct Kept {
  double value;
  [[gnu::always_inline]] operator Extended() const { return ToExtended(value); }
};

// An extended value as two doubles, high = x rounded and low = the rest:
// exact for |x| at or above 2^-969. A smaller logistic only ever narrows to
// 0, as do the error terms formed from it.
struct KeptExtended {
  double high, low;
  [[gnu::always_inline]] operator Extended() const { return ToExtended(high) + ToExtended(low); }
};
XOR_INLINE KeptExtended KeepExtended(Extended x) {
  const double high = ToDouble(x);
  return {high, ToDouble(x - ToExtended(high))};
}

// Which layers' logistics and weights a call has kept so far. The extended
// pass keeps every part it reads; the vector pass only those its extended
// stages read, so its copies are partly filled. Debug builds mark each part
// as it is kept and check it where it is read; release builds keep nothing.
struct KeptLayers {
#ifndef NDEBUG
  std::uint32_t logistics = 0;  // bit l: hidden layer l's g
  std::uint32_t weights = 0;    // bit l: hidden layer l's weights; bit 0: the output neurons'
#endif
};
XOR_INLINE void MarkLogistics([[maybe_unused]] KeptLayers& k, [[maybe_unused]] std::uint32_t l) {
#ifndef NDEBUG
  k.logistics |= 1u << l;
#endif
}
XOR_INLINE void MarkWeights([[maybe_unused]] KeptLayers& k, [[maybe_unused]] std::uint32_t l) {
#ifndef NDEBUG
  k.weights |= 1u << l;
#endif
}
#define XOR_ASSERT_KEPT(kept, part, l) assert(((kept).part >> (l)) & 1u)

// Which hidden logistics g a call keeps: All, as the vector pass's extended
// stages read them; or WhereNeeded, the extended pass's own: a layer whose
// quick outputs and slopes decided keeps its slopes instead, and its g is
// formed only where a quick error term is in doubt.
enum class LogisticsKept { All, WhereNeeded };

// The extended pass's ways back from a quick form to the extended one,
// counted in debug builds (for the tests that must keep reaching each).
enum class QuickPath {
  Outputs,          // a hidden layer's outputs: one in doubt
  Slopes,           // a hidden layer's slopes: one outside its domain, g formed
  ErrorTerms,       // a hidden layer's error terms: one in doubt, g formed
  OutputErrorTerm,  // the trained output's error term
};
inline constexpr int QuickPathCount = 4;
#ifndef NDEBUG
inline thread_local std::uint64_t quickPathsTaken[QuickPathCount] = {};
#endif
XOR_INLINE void TookQuick([[maybe_unused]] QuickPath path) {
#ifndef NDEBUG
  ++quickPathsTaken[static_cast<int>(path)];
#endif
}

// Copies of what one call reads more than once: inputs, weights and biases,
// the hidden outputs and the error terms as stored (and a run's sums), and
// each hidden logistic
// g = 1 / (exp(-sum) + 1) as formed before it was rounded into output, or
// the quick slopes g (1 - g) in its place (quickSlopes).
template <class Shape>
struct PassValues {
  using Weights = Array1<Kept, Shape::maxWeights>;
  template <class T>
  using Hidden = Array1<Array1<T, Shape::maxLayers>, Shape::maxNeurons>;
  Array1<Kept, Shape::maxInputs> inputs;
  Hidden<Weights> hiddenWeight;
  Array1<Weights, Shape::maxOutputs> outputWeight;
  Hidden<Kept> hiddenBias;
  Array1<Kept, Shape::maxOutputs> outputBias;
  Hidden<KeptExtended> g;
  Hidden<Kept> out, delta;
  Array1<Kept, Shape::maxOutputs> outputDelta;
  // The sums and the output neurons' outputs, kept only by a run of steps,
  // whose later steps store none (RunStores).
  Hidden<Kept> sum;
  Array1<Kept, Shape::maxOutputs> outputSum, output;
  // slope[l][n - 1]: neuron n's quick slope in hidden layer l, where bit l
  // of quickSlopes is set; that layer's g is then not formed.
  double slope[Shape::maxLayers + 1][Shape::maxNeurons + BatchSpare];
  std::uint32_t quickSlopes = 0;
  // In a run of steps after its first (FromKept), the weights and biases as
  // the step before narrowed them, in UpdateAll's order (RunUpdate); the
  // copies above then go unread.
  const double* run = nullptr;
  [[no_unique_address]] KeptLayers kept;
};

// Where hidden layer l's first update lies in UpdateAll's order (l one past
// the top: the output neurons'); each neuron's count weights, then its bias.
template <class Shape>
XOR_INLINE std::uint32_t RunUpdate(Shape shape, std::uint32_t l) {
  return l == 1 ? 0u : shape.neurons * (shape.inputs + 1u) + (l - 2u) * shape.neurons * (shape.neurons + 1u);
}

// The formulas that both passes evaluate the extended way, each written
// here once; every operand is extended, the grouping as written.

// The logistic 1 / e1 of a sum whose exp(-sum) + 1 is e1.
XOR_INLINE Extended LogisticOf(Extended e1) { return ToExtended(1) / e1; }
// 1 / (exp(-sum) + 1) for a stored sum.
XOR_INLINE Extended Logistic(double sum) { return LogisticOf(ExpOfNegatedPlusOne(sum)); }
// The trained output neuron's error term ((t - o) / e1) * (1 - 1 / e1),
// e1 = exp(-sum) + 1, for its stored sum and output and the target t.
XOR_INLINE Extended OutputErrorTerm(double sum, Extended output, Extended target) {
  const Extended e1 = ExpOfNegatedPlusOne(sum);
  const Extended q = (target - output) / e1;
  const Extended r = ToExtended(1) - ToExtended(1) / e1;
  return q * r;
}
// A new step, momentum * step + d * x, from the old step, the neuron's
// error term d and the weight's input x.
XOR_INLINE Extended NewStep(Extended momentum, Extended step, Extended d, Extended x) {
  return momentum * step + d * x;
}
// A new weight, weight + rate * step, from the old weight and the new step as stored.
XOR_INLINE Extended NewWeight(Extended weight, Extended rate, Extended step) { return weight + rate * step; }

// A batch value entering a formula: as an extended value, like Kept.
XOR_INLINE Extended AsExtended(double v) { return ToExtended(v); }

// Tells the optimiser the bound a count keeps, so that it unrolls no loop
// beyond the arrays it sized.
template <std::uint32_t Max>
XOR_INLINE void AssumeAtMost(std::uint32_t count) {
  if (count > Max) __builtin_unreachable();
}

// Batch arrays hold this many more values than they use, kept at 0.
inline constexpr std::uint32_t Spare = BatchSpare;
template <class T>
XOR_INLINE void ClearSpare(T* values, std::uint32_t count) {
  for (std::uint32_t i = count; i < count + Spare; ++i) values[i] = 0;
}

// Update k of a neuron (k from 1: weight k; k = 0: the bias): its step and
// weight, and their byte offsets in the neuron, for RawAt. Neither is the
// neuron's last field, so eight bytes from either stay inside it.
XOR_INLINE Real48& StepOf(Neuron& n, std::uint32_t k) { return k != 0 ? n.step[k] : n.biasStep; }
XOR_INLINE Real48& WeightOf(Neuron& n, std::uint32_t k) { return k != 0 ? n.weight[k] : n.bias; }
XOR_INLINE std::size_t StepAt(std::uint32_t k) {
  return k != 0 ? offsetof(Neuron, step) + sizeof(Real48) * (k - 1) : offsetof(Neuron, biasStep);
}
XOR_INLINE std::size_t WeightAt(std::uint32_t k) {
  return k != 0 ? offsetof(Neuron, weight) + sizeof(Real48) * (k - 1) : offsetof(Neuron, bias);
}
static_assert(offsetof(Neuron, step) + sizeof(Real48) * (MaxWeights - 1) + 8 <= sizeof(Neuron) &&
              offsetof(Neuron, biasStep) + 8 <= sizeof(Neuron) && offsetof(Neuron, bias) + 8 <= sizeof(Neuron));

// What a batch does when one of its values lies beyond the stored range,
// before the narrowing that ends the program: by default nothing more.
struct NoFirstError {
  void operator()() const {}
};

// After a batch reported a case it could not decide: calls overflow() if a
// value lies beyond the range, then narrows every value again from
// extended(i).
template <class ExtendedOf, class Overflow>
XOR_INLINE void NarrowAgain(double* values, std::uint32_t count, ExtendedOf extended, Overflow overflow) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (BeyondStored(values[i])) overflow();
  for (std::uint32_t i = 0; i < count; ++i) values[i] = NarrowValue(extended(i));
}

// Narrows count values at once (see NarrowDoubles), each redone from
// extended(i) when the batch has a case the doubles cannot decide.
template <class ExtendedOf, class Overflow = NoFirstError>
XOR_INLINE void NarrowBatch(double* values, std::uint32_t count, ExtendedOf extended, Overflow overflow = {}) {
  if (!NarrowDoubles(values, count)) [[unlikely]]
    NarrowAgain(values, count, extended, overflow);
}
// The same, also leaving each result's six bytes in packed.
template <class ExtendedOf, class Overflow = NoFirstError>
XOR_INLINE void NarrowPackBatch(double* values, std::uint64_t* packed, std::uint32_t count, ExtendedOf extended,
                                Overflow overflow = {}) {
  if (!NarrowPackDoubles(values, packed, count)) [[unlikely]] {
    NarrowAgain(values, count, extended, overflow);
    PackDoubles(values, packed, count);
  }
}
// After a batch of near values was flagged (NarrowNearDoubles): every value
// formed again from extended(i) and narrowed as NarrowBatch does.
template <class ExtendedOf, class Overflow = NoFirstError>
XOR_INLINE void FormAgain(double* values, std::uint32_t count, ExtendedOf extended, Overflow overflow = {}) {
  for (std::uint32_t i = 0; i < count; ++i) values[i] = ToDouble(extended(i));
  NarrowBatch(values, count, extended, overflow);
}
// The same, also leaving each result's six bytes in packed.
template <class ExtendedOf, class Overflow = NoFirstError>
XOR_INLINE void FormPackAgain(double* values, std::uint64_t* packed, std::uint32_t count, ExtendedOf extended,
                              Overflow overflow = {}) {
  for (std::uint32_t i = 0; i < count; ++i) values[i] = ToDouble(extended(i));
  NarrowPackBatch(values, packed, count, extended, overflow);
}

// The six bytes of a batch's values, as the packing leaves them: filled
// before any read. Off x86-64 GCC cannot always follow that through the
// calls left in place and warns that they may be read unset
// (-Wmaybe-uninitialized); there they start at zero.
template <std::uint32_t Max>
struct PackedBatch {
#if defined(__x86_64__)
  std::uint64_t at[Max + Spare];
#else
  std::uint64_t at[Max + Spare]{};
#endif
};
// Stores packed value i into field(i).
template <std::uint32_t Max, class Field>
XOR_INLINE void StorePackedBatch(const PackedBatch<Max>& packed, std::uint32_t count, Field field) {
  AssumeAtMost<Max>(count);
XOR_UNROLL
  for (std::uint32_t i = 0; i < count; ++i) StorePacked(field(i), packed.at[i]);
}

// NarrowPackBatch, then stores value i into field(i); without Store,
// NarrowBatch alone (a run's later steps keep the values).
template <std::uint32_t Max, bool Store = true, class ExtendedOf, class Field, class Overflow = NoFirstError>
XOR_INLINE void NarrowStoreBatch(double* values, std::uint32_t count, ExtendedOf extended, Field field,
                                 Overflow overflow = {}) {
  AssumeAtMost<Max>(count);
  if constexpr (Store) {
    PackedBatch<Max> packed;
    NarrowPackBatch(values, packed.at, count, extended, overflow);
    StorePackedBatch(packed, count, field);
  } else {
    NarrowBatch(values, count, extended, overflow);
  }
}

// The same for count values formed by near(i, rare) as doubles within a
// bound below Slack + 1 ulps of their extended values (NarrowNearPackDoubles),
// the batch formed again from extended(i) where one is in doubt; without
// Store, nothing stored.
template <std::uint32_t Max, std::uint32_t Slack, bool Store = true, class Near, class ExtendedOf, class Field,
          class Overflow = NoFirstError>
XOR_INLINE void NarrowNearStoreBatch(double* values, std::uint32_t count, Near near, ExtendedOf extended, Field field,
                                     Overflow overflow = {}) {
  AssumeAtMost<Max>(count);
  if constexpr (Store) {
    PackedBatch<Max> packed;
    if (!NarrowNearPackDoubles<Slack>(values, packed.at, count, near)) [[unlikely]]
      FormPackAgain(values, packed.at, count, extended, overflow);
    StorePackedBatch(packed, count, field);
  } else {
    if (!NarrowNearDoubles<Slack>(values, count, near)) [[unlikely]]
      FormAgain(values, count, extended, overflow);
  }
}

// count sums side by side, each term(n, k) added for k = 1..terms from 0 and
// rounded after every term; left in sum, spare included. A term of each
// sum per batch: weights(n, k), lanes n .. n + Lanes - 1, times input(k),
// added to the sums so far as doubles (TermNear), and again the extended
// way where the batch is in doubt. The spare lanes' weights are 0, so that
// their sums stay 0. The sums so far stay in vectors from one term to the
// next (in registers once unrolled); only a batch in doubt goes by memory.
template <std::uint32_t Max, std::uint32_t MaxTerms, class Term, class Weights, class Input,
          class Overflow = NoFirstError>
XOR_INLINE void RunningSums(double* sum, std::uint32_t count, std::uint32_t terms, Term term, Weights weights,
                            Input input, Overflow overflow = {}) {
  using namespace extended_formulas;
  using real48_detail::Lanes;
  using real48_detail::Vec;
  AssumeAtMost<Max>(count);
  AssumeAtMost<MaxTerms>(terms);
  constexpr std::uint32_t maxVectors = (Max + Spare) / Lanes;
  const std::uint32_t vectors = (count + Spare) / Lanes;
  Doubles last[maxVectors];
XOR_UNROLL
  for (std::uint32_t j = 0; j < maxVectors; ++j) last[j] = Doubles{};
XOR_UNROLL
  for (std::uint32_t k = 1; k <= terms; ++k) {
    const Doubles x = real48_detail::SplatDouble(input(k));
    Doubles next[maxVectors];
    Vec rare{};
XOR_UNROLL
    for (std::uint32_t j = 0; j < vectors; ++j) {
      Vec own{}, unused;
      next[j] = reinterpret_cast<Doubles>(real48_detail::NarrowNearLanes<budget::TermSlack, false>(
          TermNear(last[j], weights(j * Lanes, k), x, own), own, unused));
      rare |= own;
    }
    if (real48_detail::AnySet(rare)) [[unlikely]] {
      double before[Max + Spare], after[Max + Spare];
      for (std::uint32_t j = 0; j < vectors; ++j) std::memcpy(before + j * Lanes, &last[j], sizeof last[j]);
      ClearSpare(after, count);
      FormAgain(after, count, [&](std::uint32_t n) { return AsExtended(before[n]) + term(n, k); }, overflow);
      for (std::uint32_t j = 0; j < vectors; ++j) std::memcpy(&next[j], after + j * Lanes, sizeof next[j]);
    }
XOR_UNROLL
    for (std::uint32_t j = 0; j < vectors; ++j) last[j] = next[j];
  }
XOR_UNROLL
  for (std::uint32_t j = 0; j < vectors; ++j) std::memcpy(sum + j * Lanes, &last[j], sizeof last[j]);
}

// The weighted sums of a layer's count neurons: each its incoming values
// times its weights plus its bias, rounded after every term, stored into the
// neuron's sum and left in sums as stored. The weights and biases are
// widened first, as one batch, into their Kept copies (w(n)[k], b(n)); with
// FromKept, run holds them instead (a run's later step), in UpdateAll's
// order: neuron n's weights from run[n * (terms + 1)], then its bias; each
// lane is loaded from there, the spare lanes 0; and the sums are not stored.
//
// Taken one neuron after the other, each sum is followed by afterSum(sum);
// for hidden neurons that is the logistic, whose runtime error comes before
// a later neuron's sum overflows. Side by side that order is lost, so when a
// sum is found beyond the range the layer is run again in that order, to
// meet the error it meets first.
template <std::uint32_t Max, bool FromKept, class NeuronAt, class WeightsAt, class BiasAt, class Incoming,
          class AfterSum>
XOR_INLINE void WeightedSums(double* sums, std::uint32_t count, NeuronAt neuron, WeightsAt w, BiasAt b,
                             std::uint32_t terms, Incoming incoming, AfterSum afterSum, const double* run = nullptr) {
  using real48_detail::Doubles;
  AssumeAtMost<Max>(count);
  AssumeAtMost<MaxWeights>(terms);
  // Weights of term k at (k-1)*stride, the biases after them, each group
  // followed by its spare lanes, 0: they feed the spare sums only.
  const std::uint32_t stride = count + Spare;
  double wide[FromKept ? 1 : (Max + Spare) * (MaxWeights + 1) + Spare];
  // Term k of neuron n (k = 0: the bias), and lanes n, n + 1 of term k.
  auto at = [&](std::uint32_t n, std::uint32_t k) -> double {
    if constexpr (FromKept)
      return run[n * (terms + 1) + (k == 0 ? terms : k - 1)];
    else
      return wide[(k == 0 ? terms : k - 1) * stride + n];
  };
  auto lanes = [&](std::uint32_t n, std::uint32_t k) {
    if constexpr (FromKept) {
      static_assert(real48_detail::Lanes == 2);
      return Doubles{at(n, k), n + 1 < count ? at(n + 1, k) : 0.0};
    } else {
      return real48_detail::LoadDoubles(wide + (k == 0 ? terms : k - 1) * stride + n);
    }
  };
  if constexpr (!FromKept) {
    std::uint64_t raw[(Max + Spare) * (MaxWeights + 1) + Spare];
XOR_UNROLL
    for (std::uint32_t k = 0; k <= terms; ++k) {
XOR_UNROLL
      for (std::uint32_t n = 0; n < count; ++n) raw[k * stride + n] = RawAt(neuron(n), WeightAt(k == terms ? 0 : k + 1));
      ClearSpare(raw + k * stride, count);
    }
    ClearSpare(raw, (terms + 1) * stride);
    WidenDoubles(raw, wide, (terms + 1) * stride);
XOR_UNROLL
    for (std::uint32_t k = 1; k <= terms; ++k)
XOR_UNROLL
      for (std::uint32_t n = 0; n < count; ++n) w(n)[k] = Kept{at(n, k)};
XOR_UNROLL
    for (std::uint32_t n = 0; n < count; ++n) b(n) = Kept{at(n, 0)};
  }

  auto term = [&](std::uint32_t n, std::uint32_t k) { return AsExtended(at(n, k)) * incoming(k); };
  auto input = [&](std::uint32_t k) { return incoming(k).value; };
  auto inOrder = [&] {
    for (std::uint32_t n = 0; n < count; ++n) {
      Extended s = ToExtended(0);
      for (std::uint32_t k = 1; k <= terms; ++k) s = ToExtended(NarrowValue(s + term(n, k)));
      afterSum(NarrowValue(s + AsExtended(at(n, 0))));
    }
  };
  double sum[Max + Spare];
  RunningSums<Max, MaxWeights>(sum, count, terms, term, lanes, input, inOrder);
  NarrowNearStoreBatch<Max, extended_formulas::budget::SumSlack, !FromKept>(
      sums, count,
      [&](std::uint32_t n, real48_detail::Vec&, real48_detail::Vec& reached) {
        return extended_formulas::SumNear(real48_detail::LoadDoubles(sum + n), lanes(n, 0), reached);
      },
      [&](std::uint32_t n) { return AsExtended(sum[n]) + AsExtended(at(n, 0)); },
      [&](std::uint32_t n) -> Real48& { return neuron(n).sum; }, inOrder);
}

// The quick forms of count stored sums (the spare lanes' 0), two at a time:
// the slopes into slope, and with outputs the logistics into outputs as
// stored values. False where a value is in doubt or a slope lies outside
// its domain; outputsDecided then says whether the outputs are decided.
template <bool WithOutputs>
XOR_INLINE bool QuickForms(const double* sums, std::uint32_t count, double* slope, double* outputs,
                           bool& outputsDecided) {
  using namespace quick_logistic;
  PairFlags doubt{}, outside{};
  for (std::uint32_t i = 0; i < count; i += 2) {
    Pair x;
    std::memcpy(&x, sums + i, sizeof x);
    const Pair p = Pow2(x, doubt);
    if constexpr (WithOutputs) {
      const Pair g = NarrowNear<budget::OutputSlack>(Logistic(x, p), doubt);
      std::memcpy(outputs + i, &g, sizeof g);
    }
    const Pair d = Slope(x, p, outside);
    std::memcpy(slope + i, &d, sizeof d);
  }
  outputsDecided = (doubt[0] | doubt[1]) == 0;
  return ((doubt[0] | doubt[1] | outside[0] | outside[1])) == 0;
}

// The extended g of hidden layer l from its stored sums.
template <class Shape>
XOR_INLINE void FormLogistics(PassValues<Shape>& v, std::uint32_t count, std::uint32_t l, const double* sums) {
XOR_UNROLL
  for (std::uint32_t n = 1; n <= count; ++n) v.g[n][l] = KeepExtended(Logistic(sums[n - 1]));
  MarkLogistics(v.kept, l);
}

// Hidden layer l from the inputs or the layer below, as v holds them: the
// neurons side by side. Each output from its quick logistic where that
// decides it; where one is in doubt, the layer's the extended way. With
// FromKept (a run's later step) the sums and outputs are kept in v alone.
template <class Shape, LogisticsKept Keep = LogisticsKept::All, bool FromKept = false>
void ForwardHidden(Net& net, Shape shape, PassValues<Shape>& v, std::uint32_t l) {
  auto neuron = [&](std::uint32_t n) -> Neuron& { return net.hidden[n + 1][l]; };
  auto weights = [&](std::uint32_t n) -> auto& { return v.hiddenWeight[n + 1][l]; };
  auto bias = [&](std::uint32_t n) -> Kept& { return v.hiddenBias[n + 1][l]; };
  // The sums start at 0: over the software type's calls GCC cannot see that
  // the batch fills them before the quick forms read them, and warns.
  double sums[Shape::maxNeurons + Spare]{}, out[Shape::maxNeurons + Spare];
  auto logistic = [](double sum) {
    if (ExpOfNegatedFails(sum)) Logistic(sum);
  };
  const double* run = FromKept ? v.run + RunUpdate(shape, l) : nullptr;
  if (l == 1)
    WeightedSums<Shape::maxNeurons, FromKept>(sums, shape.neurons, neuron, weights, bias, shape.inputs,
                                    [&](std::uint32_t k) -> Kept { return v.inputs[k]; }, logistic, run);
  else
    WeightedSums<Shape::maxNeurons, FromKept>(sums, shape.neurons, neuron, weights, bias, shape.neurons,
                                    [&](std::uint32_t k) -> Kept { return v.out[k][l - 1]; }, logistic, run);
  MarkWeights(v.kept, l);
  if constexpr (FromKept) {
XOR_UNROLL
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.sum[n][l] = Kept{sums[n - 1]};
  }
  auto field = [&](std::uint32_t n) -> Real48& { return net.hidden[n + 1][l].output; };
  if constexpr (Keep == LogisticsKept::WhereNeeded) {
    bool decided;
    const bool quick = QuickForms<true>(sums, shape.neurons, v.slope[l], out, decided);
    // A quick form flags every |sum| of 2^9 or more, so a logistic that
    // fails is met the extended way below.
    if (decided) [[likely]] {
      if constexpr (!FromKept) {
        PackedBatch<Shape::maxNeurons> packed;
        PackDoubles(out, packed.at, shape.neurons);
        StorePackedBatch(packed, shape.neurons, field);
      }
XOR_UNROLL
      for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.out[n][l] = Kept{out[n - 1]};
      if (quick) [[likely]] {
        v.quickSlopes |= 1u << l;
      } else {
        TookQuick(QuickPath::Slopes);
        FormLogistics(v, shape.neurons, l, sums);
      }
      return;
    }
    TookQuick(QuickPath::Outputs);
  }
  // No sum overflowed, so the first logistic to fail is the first error.
XOR_UNROLL
  for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
    v.g[n][l] = KeepExtended(Logistic(sums[n - 1]));
    out[n - 1] = v.g[n][l].high;
  }
  MarkLogistics(v.kept, l);
  ClearSpare(out, shape.neurons);
  NarrowStoreBatch<Shape::maxNeurons, !FromKept>(out, shape.neurons, [&](std::uint32_t n) { return v.g[n + 1][l]; },
                                                 field);
XOR_UNROLL
  for (std::uint32_t n = 1; n <= shape.neurons; ++n) v.out[n][l] = Kept{out[n - 1]};
}

// The linear output neurons from the top hidden layer as v holds it; with
// FromKept, their sums kept in v alone.
template <class Shape, bool FromKept = false>
void ForwardOutputs(Net& net, Shape shape, PassValues<Shape>& v) {
  // From 0, as in ForwardHidden: over the software type's calls GCC cannot
  // see that the batch fills them before they are kept, and warns.
  double sums[Shape::maxOutputs + Spare]{};
  WeightedSums<Shape::maxOutputs, FromKept>(
      sums, shape.outputs, [&](std::uint32_t o) -> Neuron& { return net.outputs[o + 1]; },
      [&](std::uint32_t o) -> auto& { return v.outputWeight[o + 1]; },
      [&](std::uint32_t o) -> Kept& { return v.outputBias[o + 1]; }, shape.neurons,
      [&](std::uint32_t k) -> Kept { return v.out[k][shape.layers]; }, [](double) {},
      FromKept ? v.run + RunUpdate(shape, shape.layers + 1u) : nullptr);
  MarkWeights(v.kept, 0);
  if constexpr (FromKept) {
XOR_UNROLL
    for (std::uint32_t o = 1; o <= shape.outputs; ++o) v.outputSum[o] = v.output[o] = Kept{sums[o - 1]};
  } else {
XOR_UNROLL
    for (std::uint32_t o = 1; o <= shape.outputs; ++o) net.outputs[o].output = net.outputs[o].sum;
  }
}

// The stored inputs as v keeps them.
template <class Shape>
XOR_INLINE void KeepInputs(const Net& net, Shape shape, PassValues<Shape>& v) {
XOR_UNROLL
  for (std::uint32_t k = 1; k <= shape.inputs; ++k) v.inputs[k] = Kept{StoredDouble(net.inputs[k])};
}

// Hidden layers bottom up, then the linear output neurons; valid afterwards.
// With FromKept, v.run already holds the weights and biases the record
// lacks, and v keeps the sums and outputs the record then lacks too.
template <class Shape, bool FromKept = false>
void Forward(Net& net, Shape shape, PassValues<Shape>& v) {
  KeepInputs(net, shape, v);
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    ForwardHidden<Shape, LogisticsKept::WhereNeeded, FromKept>(net, shape, v, l);
  ForwardOutputs<Shape, FromKept>(net, shape, v);
  net.valid = true;
}

// What Forward leaves in v, taken from a record whose outputs are valid
// (with All, every g).
template <class Shape, LogisticsKept Keep = LogisticsKept::All>
void Recall(const Net& net, Shape shape, PassValues<Shape>& v) {
  KeepInputs(net, shape, v);
  for (std::uint32_t l = 1; l <= shape.layers; ++l) {
    double sums[Shape::maxNeurons + Spare];
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) sums[n - 1] = StoredDouble(net.hidden[n][l].sum);
    ClearSpare(sums, shape.neurons);
    bool decided;
    const bool quick =
        Keep == LogisticsKept::WhereNeeded && QuickForms<false>(sums, shape.neurons, v.slope[l], nullptr, decided);
    if (quick)
      v.quickSlopes |= 1u << l;
    else
      FormLogistics(v, shape.neurons, l, sums);
    for (std::uint32_t n = 1; n <= shape.neurons; ++n) {
      const Neuron& neuron = net.hidden[n][l];
      const std::uint32_t count = l == 1 ? shape.inputs : shape.neurons;
      for (std::uint32_t k = 1; k <= count; ++k) v.hiddenWeight[n][l][k] = Kept{StoredDouble(neuron.weight[k])};
      v.hiddenBias[n][l] = Kept{StoredDouble(neuron.bias)};
      v.out[n][l] = Kept{StoredDouble(neuron.output)};
    }
    MarkWeights(v.kept, l);
  }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    for (std::uint32_t k = 1; k <= shape.neurons; ++k) v.outputWeight[o][k] = Kept{StoredDouble(net.outputs[o].weight[k])};
    v.outputBias[o] = Kept{StoredDouble(net.outputs[o].bias)};
  }
  MarkWeights(v.kept, 0);
}

// Calls visit(neuron, k, x, d, w) for every update k of every neuron in
// order (StepOf, WeightOf): step := momentum*step + d*x, then weight :=
// weight + rate*step with the step just stored; each neuron's weights, then
// its bias (k = 0), whose input is 1; w is the weight as the forward pass
// kept it (a single step's, or a run's first).
template <class Shape, class Visit>
XOR_INLINE void ForEachUpdate(Net& net, Shape shape, PassValues<Shape>& v, Visit visit) {
  auto neuron = [&](Neuron& n, std::uint32_t count, auto incoming, Kept d, auto& w, Kept& b) {
XOR_UNROLL
    for (std::uint32_t k = 1; k <= count; ++k) visit(n, k, incoming(k), d, w[k]);
    visit(n, 0u, Kept{1.0}, d, b);
  };
  const auto top = shape.layers;
  for (std::uint32_t l = 1; l <= top; ++l)
XOR_UNROLL
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      if (l == 1)
        neuron(net.hidden[i][l], shape.inputs, [&](std::uint32_t k) -> Kept { return v.inputs[k]; }, v.delta[i][l],
               v.hiddenWeight[i][l], v.hiddenBias[i][l]);
      else
        neuron(net.hidden[i][l], shape.neurons, [&](std::uint32_t k) -> Kept { return v.out[k][l - 1]; },
               v.delta[i][l], v.hiddenWeight[i][l], v.hiddenBias[i][l]);
    }
XOR_UNROLL
  for (std::uint32_t m = 1; m <= shape.outputs; ++m)
    neuron(net.outputs[m], shape.neurons, [&](std::uint32_t k) -> Kept { return v.out[k][top]; },
           v.outputDelta[m], v.outputWeight[m], v.outputBias[m]);
}

// The most updates (weights and biases) a record of the shape has.
template <class Shape>
inline constexpr std::uint32_t MaxUpdates =
    (Shape::maxNeurons * Shape::maxLayers + Shape::maxOutputs) * (Shape::maxWeights + 1);

// How UpdateAll finds the old steps and weights and where the new ones go:
// widened from the record and kept by the forward pass, and stored there (a
// single step); or as a run of steps keeps them (RunUpdates), there filled
// from the record and v first (RunStart) or holding those the step before
// left (RunNext). A run stores none of them: it writes them back
// (StoreKept).
enum class StepsKept { None, RunStart, RunNext };

// What a run of steps keeps between its steps, in ForEachUpdate's order,
// the spare lanes 0: the old steps and weights, and room for the new ones,
// which the next step reads as its old ones (no copy between the two).
struct RunUpdates {
  double* oldStep = nullptr;
  double* oldWeight = nullptr;
  double* step = nullptr;
  double* weight = nullptr;
};

// The updates are independent of one another, so they go as batches: the
// old steps widened (the old weights are those the forward pass kept, or
// in a run those the step before left),
// every new step formed and narrowed, then every new weight from the new
// steps, then both stored or kept. From doubles (UpdatesFromDoubles) each
// batch is formed near the extended values (StepNear, TermNear), and again
// the extended way where one of them is in doubt.
template <class Shape, StepsKept Keep = StepsKept::None>
XOR_INLINE void UpdateAll(Net& net, Shape shape, PassValues<Shape>& v, double rate, double momentum,
                          RunUpdates run = {}) {
  using namespace extended_formulas;
  using real48_detail::LoadDoubles;
  using real48_detail::Vec;
  constexpr std::uint32_t maxUpdates = MaxUpdates<Shape>;
  const std::uint32_t count = (shape.inputs + 1u + (shape.layers - 1u) * (shape.neurons + 1u)) * shape.neurons +
                              shape.outputs * (shape.neurons + 1u);
  constexpr bool single = Keep == StepsKept::None;
  std::uint64_t rawStep[Keep == StepsKept::RunNext ? 1 : maxUpdates + Spare];
  double ownOldStep[single ? maxUpdates + Spare : 1], ownOldWeight[single ? maxUpdates + Spare : 1],
      ownStep[single ? maxUpdates + Spare : 1], ownWeight[single ? maxUpdates + Spare : 1];
  double* const oldStep = single ? ownOldStep : run.oldStep;
  double* const oldWeight = single ? ownOldWeight : run.oldWeight;
  double* const step = single ? ownStep : run.step;
  double* const weight = single ? ownWeight : run.weight;
  // A run packs nothing: it keeps the doubles.
  constexpr bool store = single;
  // The inputs and error terms, for the doubles' forms only.
  double input[UpdatesFromDoubles ? maxUpdates + Spare : 1], errorTerm[UpdatesFromDoubles ? maxUpdates + Spare : 1];
  std::uint64_t stepBytes[store ? maxUpdates + Spare : 1], weightBytes[store ? maxUpdates + Spare : 1];
  for (std::uint32_t l = 0; l <= shape.layers; ++l) XOR_ASSERT_KEPT(v.kept, weights, l);
  std::uint32_t n = 0;
  ForEachUpdate(net, shape, v, [&](const Neuron& neuron, std::uint32_t k, Kept x, Kept d, Kept w) {
    if constexpr (Keep != StepsKept::RunNext) {
      rawStep[n] = RawAt(neuron, StepAt(k));
      oldWeight[n] = w.value;
    }
    if constexpr (UpdatesFromDoubles) {
      input[n] = x.value;
      errorTerm[n] = d.value;
    }
    ++n;
  });
  if constexpr (Keep != StepsKept::RunNext) {
    ClearSpare(oldWeight, count);
    ClearSpare(rawStep, count);
    WidenDoubles(rawStep, oldStep, count);
  }

  const Extended r = AsExtended(rate), mu = AsExtended(momentum);
  auto newWeight = [&](std::uint32_t i) { return NewWeight(AsExtended(oldWeight[i]), r, AsExtended(step[i])); };
  if constexpr (UpdatesFromDoubles) {
    ClearSpare(input, count);
    ClearSpare(errorTerm, count);
    const Doubles m = real48_detail::SplatDouble(momentum), rates = real48_detail::SplatDouble(rate);
    auto nearStep = [&](std::uint32_t i, Vec& rare) {
      return StepNear(m, LoadDoubles(oldStep + i), LoadDoubles(errorTerm + i), LoadDoubles(input + i), rare);
    };
    // The steps are independent, so only those in doubt are formed again,
    // in order: no other can end the program.
    std::uint64_t flags[maxUpdates + Spare];
    bool decided;
    if constexpr (store)
      decided = NarrowNearPackFlagged<budget::StepSlack>(step, stepBytes, flags, count, nearStep);
    else
      decided = NarrowNearFlagged<budget::StepSlack>(step, flags, count, nearStep);
    if (!decided) [[unlikely]] {
      for (std::uint32_t i = 0; i < count; ++i)
        if (flags[i] != 0)
          step[i] = NarrowValue(NewStep(mu, AsExtended(oldStep[i]), AsExtended(errorTerm[i]), AsExtended(input[i])));
      if constexpr (store) PackDoubles(step, stepBytes, count);
    }
    auto nearWeight = [&](std::uint32_t i, Vec& rare) {
      return TermNear(LoadDoubles(oldWeight + i), rates, LoadDoubles(step + i), rare);
    };
    if constexpr (store) {
      if (!NarrowNearPackDoubles<budget::TermSlack>(weight, weightBytes, count, nearWeight)) [[unlikely]]
        FormPackAgain(weight, weightBytes, count, newWeight);
    } else {
      if (!NarrowNearDoubles<budget::TermSlack>(weight, count, nearWeight)) [[unlikely]]
        FormAgain(weight, count, newWeight);
    }
  } else {
    n = 0;
    ForEachUpdate(net, shape, v, [&](const Neuron&, std::uint32_t, Kept x, Kept d, Kept) {
      step[n] = ToDouble(NewStep(mu, AsExtended(oldStep[n]), d, x));
      ++n;
    });
    ClearSpare(step, count);
    bool decided;
    if constexpr (store)
      decided = NarrowPackDoubles(step, stepBytes, count);
    else
      decided = NarrowDoubles(step, count);
    if (!decided) [[unlikely]] {
      n = 0;
      ForEachUpdate(net, shape, v, [&](const Neuron&, std::uint32_t, Kept x, Kept d, Kept) {
        step[n] = NarrowValue(NewStep(mu, AsExtended(oldStep[n]), d, x));
        ++n;
      });
      if constexpr (store) PackDoubles(step, stepBytes, count);
    }
    for (std::uint32_t i = 0; i < count + Spare; ++i) weight[i] = ToDouble(newWeight(i));
    if constexpr (store)
      NarrowPackBatch(weight, weightBytes, count, newWeight);
    else
      NarrowBatch(weight, count, newWeight);
  }

  // A run's new steps and weights stay where they were narrowed: each is
  // the stored value, exactly.
  if constexpr (store) {
    n = 0;
    ForEachUpdate(net, shape, v, [&](Neuron& neuron, std::uint32_t k, Kept, Kept, Kept&) {
      StorePacked(StepOf(neuron, k), stepBytes[n]);
      StorePacked(WeightOf(neuron, k), weightBytes[n]);
      ++n;
    });
  }
}

// What a run keeps, into the record: the steps and weights (UpdateAll's,
// in its order), the sums, outputs and error terms.
template <class Shape>
void StoreKept(Net& net, Shape shape, PassValues<Shape>& v, const double* steps, const double* weights) {
  std::uint32_t n = 0;
  ForEachUpdate(net, shape, v, [&](Neuron& neuron, std::uint32_t k, Kept, Kept, Kept&) {
    StoreDouble(StepOf(neuron, k), steps[n]);
    StoreDouble(WeightOf(neuron, k), weights[n]);
    ++n;
  });
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) {
      Neuron& neuron = net.hidden[i][l];
      StoreDouble(neuron.sum, v.sum[i][l].value);
      StoreDouble(neuron.output, v.out[i][l].value);
      StoreDouble(neuron.delta, v.delta[i][l].value);
    }
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    Neuron& neuron = net.outputs[o];
    StoreDouble(neuron.sum, v.outputSum[o].value);
    StoreDouble(neuron.output, v.output[o].value);
    StoreDouble(neuron.delta, v.outputDelta[o].value);
  }
}

// The stored sums and the output neurons' outputs as a run keeps them, for
// its later steps.
template <class Shape>
void KeepSums(const Net& net, Shape shape, PassValues<Shape>& v) {
  for (std::uint32_t l = 1; l <= shape.layers; ++l)
    for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.sum[i][l] = Kept{StoredDouble(net.hidden[i][l].sum)};
  for (std::uint32_t o = 1; o <= shape.outputs; ++o) {
    v.outputSum[o] = Kept{StoredDouble(net.outputs[o].sum)};
    v.output[o] = Kept{StoredDouble(net.outputs[o].output)};
  }
}

// Clears the output error terms, then forms the trained neuron's: (t - o)
// times its quick slope, t - o in double, where that decides it; else the
// extended form, which also meets its exponential's runtime error (the
// quick forms flag every |sum| of 2^9 or more). With ToKept (a run's later
// step) from the sum v keeps, into v alone.
template <class Shape, bool ToKept = false>
void OutputDelta(Net& net, Shape shape, PassValues<Shape>& v, std::uint16_t index, Real48 target) {
XOR_UNROLL
  for (std::uint32_t m = 1; m <= shape.outputs; ++m) {
    if constexpr (!ToKept) net.outputs[m].delta = Real48{};
    v.outputDelta[m] = Kept{0.0};
  }
  Neuron& trained = net.outputs[index];
  const double sum = ToKept ? v.outputSum[index].value : StoredDouble(trained.sum);
  const double output = ToKept ? v.output[index].value : StoredDouble(trained.output);
  bool doubt = false;
  namespace ql = quick_logistic;
  const double slope = ql::Slope(sum, ql::Pow2(sum, doubt), doubt);
  double d = ql::NarrowNear<ql::budget::ErrorTermSlack>(ql::ErrorTerm(StoredDouble(target) - output, slope), doubt);
  if (!doubt) [[likely]] {
    if constexpr (!ToKept) StoreDouble(trained.delta, d);
  } else {
    TookQuick(QuickPath::OutputErrorTerm);
    d = NarrowValue(OutputErrorTerm(sum, AsExtended(output), Widen(target)));
    if constexpr (!ToKept) StoreDouble(trained.delta, d);
  }
  if (index <= shape.outputs) v.outputDelta[index] = Kept{d};
}

// The error terms of hidden layer l from those of the layer above, side by
// side as in Forward: from the quick slopes where v holds them and they
// decide every term; else from g, formed first where v lacks it. With
// ToKept (a run's later step) the weights above are read from v.run, where
// each neuron's lie side by side (each lane loaded from there, the spare
// lanes 0), and the sums from v; the error terms go into v alone.
template <class Shape, bool ToKept = false>
void BackwardHidden(Net& net, Shape shape, PassValues<Shape>& v, std::uint32_t l) {
  double s[Shape::maxNeurons + Spare], delta[Shape::maxNeurons + Spare];
  const bool quick = (v.quickSlopes >> l) & 1u;
  assert(quick || ((v.kept.logistics >> l) & 1u));
  XOR_ASSERT_KEPT(v.kept, weights, l == shape.layers ? 0 : l + 1);
  // Each neuron m of the layer above: its weights from this layer's neurons
  // i as a row, the spare lanes 0, and its error term.
  constexpr std::uint32_t maxAbove = Shape::maxNeurons > Shape::maxOutputs ? Shape::maxNeurons : Shape::maxOutputs;
  double row[ToKept ? 1 : maxAbove][Shape::maxNeurons + Spare], aboveDelta[maxAbove];
  const double* const run = ToKept ? v.run + RunUpdate(shape, l + 1) : nullptr;
  // Weight i of neuron m above (both from 0).
  auto weightAt = [&](std::uint32_t i, std::uint32_t m) -> double {
    if constexpr (ToKept)
      return run[m * (shape.neurons + 1u) + i];
    else
      return row[m][i];
  };
  auto gather = [&]<std::uint32_t MaxCount>(std::uint32_t above, auto weights, auto errorTerm) {
    AssumeAtMost<MaxCount>(above);
XOR_UNROLL
    for (std::uint32_t m = 1; m <= above; ++m) {
      if constexpr (!ToKept) {
XOR_UNROLL
        for (std::uint32_t i = 0; i < shape.neurons; ++i) row[m - 1][i] = weights(m)[i + 1].value;
        ClearSpare(row[m - 1], shape.neurons);
      }
      aboveDelta[m - 1] = errorTerm(m).value;
    }
  };
  auto weights = [&](std::uint32_t i, std::uint32_t m) {
    if constexpr (ToKept) {
      static_assert(real48_detail::Lanes == 2);
      const double* at = run + (m - 1) * (shape.neurons + 1u) + i;
      return i + 1 < shape.neurons ? real48_detail::LoadDoubles(at) : real48_detail::Doubles{at[0], 0.0};
    } else {
      return real48_detail::LoadDoubles(row[m - 1] + i);
    }
  };
  auto input = [&](std::uint32_t m) { return aboveDelta[m - 1]; };
  auto term = [&](std::uint32_t i, std::uint32_t m) { return AsExtended(weightAt(i, m - 1)) * AsExtended(input(m)); };
  if (l == shape.layers) {
    gather.template operator()<Shape::maxOutputs>(
        shape.outputs, [&](std::uint32_t m) -> auto& { return v.outputWeight[m]; },
        [&](std::uint32_t m) -> Kept& { return v.outputDelta[m]; });
    RunningSums<Shape::maxNeurons, Shape::maxOutputs>(s, shape.neurons, shape.outputs, term, weights, input);
  } else {
    gather.template operator()<Shape::maxNeurons>(
        shape.neurons, [&](std::uint32_t m) -> auto& { return v.hiddenWeight[m][l + 1]; },
        [&](std::uint32_t m) -> Kept& { return v.delta[m][l + 1]; });
    RunningSums<Shape::maxNeurons, Shape::maxNeurons>(s, shape.neurons, shape.neurons, term, weights, input);
  }
  auto field = [&](std::uint32_t i) -> Real48& { return net.hidden[i + 1][l].delta; };
  if (quick) {
    using namespace quick_logistic;
    PairFlags doubt{};
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; i += 2) {
      Pair si, slope;
      std::memcpy(&si, s + i, sizeof si);
      std::memcpy(&slope, v.slope[l] + i, sizeof slope);
      const Pair d = NarrowNear<budget::ErrorTermSlack>(ErrorTerm(si, slope), doubt);
      std::memcpy(delta + i, &d, sizeof d);
    }
    if ((doubt[0] | doubt[1]) == 0) [[likely]] {
      if constexpr (!ToKept) {
        PackedBatch<Shape::maxNeurons> packed;
        PackDoubles(delta, packed.at, shape.neurons);
        StorePackedBatch(packed, shape.neurons, field);
      }
XOR_UNROLL
      for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.delta[i][l] = Kept{delta[i - 1]};
      return;
    }
    TookQuick(QuickPath::ErrorTerms);
    double sums[Shape::maxNeurons];
    for (std::uint32_t i = 1; i <= shape.neurons; ++i)
      sums[i - 1] = ToKept ? v.sum[i][l].value : StoredDouble(net.hidden[i][l].sum);
    FormLogistics(v, shape.neurons, l, sums);
  }
  auto formed = [&](std::uint32_t i) {
    const Extended gi = v.g[i + 1][l];
    return (gi * (ToExtended(1) - gi)) * AsExtended(s[i]);
  };
  if constexpr (UpdatesFromDoubles) {
    double high[Shape::maxNeurons + Spare], low[Shape::maxNeurons + Spare];
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; ++i) {
      high[i] = v.g[i + 1][l].high;
      low[i] = v.g[i + 1][l].low;
    }
    ClearSpare(high, shape.neurons);
    ClearSpare(low, shape.neurons);
    NarrowNearStoreBatch<Shape::maxNeurons, extended_formulas::budget::DeltaSlack, !ToKept>(
        delta, shape.neurons,
        [&](std::uint32_t i, real48_detail::Vec&) {
          using real48_detail::LoadDoubles;
          return extended_formulas::DeltaNear(LoadDoubles(high + i), LoadDoubles(low + i), LoadDoubles(s + i));
        },
        formed, field);
  } else {
XOR_UNROLL
    for (std::uint32_t i = 0; i < shape.neurons; ++i) delta[i] = ToDouble(formed(i));
    ClearSpare(delta, shape.neurons);
    NarrowStoreBatch<Shape::maxNeurons, !ToKept>(delta, shape.neurons, formed, field);
  }
XOR_UNROLL
  for (std::uint32_t i = 1; i <= shape.neurons; ++i) v.delta[i][l] = Kept{delta[i - 1]};
}

// Error terms from the output layer down, then every neuron's update.
template <class Shape>
void Backward(Net& net, Shape shape, PassValues<Shape>& v, std::uint16_t index, Real48 target, Real48 rate,
              Real48 momentum) {
  OutputDelta(net, shape, v, index, target);
  for (std::uint32_t l = shape.layers; l >= 1; --l) BackwardHidden(net, shape, v, l);
  UpdateAll(net, shape, v, StoredDouble(rate), StoredDouble(momentum));
  net.valid = false;
}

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
  auto backward = [&]<StepsKept Keep>() {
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
  backward.template operator()<StepsKept::RunStart>();
  while (source.next(source.context, step)) {
    AssertStepKeepsContract(net, step, true);
    v.quickSlopes = 0;
    v.kept = {};
    Forward<Shape, true>(net, shape, v);
    report();
    backward.template operator()<StepsKept::RunNext>();
  }
  stores.WriteBack();
}

#undef XOR_ASSERT_KEPT
#undef XOR_INLINE

}  // namespace xt
