// The few operations the lanes pass (net/lanes/lanes-pass.h) takes from
// the target's instructions where plain compiler vectors would cost many
// or cannot say it: whether any lane of a mask is set, a fused
// multiply-add where the target has one (Fused), and a value hidden from
// the optimiser (Opaque). For the vector widths of 2, 4 and 8
// 64-bit lanes; where the unit's target has no instruction for a width, the
// portable form (the lanes or-ed down to one). Per unit, as target.h: a
// source built for several targets gets each unit's own forms, so these
// have internal linkage.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace xt::simd {

typedef std::int64_t Mask2 __attribute__((vector_size(16)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));
typedef std::int64_t Mask8 __attribute__((vector_size(64)));
typedef double Doubles2 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

// Whether any lane of m is set, for a mask whose lanes are each all ones or
// all zeros (as comparisons give): its lanes' sign bits, one instruction
// where the target has it.
[[gnu::always_inline]] static inline bool AnyLane(Mask2 m) {
#if defined(__x86_64__)
  return _mm_movemask_pd(__builtin_bit_cast(__m128d, m)) != 0;
#else
  return (m[0] | m[1]) != 0;
#endif
}
[[gnu::always_inline]] static inline bool AnyLane(Mask4 m) {
#if defined(__AVX__)
  return _mm256_movemask_pd(__builtin_bit_cast(__m256d, m)) != 0;
#else
  return ((m[0] | m[1]) | (m[2] | m[3])) != 0;
#endif
}
[[gnu::always_inline]] static inline bool AnyLane(Mask8 m) {
#if defined(__AVX512F__)
  return _mm512_test_epi64_mask(__builtin_bit_cast(__m512i, m), __builtin_bit_cast(__m512i, m)) != 0;
#else
  return (((m[0] | m[1]) | (m[2] | m[3])) | ((m[4] | m[5]) | (m[6] | m[7]))) != 0;
#endif
}

// x, its value hidden from the optimiser: a constant vector built once and
// passed through this stays a value in a register (or, across a call, on
// the stack, read back as an operand) instead of being built again at
// each use. For a vector the target's registers hold.
template <class T>
[[gnu::always_inline]] static inline T Opaque(T x) {
#if defined(__x86_64__)
  asm("" : "+v"(x));
#elif defined(__aarch64__)
  asm("" : "+w"(x));
#endif
  return x;
}

// Whether the target fuses a multiply and an add in one rounding (x86-64
// with FMA: the AVX2 and AVX-512 forms). Elsewhere the lanes pass keeps
// its unfused formulas.
#if defined(__FMA__)
constexpr bool Fused = true;
// a b + c rounded once, lane by lane.
[[gnu::always_inline]] static inline Doubles2 FusedMultiplyAdd(Doubles2 a, Doubles2 b, Doubles2 c) {
  return __builtin_bit_cast(Doubles2, _mm_fmadd_pd(__builtin_bit_cast(__m128d, a), __builtin_bit_cast(__m128d, b),
                                                   __builtin_bit_cast(__m128d, c)));
}
[[gnu::always_inline]] static inline Doubles4 FusedMultiplyAdd(Doubles4 a, Doubles4 b, Doubles4 c) {
  return __builtin_bit_cast(Doubles4, _mm256_fmadd_pd(__builtin_bit_cast(__m256d, a), __builtin_bit_cast(__m256d, b),
                                                      __builtin_bit_cast(__m256d, c)));
}
#if defined(__AVX512F__)
[[gnu::always_inline]] static inline Doubles8 FusedMultiplyAdd(Doubles8 a, Doubles8 b, Doubles8 c) {
  return __builtin_bit_cast(Doubles8, _mm512_fmadd_pd(__builtin_bit_cast(__m512d, a), __builtin_bit_cast(__m512d, b),
                                                      __builtin_bit_cast(__m512d, c)));
}
#endif
#else
constexpr bool Fused = false;
// None here: named so that code kept for the fused targets (under
// if constexpr (Fused)) still parses.
template <class V>
V FusedMultiplyAdd(V a, V b, V c) = delete;
#endif

}  // namespace xt::simd
