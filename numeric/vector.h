// GCC's vector types for four doubles and their bits, and the few
// operations on them that the vector passes share. Only functions built for
// AVX2 and FMA (marked XOR_VECTOR_INLINE, or with the same target) may use
// them, and those run only where the processor has both. Internal.
#pragma once

#include <cstdint>

#include <immintrin.h>

namespace xt {

#define XOR_VECTOR_INLINE [[gnu::always_inline, gnu::target("avx2,fma")]] inline

namespace vec {

using D4 = double __attribute__((vector_size(32)));
using I4 = std::int64_t __attribute__((vector_size(32)));
// Unsigned lanes for the shifts: the processor shifts 64-bit lanes right
// logically only.
using U4 = std::uint64_t __attribute__((vector_size(32)));

template <std::int64_t V>
constexpr I4 All = {V, V, V, V};
// Four lanes of v, for constants (a function: Clang takes no double template arguments).
XOR_VECTOR_INLINE constexpr D4 AllDouble(double v) { return D4{v, v, v, v}; }

XOR_VECTOR_INLINE I4 Bits(D4 v) { return __builtin_bit_cast(I4, v); }
XOR_VECTOR_INLINE D4 FromBits(I4 b) { return __builtin_bit_cast(D4, b); }
XOR_VECTOR_INLINE I4 ShiftRight(I4 v, int n) { return __builtin_bit_cast(I4, __builtin_bit_cast(U4, v) >> n); }
XOR_VECTOR_INLINE D4 Splat(double x) { return D4{x, x, x, x}; }
XOR_VECTOR_INLINE D4 Fma(D4 a, D4 b, D4 c) { return _mm256_fmadd_pd(a, b, c); }
// b without the lanes set in a, in one instruction.
XOR_VECTOR_INLINE I4 AndNot(I4 a, I4 b) {
  return __builtin_bit_cast(I4, _mm256_andnot_si256(__builtin_bit_cast(__m256i, a), __builtin_bit_cast(__m256i, b)));
}
XOR_VECTOR_INLINE bool Any(I4 mask) {
  const auto m = __builtin_bit_cast(__m256i, mask);
  return !_mm256_testz_si256(m, m);
}
// base[index] in each lane.
[[gnu::always_inline, gnu::target("avx2")]] inline D4 Gather(const double* base, I4 index) {
  return _mm256_i64gather_pd(base, __builtin_bit_cast(__m256i, index), 8);
}
// a where mask is clear, b where it is set.
XOR_VECTOR_INLINE D4 Select(I4 mask, D4 a, D4 b) { return _mm256_blendv_pd(a, b, FromBits(mask)); }

}  // namespace vec

}  // namespace xt
