// The vector pass's primitives on four lanes in and out through arrays, in
// each vector form (numeric/simd/vector.h), for the tests that hold them to the
// reference rule and the budget: vectors stay inside the functions built
// for them. The AVX-512 form and its source on AVX2 also run the updates'
// formulas and the narrowing on eight lanes (the four twice) and count each
// lane where the two disagree. x86-64 alone.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "numeric/numeric.h"

namespace xt::vector_lanes {

// A formula's double before its narrowing, and whether it is flagged.
struct Near {
  double value[4];
  bool flagged[4];
};
// The vector logistic of one lane: the exact form's high and low doubles,
// its early logistic, the quick 2^y and the logistic from it.
struct Logistic {
  double high, low, early, quickPow2, quickEarly;
  bool rare, unplain;
};
using Lanes = double[4];

// The slacks the narrowing is tested at.
inline constexpr int Slacks[] = {0, 1, 4, 8, 16};
inline constexpr int SlackCount = 5;

struct Form {
  const char* name;
  const char* id;  // as a test's name shows it
  bool (*has)();  // whether the processor has the form
  void (*widen)(const std::uint64_t (&raw)[4], double (&wide)[4]);
  // Packs four stored values into images and stores lanes 0 .. 3 into fields.
  void (*pack)(const double (&v)[4], std::uint64_t (&images)[4], Real48 (&fields)[4]);
  // NarrowLanes<Slacks[i]>.
  void (*narrow[SlackCount])(const double (&near)[4], double (&got)[4], bool (&flagged)[4]);
  void (*logistics)(const double (&x)[4], Logistic (&out)[4]);
  void (*term)(const Lanes& s, const Lanes& w, const Lanes& x, Near& out);  // TermNear
  void (*step)(const Lanes& mu, const Lanes& step, const Lanes& d, const Lanes& x, Near& out);  // StepNear
  void (*delta)(const Lanes& high, const Lanes& low, const Lanes& s, Near& out);  // DeltaNear
  // The slope from QuickPow2, and the early error term s * slope; flagged
  // where the sum lies outside the plain range or the early range.
  void (*earlyTerm)(const Lanes& sum, const Lanes& s, Near& slope, Near& term);
};
// A test's parameter shows as the form it runs, not as an address.
inline void PrintTo(const Form* form, std::ostream* os) { *os << "the " << form->name << " form"; }

extern const Form avx2Form, avx512Form, avx512OnAvx2Form;
// The forms a test runs here: AVX2, AVX-512 where the processor has it,
// and the AVX-512 form's source on AVX2, so that no form's source goes
// untested for want of AVX-512.
std::vector<const Form*> FormsHere();
// The lanes where the eight-lane forms disagreed with the four-lane ones.
std::uint64_t EightLaneDisagreements();

}  // namespace xt::vector_lanes
