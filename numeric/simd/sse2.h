// The SSE2 operations the number system's batch and exponential code take
// straight from the processor, with the vector pass's (vector.h) the only
// intrinsics of the tree. x86-64 alone, where every processor has SSE2;
// elsewhere their callers take plain code. Internal.
#pragma once

#include "numeric/simd/arch.h"

#if XOR_TARGET(SSE2)

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace xt::sse2 {

// Whether any of the 16 bytes of v is not zero: one instruction.
template <class V>
[[gnu::always_inline]] inline bool AnyByteSet(V v) {
  static_assert(sizeof(V) == 16);
  return _mm_movemask_epi8(__builtin_bit_cast(__m128i, v)) != 0;
}

// The 16 bytes of low and then high as a T, built in a vector register: a
// load of the whole T then reads from one store, not two.
template <class T>
[[gnu::always_inline]] inline T FromWords(std::uint64_t low, std::uint64_t high) {
  const __m128i v = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(low)),
                                       _mm_cvtsi64_si128(static_cast<long long>(high)));
  T r;
  static_assert(sizeof r == sizeof v);
  std::memcpy(&r, &v, sizeof r);
  return r;
}

}  // namespace xt::sse2

#endif  // XOR_TARGET(SSE2)
