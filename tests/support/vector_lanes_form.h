// The bodies of vector_lanes.h's functions for the form the including file
// chose (numeric/simd/vector.h): vector_lanes_avx2.cpp, vector_lanes_avx512.cpp
// and vector_lanes_avx512_on_avx2.cpp.
#pragma once

#include <cstring>

#include "net/vector/formulas.h"
#include "numeric/vector-logistic.h"
#include "numeric/vector-real48.h"
#include "numeric/simd/vector.h"
#include "tests/support/vector_lanes.h"

namespace xt::vector_lanes {

namespace detail {
#if XOR_VECTOR_LANE_BITS
// Both eight-lane forms add to this one counter, which is why it sits outside the per-form
// namespace below. It only grows, so a reading covers all the calls made so far in the process.
extern std::uint64_t disagreements;
#endif
}  // namespace detail

// Three sources include these bodies, and functions such as WidenFour are not inline, so each form
// needs a namespace name of its own or the definitions would collide at link time. Being inline,
// it lets the including file call FormOf unqualified.
inline namespace XOR_VECTOR_FORM {

using namespace vec;

// With noinline the vector code stays in a function built for its target. The arguments are
// arrays, so a caller built without that target never passes a vector.
#define LANES [[gnu::target(XOR_VECTOR_TARGET), gnu::noinline]]

[[gnu::target(XOR_VECTOR_TARGET)]] inline D4 Load(const Lanes& a) { return D4{a[0], a[1], a[2], a[3]}; }
// A flagged lane's value is stored as well, so a reader must look at the flag before relying on
// the value.
[[gnu::target(XOR_VECTOR_TARGET)]] inline void KeepLanes(D4 v, Mask rare, Near& out) {
  for (int i = 0; i < 4; ++i) {
    out.value[i] = v[i];
    out.flagged[i] = Lane(rare, i);
  }
}

#if XOR_VECTOR_LANE_BITS
// Counts the lanes where the eight lanes (the four twice) differ from the four.
[[gnu::target(XOR_VECTOR_TARGET)]] inline void CompareEight(D4 four, Mask fourRare, D8 eight, Mask eightRare) {
  // Both halves are held to the same four lanes, because callers join each input with itself. If
  // lane 2 comes out different in both halves, the count rises by 2.
  for (int half = 0; half < 2; ++half) {
    const D4 v = half ? High(eight) : Low(eight);
    const Mask r = half ? High(eightRare) : Low(eightRare);
    for (int i = 0; i < 4; ++i) {
      const double a = v[i], b = four[i];
      // Comparing bytes tells +0 from -0 and lets identical NaNs match, which == would not. A lane
      // whose value and flag both differ counts once.
      if (std::memcmp(&a, &b, sizeof(double)) != 0 || Lane(r, i) != Lane(fourRare, i)) ++detail::disagreements;
    }
  }
}
#endif

LANES void WidenFour(const std::uint64_t (&raw)[4], double (&wide)[4]) {
  const D4 w = vector_real48::WidenLanes(I4{static_cast<std::int64_t>(raw[0]), static_cast<std::int64_t>(raw[1]),
                                             static_cast<std::int64_t>(raw[2]), static_cast<std::int64_t>(raw[3])});
  for (int i = 0; i < 4; ++i) wide[i] = w[i];
}

LANES void PackFour(const double (&v)[4], std::uint64_t (&images)[4], Real48 (&fields)[4]) {
  const I4 packed = vector_real48::PackLanes(D4{v[0], v[1], v[2], v[3]});
  vector_real48::StoreLanes<4>(packed, [&](int lane) -> Real48& { return fields[lane]; });
  for (int i = 0; i < 4; ++i) images[i] = static_cast<std::uint64_t>(packed[i]);
}

// The slack is a template argument, so each tested slack is a separate function with its own entry
// in FormOf's table.
template <int Slack>
LANES void NarrowFour(const double (&near)[4], double (&got)[4], bool (&flagged)[4]) {
  Mask rare{};
  const D4 x{near[0], near[1], near[2], near[3]};
  const D4 r = vector_real48::NarrowLanes<Slack>(x, rare);
#if XOR_VECTOR_LANE_BITS
  Mask rare8{};
  CompareEight(r, rare, vector_real48::NarrowLanes<Slack>(Join(x, x), rare8), rare8);
#endif
  for (int i = 0; i < 4; ++i) {
    got[i] = r[i];
    flagged[i] = Lane(rare, i);
  }
}

LANES void LogisticsFour(const double (&x)[4], Logistic (&out)[4]) {
  Mask rare{};
  D4 early;
  const D4 v{x[0], x[1], x[2], x[3]};
  const vector_logistic::Pair g = vector_logistic::Logistics(v, rare, early);
  const vector_logistic::Quick q = vector_logistic::QuickPow2Pair(v);
  // Both quick results come from the single q, so quickEarly is the logistic of the very quickPow2
  // reported beside it.
  const D4 quick = q.pow2, quickEarly = vector_logistic::EarlyLogistics(v, q);
  const Mask unplain = vector_logistic::Unplain(v);
  for (int i = 0; i < 4; ++i)
    out[i] = {g.high[i], g.low[i], early[i], quick[i], quickEarly[i], Lane(rare, i), Lane(unplain, i)};
}

LANES void TermFour(const Lanes& s, const Lanes& w, const Lanes& x, Near& out) {
  Mask rare{};
  const D4 near = fast_formulas::TermNear(Load(s), Load(w), Load(x), rare);
#if XOR_VECTOR_LANE_BITS
  Mask rare8{};
  // Computed in its own statement so that rare8 is filled before CompareEight takes it by value.
  const D8 near8 =
      fast_formulas::TermNear(Join(Load(s), Load(s)), Join(Load(w), Load(w)), Join(Load(x), Load(x)), rare8);
  CompareEight(near, rare, near8, rare8);
#endif
  KeepLanes(near, rare, out);
}

LANES void StepFour(const Lanes& mu, const Lanes& step, const Lanes& d, const Lanes& x, Near& out) {
  Mask rare{};
  const auto mt = fast_formulas::MomentumTermOf(Load(mu), Load(step));
  const D4 near = fast_formulas::StepNear(mt, Load(d), Load(x), rare);
#if XOR_VECTOR_LANE_BITS
  Mask rare8{};
  const auto mt8 = fast_formulas::MomentumTermOf(Join(Load(mu), Load(mu)), Join(Load(step), Load(step)));
  CompareEight(near, rare, fast_formulas::StepNear(mt8, Join(Load(d), Load(d)), Join(Load(x), Load(x)), rare8), rare8);
#endif
  KeepLanes(near, rare, out);
}

LANES void DeltaFour(const Lanes& high, const Lanes& low, const Lanes& s, Near& out) {
  // DeltaNear reports no rare lanes, so the empty mask leaves each flag false.
  KeepLanes(fast_formulas::DeltaNear(Load(high), Load(low), Load(s)), Mask{}, out);
}

LANES void EarlyTermFour(const Lanes& sum, const Lanes& s, Near& slope, Near& term) {
  const D4 x = Load(sum);
  // One mask serves both outputs: a sum outside either range flags the slope and the term alike.
  const Mask rare = vector_logistic::Unplain(x) | fast_formulas::EarlyTermOutside(x);
  const D4 sl = fast_formulas::SlopeOf(vector_logistic::QuickPow2Pair(x));
  KeepLanes(sl, rare, slope);
  KeepLanes(Load(s) * sl, rare, term);
}

#undef LANES

// The form's table.
inline constexpr Form FormOf(const char* name, const char* id, bool (*has)()) {
  // The order must follow Form's fields. TermFour and DeltaFour have the same signature, so
  // swapping them would still compile. Entry i of the narrowing list must use Slacks[i]; raising
  // SlackCount without adding an entry leaves a null pointer.
  return {name,
          id,
          has,
          WidenFour,
          PackFour,
          {NarrowFour<Slacks[0]>, NarrowFour<Slacks[1]>, NarrowFour<Slacks[2]>, NarrowFour<Slacks[3]>, NarrowFour<Slacks[4]>},
          LogisticsFour,
          TermFour,
          StepFour,
          DeltaFour,
          EarlyTermFour};
}

}  // namespace XOR_VECTOR_FORM

}  // namespace xt::vector_lanes
