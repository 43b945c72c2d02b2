// The extended pass's batches: values that do not depend on one another,
// formed side by side as doubles near their extended values
// (double-forms.h), widened, narrowed and packed two at a time with vector
// integer operations, and formed again the extended way where one is in
// doubt; the weighted and running sums built on them. Internal to the unit.
#pragma once

#include "net/extended/double-forms.h"
#include "net/extended/formulas.h"
#include "numeric/simd/arch.h"

namespace xt {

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
// before any read. Where the passes are not unrolled, GCC cannot always
// follow that through the calls left in place and warns that they may be
// read unset (-Wmaybe-uninitialized); there they start at zero.
template <std::uint32_t Max>
struct PackedBatch {
#if XOR_TARGET(UNROLLED_PASSES)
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
  // cppcheck-suppress uninitvar ; each caller packs the first count values before (as at its call)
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
    // cppcheck-suppress uninitvar ; the packing above fills packed.at up to the count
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
    // cppcheck-suppress uninitvar ; the packing above fills packed.at up to the count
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
      FormAgain(after, count, [&](std::uint32_t n) { return SumOf(AsExtended(before[n]), term(n, k)); }, overflow);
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

  auto term = [&](std::uint32_t n, std::uint32_t k) { return TermOf(AsExtended(at(n, k)), incoming(k)); };
  auto input = [&](std::uint32_t k) { return incoming(k).value; };
  auto inOrder = [&] {
    for (std::uint32_t n = 0; n < count; ++n) {
      Extended s = ToExtended(0);
      for (std::uint32_t k = 1; k <= terms; ++k) s = ToExtended(NarrowValue(SumOf(s, term(n, k))));
      afterSum(NarrowValue(SumOf(s, AsExtended(at(n, 0)))));
    }
  };
  double sum[Max + Spare];
  RunningSums<Max, MaxWeights>(sum, count, terms, term, lanes, input, inOrder);
  NarrowNearStoreBatch<Max, extended_formulas::budget::SumSlack, !FromKept>(
      sums, count,
      [&](std::uint32_t n, real48_detail::Vec&, real48_detail::Vec& reached) {
        return extended_formulas::SumNear(real48_detail::LoadDoubles(sum + n), lanes(n, 0), reached);
      },
      [&](std::uint32_t n) { return SumOf(AsExtended(sum[n]), AsExtended(at(n, 0))); },
      [&](std::uint32_t n) -> Real48& { return neuron(n).sum; }, inOrder);
}

}  // namespace xt
