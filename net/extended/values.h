// The extended pass's values: what one call (or a run of steps) keeps of
// the record as it reads it (Kept, KeptExtended, PassValues), which parts it
// has kept, and its ways back from the quick forms; with the pass's inline
// and unrolling macros. The first of the pass's headers (net/extended/),
// each of which includes the one before it; pass.h is the whole pass.
// Internal to the unit.
#pragma once

#include "net/net.h"
#include "net/run-of-steps.h"
#include "net/shape.h"
#include "numeric/batch.h"
#include "numeric/quick-logistic.h"
#include "numeric/simd/unroll.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace xt {

#define XOR_INLINE [[gnu::always_inline]] inline
// The same for a lambda, after its parameters: GCC honours the standard
// attribute there, Clang only the GNU one.
#if defined(__clang__)
#define XOR_LAMBDA_INLINE __attribute__((always_inline))
#else
#define XOR_LAMBDA_INLINE [[gnu::always_inline]]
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

}  // namespace xt
