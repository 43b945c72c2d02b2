// What the target a unit is compiled for gives the compiler-vector code
// (GCC's and Clang's vector_size): how many doubles one register holds and
// which lane operations are one instruction. Portable: every architecture
// has an answer. Per unit, not per program: a source built for several
// targets (net/lanes/lanes-*.cpp, one form each) gets each unit's own
// values, so these have internal linkage, and what uses them belongs in the
// form's own namespace.
#pragma once

namespace xt::simd {

#if defined(__AVX512F__)
// The doubles one vector register holds. GCC splits a compare of wider
// vectors into single lanes, so wider runs are better taken as sets of this
// many lanes.
constexpr int NativeDoubles = 8;
// Whether 64-bit lanes compare as unsigned numbers in one instruction
// (AVX-512); elsewhere an unsigned compare costs more than two signed ones.
constexpr bool UnsignedLaneCompare = true;
#elif defined(__AVX__)
constexpr int NativeDoubles = 4;
constexpr bool UnsignedLaneCompare = false;
#else
constexpr int NativeDoubles = 2;
constexpr bool UnsignedLaneCompare = false;
#endif

}  // namespace xt::simd
