// The lanes pass's quick form: one training pass of L runs at once, one
// per lane, in plain double arithmetic on compiler vectors (GCC's and
// Clang's vector_size; fused multiply-adds where the target has them,
// numeric/simd/lanes.h), with each stored value narrowed to the 40-bit grid
// and each lane flagged where a value lies too close to a midpoint for its
// bound (lanes-budget.h), or where the extended form could meet a runtime
// error. No lane reads another. Included by one source per target form,
// each in its own namespace XOR_LANES_FORM.
#pragma once

#include <cstdint>
#include <cstring>

#include "net/lanes/lanes-budget.h"
#include "net/lanes/lanes-forms.h"
#include "net/lanes/lanes.h"
#include "numeric/simd/lanes.h"
#include "numeric/simd/target.h"

#ifndef XOR_LANES_FORM
#error "XOR_LANES_FORM names the target form's namespace"
#endif

namespace xt::lanes {

inline namespace XOR_LANES_FORM {

#define XOR_LANES_INLINE [[gnu::always_inline]] inline

template <int L>
struct Vectors {
  typedef double V __attribute__((vector_size(8 * L)));
  typedef std::int64_t I __attribute__((vector_size(8 * L)));
  typedef std::uint64_t U __attribute__((vector_size(8 * L)));
};

template <int L>
struct Quick {
  using V = typename Vectors<L>::V;
  using I = typename Vectors<L>::I;

  // The double's fields, and the grid of a stored value's 40 bits.
  static constexpr std::int64_t Magnitude = INT64_MAX;
  static constexpr std::int64_t Dropped = (std::int64_t{1} << 13) - 1, Half = std::int64_t{1} << 12;
  static constexpr std::int64_t BeyondBits = std::int64_t{1023 + 126} << 52;  // 2^126: the range checked the exact way
  // Below 2^-127 the zero rule may decide.
  static constexpr std::int64_t TinyEnd = std::int64_t{1023 - 127} << 52;
  static constexpr std::int64_t QuickBits = std::int64_t{1023 + budget::QuickRangeLog} << 52;
  // The slacks of the values formed from the quick exponential, fused or not.
  static constexpr int LogisticSlack = simd::Fused ? budget::FusedLogisticSlack : budget::LogisticSlack;
  static constexpr int HiddenTermSlack = simd::Fused ? budget::FusedHiddenTermSlack : budget::HiddenTermSlack;
  static constexpr int OutputTermSlack = simd::Fused ? budget::FusedOutputTermSlack : budget::OutputTermSlack;
  static constexpr double Coefficients[budget::SeriesDegree + 1] = {
      budget::Coefficient(0),  budget::Coefficient(1), budget::Coefficient(2),  budget::Coefficient(3),
      budget::Coefficient(4),  budget::Coefficient(5), budget::Coefficient(6),  budget::Coefficient(7),
      budget::Coefficient(8),  budget::Coefficient(9), budget::Coefficient(10), budget::Coefficient(11),
      budget::Coefficient(12), budget::Coefficient(13)};

  XOR_LANES_INLINE static V Load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  XOR_LANES_INLINE static void Put(double *p, V v) { std::memcpy(p, &v, sizeof v); }
  XOR_LANES_INLINE static I LoadI(const std::int64_t *p) {
    I v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  XOR_LANES_INLINE static void PutI(std::int64_t *p, I v) { std::memcpy(p, &v, sizeof v); }
  XOR_LANES_INLINE static I Bits(V v) { return __builtin_bit_cast(I, v); }
  XOR_LANES_INLINE static V FromBits(I i) { return __builtin_bit_cast(V, i); }
  XOR_LANES_INLINE static I Int(std::int64_t x) { return I{} + x; }
  XOR_LANES_INLINE static V Real(double x) { return V{} + x; }
  // Shifts of non-negative lanes as logical shifts, which every target
  // has for 64-bit lanes (AVX2 has no arithmetic one).
  XOR_LANES_INLINE static I ShiftRight(I x, int n) {
    using U = typename Vectors<L>::U;
    return __builtin_bit_cast(I, __builtin_bit_cast(U, x) >> n);
  }
  // a + b wrapping, as the processor adds.
  XOR_LANES_INLINE static I Add(I a, I b) {
    using U = typename Vectors<L>::U;
    return __builtin_bit_cast(I, __builtin_bit_cast(U, a) + __builtin_bit_cast(U, b));
  }
  XOR_LANES_INLINE static I Field(V v) { return ShiftRight(Bits(v) & Magnitude, 52); }
  XOR_LANES_INLINE static I Max0(I c) { return c & (c > 0); }
  XOR_LANES_INLINE static I Select(I mask, I a, I b) { return (mask & a) | (~mask & b); }

  // Whether any lane of a mask is set: one instruction where the target
  // has it (numeric/simd/lanes.h).
  XOR_LANES_INLINE static bool Any(I m) { return simd::AnyLane(m); }

  // The lanes the caller knows to be exact.
  struct NoneExact {
    XOR_LANES_INLINE I operator()() const { return I{}; }
  };

  // The lanes in doubt, gathered as the pass goes: those not running (their
  // values may be anything, so no exact form may see them: it could meet a
  // runtime error), and the largest magnitude of the values formed and of
  // the exponentials' arguments, held against their limits once (Mask).
  struct Doubt {
    I idle, range{}, exp{}, tiny = Int(-1);
    // A lane with a value of 2^126 or more, whose range only the exact form
    // can check; one with a value not zero below 2^-127 (tiny holds the
    // least magnitude less one, as unsigned: zero's is the greatest), where
    // the zero rule may decide otherwise for the extended value; an
    // exponential's argument of 2^QuickRangeLog or more.
    XOR_LANES_INLINE I Mask() const {
      return idle | (range >= BeyondBits) | (exp >= QuickBits) | BelowUnsigned(tiny, TinyEnd - 1);
    }
  };
  XOR_LANES_INLINE static I Max(I a, I b) { return a > b ? a : b; }
  XOR_LANES_INLINE static I MinUnsigned(I a, I b) {
    using U = typename Vectors<L>::U;
    const U ua = __builtin_bit_cast(U, a), ub = __builtin_bit_cast(U, b);
    return __builtin_bit_cast(I, ua < ub ? ua : ub);
  }
  // a < b as unsigned numbers, for b >= 0.
  XOR_LANES_INLINE static I BelowUnsigned(I a, std::int64_t b) {
    if constexpr (simd::UnsignedLaneCompare) {
      using U = typename Vectors<L>::U;
      return __builtin_bit_cast(U, a) < static_cast<std::uint64_t>(b);
    } else {
      return (a >= 0) & (a < b);
    }
  }

  // d narrowed to the 40-bit grid (the magnitude plus half the dropped
  // unit, a carry raising the exponent). The lanes within slack units of a
  // midpoint (and over, those whose bound the caller could not give) come
  // back in undecided, for the caller to fix (Fix) where any is, but for
  // the lanes in doubt by then (doubt.Mask(): the caller leaves them out).
  // Its magnitude joins doubt's range and tiny: a lane with a value not
  // zero below 2^-127 is in doubt, so the zero rule (zero below 2^-128) is
  // the exact path's alone. A zero stays as it is: no value here is -0
  // (a sum or a fused multiply-add gives -0 only from two -0 terms; the
  // stored values are +0 where zero, the initial sums +0, the momentum and
  // the rate positive or +0, and every factor of a product without a term
  // beside it, but a stored value or such a sum, is positive).
  XOR_LANES_INLINE static V Narrow(V d, I slack, I over, Doubt &doubt, I &undecided) {
    const I bits = Bits(d), magnitude = bits & Magnitude;
    // On the sign and the magnitude at once: a carry out of the magnitude
    // comes from a NaN alone, in doubt.
    const I up = Add(bits, Int(Half));
    // |dropped - Half| <= slack: the dropped bits of up lie within slack of
    // 0 (modulo their unit), a number of 0 .. Dropped. (For a slack of 0:
    // those bits are zero, one test.)
    undecided = over | ((Add(up, slack) & Dropped) <= slack + slack);
    doubt.range = Max(doubt.range, magnitude);
    doubt.tiny = MinUnsigned(doubt.tiny, Add(magnitude, Int(-1)));
    return FromBits(up & ~Dropped);
  }
  // The undecided lanes of result, but those exact() has, formed by
  // fix(lane) the exact way and counted in fixes. Rare: out of line.
  template <class Exact, class FixLane>
  [[gnu::noinline, gnu::cold]] static V Fix(V result, I undecided, Exact exact, FixLane fix, std::uint64_t &fixes) {
    undecided &= ~exact();
    for (int i = 0; i < L; ++i)
      if (undecided[i]) {
        result[i] = fix(i);
        ++fixes;
      }
    return result;
  }

  // The exactness of a + b = sum: its rounding error is zero (TwoSum).
  struct SumExact {
    V a, b, sum;
    XOR_LANES_INLINE I operator()() const {
      const V bPart = sum - a;
      const V error = (a - (sum - bPart)) + (b - bPart);
      return error == V{};
    }
  };
  // a + b of two stored values. Sums of two stored values are often exact
  // (operands of near exponents), and then on a midpoint as often as not:
  // so their exactness is tested here, not on the way to the exact form.
  XOR_LANES_INLINE static V SumQuick(V a, V b, Doubt &doubt, I &undecided) {
    const V near = a + b;
    const V r = Narrow(near, Int(budget::SumSlack), I{}, doubt, undecided);
    undecided &= ~SumExact{a, b, near}();
    return r;
  }
  XOR_LANES_INLINE static V SumFix(V r, I undecided, V a, V b, Fixes &f) {
    return Fix(
        r, undecided, NoneExact{}, [=](int i) { return ExactSum(a[i], b[i]); }, f.at[FixSum]);
  }
  XOR_LANES_INLINE static V Sum(V a, V b, Doubt &doubt, Fixes &f) {
    I undecided;
    const V r = SumQuick(a, b, doubt, undecided);
    if (!Any(undecided)) [[likely]]
      return r;
    return SumFix(r, undecided & ~doubt.Mask(), a, b, f);
  }

  // s + w x: exact where the product is (x is 0 or 1, or w is 0) and so is the
  // sum.
  struct TermExact {
    V s, w, x, product, sum;
    XOR_LANES_INLINE I operator()() const {
      const I plain = (x == Real(1)) | (x == V{}) | (w == V{});
      return plain & SumExact{s, product, sum}();
    }
  };
  // The slack 2^c + 1 for a product whose exponent exceeds the result's
  // by c (0 where not), over where c exceeds limit.
  XOR_LANES_INLINE static I CancelSlack(I productField, V near, std::int64_t limit, std::int64_t unit, I &over) {
    const I c = Max0(productField - Field(near));
    over = c > limit;
    return (Int(unit) << Select(over, Int(limit), c)) + 1;
  }
  // Where |y| exceeds 2^C times |near| (near formed by a fused
  // multiply-add): on the magnitudes' bits, whose order is the values'.
  template <int C>
  XOR_LANES_INLINE static I FusedOver(V near, V y) {
    return Add(Bits(near) & Magnitude, Int(std::int64_t{C} << 52)) < (Bits(y) & Magnitude);
  }
  // s + w x, its undecided lanes left to TermFix: in one rounding where
  // the target fuses it.
  XOR_LANES_INLINE static V TermQuick(V s, V w, V x, Doubt &doubt, I &undecided) {
    if constexpr (simd::Fused) {
      const V near = simd::FusedMultiplyAdd(w, x, s);
      return Narrow(near, Int(budget::FusedTermSlack), FusedOver<budget::FusedTermCancel>(near, s), doubt, undecided);
    }
    const V product = w * x;
    const V near = s + product;
    I over;
    const I slack = CancelSlack(Field(product), near, budget::MaxCancel, 1, over);
    return Narrow(near, slack, over, doubt, undecided);
  }
  XOR_LANES_INLINE static V TermFix(V r, I undecided, V s, V w, V x, Fixes &f) {
    const V product = w * x;
    return Fix(
        r, undecided, TermExact{s, w, x, product, s + product}, [=](int i) { return ExactTerm(s[i], w[i], x[i]); },
        f.at[FixTerm]);
  }
  XOR_LANES_INLINE static V Term(V s, V w, V x, Doubt &doubt, Fixes &f) {
    I undecided;
    const V r = TermQuick(s, w, x, doubt, undecided);
    if (!Any(undecided)) [[likely]]
      return r;
    return TermFix(r, undecided & ~doubt.Mask(), s, w, x, f);
  }
  // momentum step + d x, its undecided lanes left to StepFix.
  XOR_LANES_INLINE static V StepQuick(V momentum, V step, V d, V x, Doubt &doubt, I &undecided) {
    if constexpr (simd::Fused) {
      // m step rounded, its rounding error exact, d x added to the rounded
      // product in one rounding, then the error.
      const V a = momentum * step;
      const V error = simd::FusedMultiplyAdd(momentum, step, -a);
      const V near = simd::FusedMultiplyAdd(d, x, a) + error;
      return Narrow(near, Int(budget::FusedStepSlack), FusedOver<budget::FusedStepCancel>(near, a), doubt, undecided);
    }
    const V a = momentum * step;
    const V dx = d * x;
    const V near = a + dx;
    const I fa = Field(a), fb = Field(dx);
    I over;
    const I slack = CancelSlack(Select(fa > fb, fa, fb), near, budget::MaxCancel - 1, 2, over);
    return Narrow(near, slack, over, doubt, undecided);
  }
  XOR_LANES_INLINE static V StepFix(V r, I undecided, V momentum, V step, V d, V x, Fixes &f) {
    return Fix(
        r, undecided, NoneExact{}, [=](int i) { return ExactStep(momentum[i], step[i], d[i], x[i]); }, f.at[FixStep]);
  }

  // exp(-s) for |s| below 2^QuickRangeLog (else in doubt), within
  // QuickExp units of exp(-s).
  XOR_LANES_INLINE static V ExpOfNegated(V s, Doubt &doubt) {
    doubt.exp = Max(doubt.exp, Bits(s) & Magnitude);
    const V x = -s;
    const V magic = Real(0x1.8p52);
    V p = Real(Coefficients[budget::SeriesDegree]), t, r;
    if constexpr (simd::Fused) {
      // Within FusedQuickExp units.
      t = simd::FusedMultiplyAdd(x, Real(budget::Log2e), magic);
      const V n = t - magic;
      r = simd::FusedMultiplyAdd(n, Real(-budget::Ln2Low), simd::FusedMultiplyAdd(n, Real(-budget::Ln2High), x));
      for (int k = budget::SeriesDegree - 1; k >= 0; --k) p = simd::FusedMultiplyAdd(p, r, Real(Coefficients[k]));
    } else {
      t = x * Real(budget::Log2e) + magic;
      const V n = t - magic;
      r = (x - n * Real(budget::Ln2High)) - n * Real(budget::Ln2Low);
      for (int k = budget::SeriesDegree - 1; k >= 0; --k) p = p * r + Real(Coefficients[k]);
    }
    const I whole = Bits(t) - Bits(magic);
    return p * FromBits((whole + 1023) << 52);
  }
  // The magnified part of an error term's slack: 2^max(k - shift, 0) for
  // exp(sum) below 2^k, k from e = exp(-sum); over beyond 2^10.
  XOR_LANES_INLINE static I MagnifiedSlack(V e, std::int64_t base, I &over) {
    const I k = Max0(Int(1023) - Field(e) - budget::MagnificationShift);
    over = k > 10;
    return (Int(1) << Select(over, Int(10), k)) + base;
  }

  struct Logistic {
    V g, slope, e;
  };
  // 1 / (exp(-s) + 1), and the slope exp(-s) / (exp(-s) + 1)^2 for the
  // error terms.
  XOR_LANES_INLINE static Logistic LogisticOf(V s, Doubt &doubt, Fixes &f) {
    const V e = ExpOfNegated(s, doubt);
    const V a = e + 1.0;
    I undecided;
    V g = Narrow(Real(1) / a, Int(LogisticSlack), I{}, doubt, undecided);
    if (Any(undecided)) [[unlikely]]
      g = Fix(
          g, undecided & ~doubt.Mask(), NoneExact{}, [=](int i) { return ExactLogistic(s[i]); }, f.at[FixLogistic]);
    return {g, e / (a * a), e};
  }

  // The lanes not running, in doubt from the start: their values may be
  // anything, so no exact form may see them (it could meet a runtime error).
  XOR_LANES_INLINE static I Idle(const LaneRuns &runs, int base) {
    I idle;
    for (int i = 0; i < L; ++i) idle[i] = runs.running[base + i] ? 0 : -1;
    return idle;
  }

  XOR_LANES_INLINE static const double *At(const LaneValues &v, int neuron, int slot) {
    return v.at[neuron * Slots + slot];
  }
  XOR_LANES_INLINE static double *At(LaneValues &v, int neuron, int slot) { return v.at[neuron * Slots + slot]; }

  // The forward pass of the weights w for the inputs' masks (all ones for
  // 1): each neuron's sum and output into sums and outputs.
  // Three independent values of a layer's neurons at once, one test for
  // any undecided lane among them: sums of stored values, terms, logistics.
  XOR_LANES_INLINE static void Sums3(V (&r)[3], const V (&a)[3], const V (&b)[3], Doubt &doubt, Fixes &f) {
    I u[3], any{};
    for (int j = 0; j < 3; ++j) {
      r[j] = SumQuick(a[j], b[j], doubt, u[j]);
      any |= u[j];
    }
    if (Any(any)) [[unlikely]] {
      for (int j = 0; j < 3; ++j)
        if (Any(u[j])) r[j] = SumFix(r[j], u[j] & ~doubt.Mask(), a[j], b[j], f);
    }
  }
  XOR_LANES_INLINE static void Terms3(V (&r)[3], const V (&s)[3], const V (&w)[3], const V (&x)[3], Doubt &doubt,
                                      Fixes &f) {
    I u[3], any{};
    for (int j = 0; j < 3; ++j) {
      r[j] = TermQuick(s[j], w[j], x[j], doubt, u[j]);
      any |= u[j];
    }
    if (Any(any)) [[unlikely]] {
      for (int j = 0; j < 3; ++j)
        if (Any(u[j])) r[j] = TermFix(r[j], u[j] & ~doubt.Mask(), s[j], w[j], x[j], f);
    }
  }
  XOR_LANES_INLINE static void Logistics3(Logistic *g, const V *s, Doubt &doubt, Fixes &f) {
    I u[3], any{};
    for (int j = 0; j < 3; ++j) {
      const V e = ExpOfNegated(s[j], doubt);
      const V a = e + 1.0;
      g[j] = {Narrow(Real(1) / a, Int(LogisticSlack), I{}, doubt, u[j]), e / (a * a), e};
      any |= u[j];
    }
    if (Any(any)) [[unlikely]] {
      for (int j = 0; j < 3; ++j)
        if (Any(u[j])) {
          const V sum = s[j];
          g[j].g = Fix(
              g[j].g, u[j] & ~doubt.Mask(), NoneExact{}, [=](int i) { return ExactLogistic(sum[i]); }, f.at[FixLogistic]);
        }
    }
  }
  // The hidden error terms of a layer from their running sums.
  XOR_LANES_INLINE static void HiddenTerms3(V *d, const Logistic *g, const V *sums, const V (&s)[3], Doubt &doubt,
                                            Fixes &f) {
    I u[3], any{};
    for (int j = 0; j < 3; ++j) {
      I over;
      const I slack = MagnifiedSlack(g[j].e, HiddenTermSlack, over);
      d[j] = Narrow(g[j].slope * s[j], slack, over, doubt, u[j]);
      any |= u[j];
    }
    if (Any(any)) [[unlikely]] {
      for (int j = 0; j < 3; ++j)
        if (Any(u[j])) {
          const V sum = sums[j], t = s[j];
          d[j] = Fix(
              d[j], u[j] & ~doubt.Mask(), NoneExact{}, [=](int i) { return ExactHiddenTerm(sum[i], t[i]); }, f.at[FixHiddenTerm]);
        }
    }
  }

  XOR_LANES_INLINE static void Forward(const LaneValues &w, int base, I a, I b, V *sums, V *outputs,
                                       Logistic *logistics, Doubt &doubt, Fixes &f) {
    V first[3], second[3], partial[3], bias[3];
    for (int n = 0; n < 3; ++n) {
      first[n] = FromBits(Bits(Load(base + At(w, n, 0))) & a);
      second[n] = FromBits(Bits(Load(base + At(w, n, 1))) & b);
      bias[n] = Load(base + At(w, n, BiasSlot));
    }
    Sums3(partial, first, second, doubt, f);
    V layer[3];
    Sums3(layer, partial, bias, doubt, f);
    for (int n = 0; n < 3; ++n) sums[n] = layer[n];
    Logistics3(logistics, sums, doubt, f);
    for (int n = 0; n < 3; ++n) outputs[n] = logistics[n].g;
    // Layer 2, term by term for its three neurons at once.
    V s[3] = {}, weights[3], inputs[3];
    for (int k = 0; k < 3; ++k) {
      for (int n = 0; n < 3; ++n) {
        weights[n] = Load(base + At(w, 3 + n, k));
        inputs[n] = outputs[k];
      }
      V next[3];
      Terms3(next, s, weights, inputs, doubt, f);
      for (int n = 0; n < 3; ++n) s[n] = next[n];
    }
    for (int n = 0; n < 3; ++n) bias[n] = Load(base + At(w, 3 + n, BiasSlot));
    Sums3(layer, s, bias, doubt, f);
    for (int n = 0; n < 3; ++n) sums[3 + n] = layer[n];
    Logistics3(logistics + 3, sums + 3, doubt, f);
    for (int n = 0; n < 3; ++n) outputs[3 + n] = logistics[3 + n].g;
    V out{};
    for (int k = 0; k < 3; ++k) out = Term(out, Load(base + At(w, 6, k)), outputs[3 + k], doubt, f);
    sums[6] = outputs[6] = Sum(out, Load(base + At(w, 6, BiasSlot)), doubt, f);
  }

  // One training pass of every lane: the pair's draws, the forward pass,
  // the error terms and the updates with the pass's rate, from
  // runs.current into the other buffer and the record; doubt[lane] set for
  // each lane in doubt.
  // With base, lanes base .. base + L - 1 of runs.
  static void Pass(LaneRuns &runs, double rateValue, double momentumValue, std::int64_t *doubtOut, int base = 0) {
    const LaneValues &w = runs.weight[runs.current];
    const LaneValues &st = runs.step[runs.current];
    LaneValues &nw = runs.weight[1 - runs.current];
    LaneValues &nst = runs.step[1 - runs.current];
    Doubt doubt{Idle(runs, base)};

    // The draws: each below 2, the state's top bit.
    const I mask32 = Int(0xFFFFFFFF);
    const I r1 = (LoadI(runs.random + base) * 134775813 + 1) & mask32;
    const I r2 = (r1 * 134775813 + 1) & mask32;
    const I bitA = ShiftRight(r1, 31), bitB = ShiftRight(r2, 31);
    PutI(runs.random + base, r2);
    for (int i = 0; i < L; ++i) {
      runs.inputA[base + i] = static_cast<std::uint8_t>(bitA[i]);
      runs.inputB[base + i] = static_cast<std::uint8_t>(bitB[i]);
    }
    const I a = -bitA, b = -bitB;
    const V target = FromBits((a ^ b) & Bits(Real(1)));

    Fixes &f = runs.fixes;
    V sums[Neurons], outputs[Neurons];
    Logistic logistics[6];
    Forward(w, base, a, b, sums, outputs, logistics, doubt, f);

    // The output neuron's error term.
    V deltas[Neurons];
    {
      const V s = sums[6];
      const V e = ExpOfNegated(s, doubt);
      const V plusOne = e + 1.0;
      const V q = (target - s) / plusOne;
      const V r = e / plusOne;
      I over, undecided;
      const I slack = MagnifiedSlack(e, OutputTermSlack, over);
      deltas[6] = Narrow(q * r, slack, over, doubt, undecided);
      if (Any(undecided)) [[unlikely]]
        deltas[6] = Fix(
            deltas[6], undecided & ~doubt.Mask(), NoneExact{}, [=](int i) { return ExactOutputTerm(s[i], target[i]); },
            f.at[FixOutputTerm]);
    }
    // Layer 2 from the output neuron, layer 1 from layer 2, three neurons at
    // once.
    {
      V zero[3] = {}, weights[3], above[3], s[3];
      for (int n = 0; n < 3; ++n) {
        weights[n] = Load(base + At(w, 6, n));
        above[n] = deltas[6];
      }
      Terms3(s, zero, weights, above, doubt, f);
      HiddenTerms3(deltas + 3, logistics + 3, sums + 3, s, doubt, f);
    }
    {
      V s[3] = {}, weights[3], above[3];
      for (int m = 3; m < 6; ++m) {
        for (int n = 0; n < 3; ++n) {
          weights[n] = Load(base + At(w, m, n));
          above[n] = deltas[m];
        }
        V next[3];
        Terms3(next, s, weights, above, doubt, f);
        for (int n = 0; n < 3; ++n) s[n] = next[n];
      }
      HiddenTerms3(deltas, logistics, sums, s, doubt, f);
    }

    // The updates: each step, then its weight with it.
    const V rate = Real(rateValue), momentum = Real(momentumValue);
    // A neuron's steps, then its weights: each set independent, so one test
    // finds any undecided lane in it.
    auto updates = [&](int n, const int *slots, const V *xs, int count) {
      V steps[Slots], olds[Slots], weights[Slots];
      I undecided[Slots], any{};
      for (int j = 0; j < count; ++j) {
        olds[j] = Load(base + At(st, n, slots[j]));
        steps[j] = StepQuick(momentum, olds[j], deltas[n], xs[j], doubt, undecided[j]);
        any |= undecided[j];
      }
      if (Any(any)) [[unlikely]] {
        for (int j = 0; j < count; ++j)
          if (Any(undecided[j])) steps[j] = StepFix(steps[j], undecided[j] & ~doubt.Mask(), momentum, olds[j], deltas[n], xs[j], f);
      }
      any = I{};
      for (int j = 0; j < count; ++j) {
        olds[j] = Load(base + At(w, n, slots[j]));
        weights[j] = TermQuick(olds[j], rate, steps[j], doubt, undecided[j]);
        any |= undecided[j];
      }
      if (Any(any)) [[unlikely]] {
        for (int j = 0; j < count; ++j)
          if (Any(undecided[j])) weights[j] = TermFix(weights[j], undecided[j] & ~doubt.Mask(), olds[j], rate, steps[j], f);
      }
      for (int j = 0; j < count; ++j) {
        Put(base + At(nst, n, slots[j]), steps[j]);
        Put(base + At(nw, n, slots[j]), weights[j]);
      }
    };
    const V one = Real(1);
    const V inputA = FromBits(a & Bits(one)), inputB = FromBits(b & Bits(one));
    static constexpr int FirstLayer[] = {0, 1, BiasSlot}, Above[] = {0, 1, 2, BiasSlot};
    for (int n = 0; n < 3; ++n) {
      const V xs[] = {inputA, inputB, one};
      updates(n, FirstLayer, xs, 3);
    }
    for (int n = 3; n < Neurons; ++n) {
      const int below = n < 6 ? 0 : 3;
      const V xs[] = {outputs[below], outputs[below + 1], outputs[below + 2], one};
      updates(n, Above, xs, 4);
    }

    for (int n = 0; n < Neurons; ++n) {
      Put(runs.sum[n] + base, sums[n]);
      Put(runs.output[n] + base, outputs[n]);
      Put(runs.delta[n] + base, deltas[n]);
    }
    PutI(doubtOut + base, doubt.Mask());
  }

  // The output neuron's output for the inputs (a, b) on the current
  // weights; doubt[lane] set for each lane in doubt.
  static void Outputs(LaneRuns &runs, std::uint8_t bitA, std::uint8_t bitB, double *out, std::int64_t *doubtOut,
                      int base = 0) {
    Doubt doubt{Idle(runs, base)};
    V sums[Neurons], outputs[Neurons];
    Logistic logistics[6];
    Forward(runs.weight[runs.current], base, Int(-std::int64_t{bitA}), Int(-std::int64_t{bitB}), sums, outputs,
            logistics, doubt, runs.fixes);
    Put(out + base, outputs[6]);
    PutI(doubtOut + base, doubt.Mask());
  }
};

// A lane count above the doubles a register of the target holds runs as
// sets of that many lanes, one after the other.
inline constexpr int NativeLanes = simd::NativeDoubles;

template <int N>
void PassInSets(LaneRuns &runs, double rate, double momentum, std::int64_t *doubt) {
  constexpr int W = N < NativeLanes ? N : NativeLanes;
  for (int base = 0; base < N; base += W) Quick<W>::Pass(runs, rate, momentum, doubt, base);
}
template <int N>
void OutputsInSets(LaneRuns &runs, std::uint8_t a, std::uint8_t b, double *out, std::int64_t *doubt) {
  constexpr int W = N < NativeLanes ? N : NativeLanes;
  for (int base = 0; base < N; base += W) Quick<W>::Outputs(runs, a, b, out, doubt, base);
}

// The form's passes, one per lane count (LaneCounts).
inline FormTable MakeForm() {
  return {{&PassInSets<2>, &PassInSets<4>, &PassInSets<8>}, {&OutputsInSets<2>, &OutputsInSets<4>, &OutputsInSets<8>}};
}

#undef XOR_LANES_INLINE

}  // namespace XOR_LANES_FORM

}  // namespace xt::lanes
