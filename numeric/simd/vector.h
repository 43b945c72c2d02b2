// GCC's vector types for four doubles and their bits, and every operation
// on them that the vector passes take from the processor's instructions,
// in one of three forms: for AVX2 and FMA; where a file defines
// XOR_VECTOR_AVX512 before it includes this, for AVX-512 (F, VL, DQ, BW),
// whose comparisons give mask registers; and where it defines
// XOR_VECTOR_AVX512_ON_AVX2, the AVX-512 form's operations built for AVX2
// (masks as the same bits, eight lanes as two halves), so that the source
// the AVX-512 form runs is tested on processors without it. The two forms
// of lane bits (XOR_VECTOR_LANE_BITS) run one source; what is specific to
// AVX-512 is the instructions chosen here. Each form's functions live in a
// namespace of their own, so that all may be built into one program. Only
// functions built for the form's target (marked XOR_VECTOR_INLINE, or with
// XOR_VECTOR_TARGET) may use them, and those run only where the processor
// has it. x86-64 alone. Internal.
#pragma once

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace xt {

#if defined(XOR_VECTOR_AVX512)
#define XOR_VECTOR_TARGET "avx2,fma,bmi2,avx512f,avx512vl,avx512dq,avx512bw"
#define XOR_VECTOR_FORM avx512
#define XOR_VECTOR_LANE_BITS 1
#elif defined(XOR_VECTOR_AVX512_ON_AVX2)
#define XOR_VECTOR_TARGET "avx2,fma"
#define XOR_VECTOR_FORM avx512_on_avx2
#define XOR_VECTOR_LANE_BITS 1
// Its eight-lane vectors are passed as AVX2 passes them, not as AVX-512
// would: harmless, since no function of another unit takes one (each
// including unit builds all of its own, for this one target). The units
// are built with -Wno-psabi, which also drops the compiler's note on it.
#else
#define XOR_VECTOR_TARGET "avx2,fma"
#define XOR_VECTOR_FORM avx2
// 1 where the form keeps its flags as a mask of lane bits and forms the
// updates of two neurons in eight lanes (the AVX-512 source); 0 where they
// are lanes of all ones or zeros and the updates take a neuron each.
#define XOR_VECTOR_LANE_BITS 0
#endif
#define XOR_VECTOR_INLINE [[gnu::always_inline, gnu::target(XOR_VECTOR_TARGET)]] inline

namespace vec {

using D4 = double __attribute__((vector_size(32)));
using I4 = std::int64_t __attribute__((vector_size(32)));
// Unsigned lanes for the shifts: the processor shifts 64-bit lanes right
// logically only.
using U4 = std::uint64_t __attribute__((vector_size(32)));

template <std::int64_t V>
constexpr I4 All = {V, V, V, V};

// Eight lanes, for the updates of two neurons at once.
using D8 = double __attribute__((vector_size(64)));
using I8 = std::int64_t __attribute__((vector_size(64)));
template <std::int64_t V>
constexpr I8 All8 = {V, V, V, V, V, V, V, V};

inline namespace XOR_VECTOR_FORM {

// Four lanes of v, for constants (a function: Clang takes no double template arguments).
XOR_VECTOR_INLINE constexpr D4 AllDouble(double v) { return D4{v, v, v, v}; }

XOR_VECTOR_INLINE I4 Bits(D4 v) { return __builtin_bit_cast(I4, v); }
XOR_VECTOR_INLINE D4 FromBits(I4 b) { return __builtin_bit_cast(D4, b); }
XOR_VECTOR_INLINE I4 ShiftRight(I4 v, int n) { return __builtin_bit_cast(I4, __builtin_bit_cast(U4, v) >> n); }
XOR_VECTOR_INLINE D4 Splat(double x) { return D4{x, x, x, x}; }
XOR_VECTOR_INLINE D4 Fma(D4 a, D4 b, D4 c) { return _mm256_fmadd_pd(a, b, c); }
XOR_VECTOR_INLINE __m256i Int(I4 v) { return __builtin_bit_cast(__m256i, v); }
// b without the lanes set in a, in one instruction.
XOR_VECTOR_INLINE I4 AndNot(I4 a, I4 b) { return __builtin_bit_cast(I4, _mm256_andnot_si256(Int(a), Int(b))); }
XOR_VECTOR_INLINE bool Any(I4 mask) {
  const auto m = Int(mask);
  return !_mm256_testz_si256(m, m);
}
// base[index] in each lane.
XOR_VECTOR_INLINE D4 Gather(const double* base, I4 index) { return _mm256_i64gather_pd(base, Int(index), 8); }
// a where mask is clear, b where it is set.
XOR_VECTOR_INLINE D4 Select(I4 mask, D4 a, D4 b) { return _mm256_blendv_pd(a, b, FromBits(mask)); }
// v with its last lane (3) from last.
XOR_VECTOR_INLINE D4 WithLast(D4 v, D4 last) { return _mm256_blend_pd(v, last, 0b1000); }
XOR_VECTOR_INLINE D4 Floor(D4 v) { return _mm256_floor_pd(v); }
XOR_VECTOR_INLINE D4 Max(D4 a, D4 b) { return _mm256_max_pd(a, b); }
XOR_VECTOR_INLINE D4 Min(D4 a, D4 b) { return _mm256_min_pd(a, b); }
// a - b in each 16-bit word, unsigned, stopping at 0.
XOR_VECTOR_INLINE I4 SubtractWordsSaturated(I4 a, I4 b) {
  return __builtin_bit_cast(I4, _mm256_subs_epu16(Int(a), Int(b)));
}
// Four vectors as the rows of a 4 x 4 matrix turned into its columns.
struct Quad {
  D4 at[4];
};
XOR_VECTOR_INLINE Quad Transpose(D4 r0, D4 r1, D4 r2, D4 r3) {
  const D4 t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const D4 t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  return {{_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
           _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)}};
}
// The low six bytes of a lane to memory: four and two, taken straight from
// the vector register.
template <int Lane>
XOR_VECTOR_INLINE void StoreLow48(unsigned char* to, I4 v) {
  static_assert(Lane >= 0 && Lane < 4);
  const auto p = Int(v);
  const __m128i half = Lane < 2 ? _mm256_castsi256_si128(p) : _mm256_extracti128_si256(p, 1);
  const auto low = static_cast<std::uint32_t>(_mm_extract_epi32(half, 2 * (Lane & 1)));
  const auto high = static_cast<std::uint16_t>(_mm_extract_epi16(half, 4 * (Lane & 1) + 2));
  std::memcpy(to, &low, 4);
  std::memcpy(to + 4, &high, 2);
}
// Before code not built for the vector unit runs: the upper halves
// cleared, or its instructions would wait on them.
XOR_VECTOR_INLINE void ClearUpper() { _mm256_zeroupper(); }

// The flags of the lanes, as the form's comparisons give them: for AVX2 a
// vector whose lanes are all ones or all zeros, for AVX-512 a mask
// register, and for its form on AVX2 the same bits in an ordinary one.
#if XOR_VECTOR_LANE_BITS
#if defined(XOR_VECTOR_AVX512)
using MaskBits = __mmask8;
#else
using MaskBits = std::uint8_t;
#endif
struct Mask {
  MaskBits bits;
};

// Two vectors of four as one of eight, a in the low lanes; and back.
XOR_VECTOR_INLINE D8 Join(D4 a, D4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
XOR_VECTOR_INLINE D4 Low(D8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
XOR_VECTOR_INLINE D4 High(D8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
XOR_VECTOR_INLINE I8 Bits(D8 v) { return __builtin_bit_cast(I8, v); }
XOR_VECTOR_INLINE D8 FromBits(I8 b) { return __builtin_bit_cast(D8, b); }
XOR_VECTOR_INLINE bool Lane(Mask m, int lane) { return (m.bits >> lane) & 1; }
// The flags of lanes 0 .. 3, and of lanes 4 .. 7 as those of lanes 0 .. 3.
XOR_VECTOR_INLINE Mask Low(Mask m) { return {static_cast<MaskBits>(m.bits & 15)}; }
XOR_VECTOR_INLINE Mask High(Mask m) { return {static_cast<MaskBits>(m.bits >> 4)}; }
#endif

#if defined(XOR_VECTOR_AVX512)
XOR_VECTOR_INLINE Mask operator|(Mask a, Mask b) { return {_kor_mask8(a.bits, b.bits)}; }
XOR_VECTOR_INLINE Mask operator&(Mask a, Mask b) { return {_kand_mask8(a.bits, b.bits)}; }
XOR_VECTOR_INLINE Mask& operator|=(Mask& a, Mask b) { return a = a | b; }
// b without the lanes set in a.
XOR_VECTOR_INLINE Mask AndNot(Mask a, Mask b) { return {_kandn_mask8(a.bits, b.bits)}; }
XOR_VECTOR_INLINE bool Any(Mask m) { return !_kortestz_mask8_u8(m.bits, m.bits); }
XOR_VECTOR_INLINE Mask Greater(I4 a, I4 b) { return {_mm256_cmpgt_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Less(I4 a, I4 b) { return {_mm256_cmplt_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask GreaterUnsigned(I4 a, I4 b) { return {_mm256_cmpgt_epu64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Equal(I4 a, I4 b) { return {_mm256_cmpeq_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask NotEqual(I4 a, I4 b) { return {_mm256_cmpneq_epi64_mask(Int(a), Int(b))}; }
// The lanes whose a & b is not zero, in one instruction.
XOR_VECTOR_INLINE Mask AnyBits(I4 a, I4 b) { return {_mm256_test_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Greater(D4 a, D4 b) { return {_mm256_cmp_pd_mask(a, b, _CMP_GT_OQ)}; }
XOR_VECTOR_INLINE Mask Less(D4 a, D4 b) { return {_mm256_cmp_pd_mask(a, b, _CMP_LT_OQ)}; }
XOR_VECTOR_INLINE Mask Equal(D4 a, D4 b) { return {_mm256_cmp_pd_mask(a, b, _CMP_EQ_OQ)}; }
XOR_VECTOR_INLINE D4 Select(Mask mask, D4 a, D4 b) { return _mm256_mask_blend_pd(mask.bits, a, b); }
// The lanes of v that mask keeps, the others 0.
XOR_VECTOR_INLINE I4 Keep(Mask mask, I4 v) { return __builtin_bit_cast(I4, _mm256_maskz_mov_epi64(mask.bits, Int(v))); }
// The mask of a vector of all-ones and all-zeros lanes.
XOR_VECTOR_INLINE Mask MaskOf(I4 lanes) { return {_mm256_movepi64_mask(Int(lanes))}; }
// The lanes of a and b above each other's, unsigned, where within is set.
XOR_VECTOR_INLINE Mask GreaterUnsigned(Mask within, I4 a, I4 b) {
  return {_mm256_mask_cmpgt_epu64_mask(within.bits, Int(a), Int(b))};
}

// The same on eight lanes.
XOR_VECTOR_INLINE __m512i Int(I8 v) { return __builtin_bit_cast(__m512i, v); }
XOR_VECTOR_INLINE D8 Fma(D8 a, D8 b, D8 c) { return _mm512_fmadd_pd(a, b, c); }
XOR_VECTOR_INLINE Mask Greater(I8 a, I8 b) { return {_mm512_cmpgt_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Less(I8 a, I8 b) { return {_mm512_cmplt_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Equal(I8 a, I8 b) { return {_mm512_cmpeq_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask AnyBits(I8 a, I8 b) { return {_mm512_test_epi64_mask(Int(a), Int(b))}; }
XOR_VECTOR_INLINE Mask Equal(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ)}; }
XOR_VECTOR_INLINE I8 Keep(Mask mask, I8 v) { return __builtin_bit_cast(I8, _mm512_maskz_mov_epi64(mask.bits, Int(v))); }
XOR_VECTOR_INLINE Mask GreaterUnsigned(Mask within, I8 a, I8 b) {
  return {_mm512_mask_cmpgt_epu64_mask(within.bits, Int(a), Int(b))};
}
// 2^(k/16) from a 64-byte aligned table of 16, for k the low four bits
// of each lane of j: one permute across two registers.
XOR_VECTOR_INLINE D4 Lookup16(const double* table, I4 j, I4) {
  const __m512d low = _mm512_load_pd(table), high = _mm512_load_pd(table + 8);
  const I8 index = __builtin_shufflevector(j, I4{}, 0, 1, 2, 3, 4, 5, 6, 7);
  return Low(__builtin_bit_cast(D8, _mm512_permutex2var_pd(low, Int(index), high)));
}

#elif defined(XOR_VECTOR_AVX512_ON_AVX2)
// The AVX-512 form's operations on AVX2: each comparison as AVX2 makes it,
// its lanes then gathered into bits (vmovmskpd); eight lanes as two
// halves. Only for the tests: it is slower than either form.
XOR_VECTOR_INLINE Mask operator|(Mask a, Mask b) { return {static_cast<MaskBits>(a.bits | b.bits)}; }
XOR_VECTOR_INLINE Mask operator&(Mask a, Mask b) { return {static_cast<MaskBits>(a.bits & b.bits)}; }
XOR_VECTOR_INLINE Mask& operator|=(Mask& a, Mask b) { return a = a | b; }
XOR_VECTOR_INLINE Mask AndNot(Mask a, Mask b) { return {static_cast<MaskBits>(~a.bits & b.bits)}; }
XOR_VECTOR_INLINE bool Any(Mask m) { return m.bits != 0; }
XOR_VECTOR_INLINE Mask MaskOf(I4 lanes) { return {static_cast<MaskBits>(_mm256_movemask_pd(FromBits(lanes)))}; }
XOR_VECTOR_INLINE I4 Low(I8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
XOR_VECTOR_INLINE I4 High(I8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
XOR_VECTOR_INLINE Mask MaskOf(I8 lanes) {
  return {static_cast<MaskBits>(MaskOf(Low(lanes)).bits | MaskOf(High(lanes)).bits << 4)};
}
// The lanes of a mask as all ones or zeros.
XOR_VECTOR_INLINE I4 LanesOf(Mask m) { return ((I4{} + m.bits) & I4{1, 2, 4, 8}) != 0; }
XOR_VECTOR_INLINE I8 Lanes8Of(Mask m) { return ((I8{} + m.bits) & I8{1, 2, 4, 8, 16, 32, 64, 128}) != 0; }
XOR_VECTOR_INLINE Mask Greater(I4 a, I4 b) { return MaskOf(a > b); }
XOR_VECTOR_INLINE Mask Less(I4 a, I4 b) { return MaskOf(a < b); }
XOR_VECTOR_INLINE Mask GreaterUnsigned(I4 a, I4 b) { return MaskOf((a ^ All<INT64_MIN>) > (b ^ All<INT64_MIN>)); }
XOR_VECTOR_INLINE Mask Equal(I4 a, I4 b) { return MaskOf(a == b); }
XOR_VECTOR_INLINE Mask NotEqual(I4 a, I4 b) { return MaskOf(a != b); }
XOR_VECTOR_INLINE Mask AnyBits(I4 a, I4 b) { return MaskOf((a & b) != 0); }
XOR_VECTOR_INLINE Mask Greater(D4 a, D4 b) { return MaskOf(a > b); }
XOR_VECTOR_INLINE Mask Less(D4 a, D4 b) { return MaskOf(a < b); }
XOR_VECTOR_INLINE Mask Equal(D4 a, D4 b) { return MaskOf(a == b); }
XOR_VECTOR_INLINE D4 Select(Mask mask, D4 a, D4 b) { return Select(LanesOf(mask), a, b); }
XOR_VECTOR_INLINE I4 Keep(Mask mask, I4 v) { return v & LanesOf(mask); }
XOR_VECTOR_INLINE Mask GreaterUnsigned(Mask within, I4 a, I4 b) { return within & GreaterUnsigned(a, b); }

XOR_VECTOR_INLINE D8 Fma(D8 a, D8 b, D8 c) { return Join(Fma(Low(a), Low(b), Low(c)), Fma(High(a), High(b), High(c))); }
XOR_VECTOR_INLINE Mask Greater(I8 a, I8 b) { return MaskOf(a > b); }
XOR_VECTOR_INLINE Mask Less(I8 a, I8 b) { return MaskOf(a < b); }
XOR_VECTOR_INLINE Mask Equal(I8 a, I8 b) { return MaskOf(a == b); }
XOR_VECTOR_INLINE Mask AnyBits(I8 a, I8 b) { return MaskOf((a & b) != 0); }
XOR_VECTOR_INLINE Mask Equal(D8 a, D8 b) { return MaskOf(a == b); }
XOR_VECTOR_INLINE I8 Keep(Mask mask, I8 v) { return v & Lanes8Of(mask); }
XOR_VECTOR_INLINE Mask GreaterUnsigned(Mask within, I8 a, I8 b) {
  return within & MaskOf((a ^ All8<INT64_MIN>) > (b ^ All8<INT64_MIN>));
}
XOR_VECTOR_INLINE D4 Lookup16(const double* table, I4 j, I4 low4) { return Gather(table, j & low4); }

#else
using Mask = I4;
XOR_VECTOR_INLINE bool Lane(Mask m, int lane) { return m[lane] != 0; }
XOR_VECTOR_INLINE Mask Greater(I4 a, I4 b) { return a > b; }
XOR_VECTOR_INLINE Mask Less(I4 a, I4 b) { return a < b; }
// An unsigned comparison, by way of the sign bit.
XOR_VECTOR_INLINE Mask GreaterUnsigned(I4 a, I4 b) { return (a ^ All<INT64_MIN>) > (b ^ All<INT64_MIN>); }
XOR_VECTOR_INLINE Mask Equal(I4 a, I4 b) { return a == b; }
XOR_VECTOR_INLINE Mask NotEqual(I4 a, I4 b) { return a != b; }
XOR_VECTOR_INLINE Mask AnyBits(I4 a, I4 b) { return (a & b) != 0; }
XOR_VECTOR_INLINE Mask Greater(D4 a, D4 b) { return a > b; }
XOR_VECTOR_INLINE Mask Less(D4 a, D4 b) { return a < b; }
XOR_VECTOR_INLINE Mask Equal(D4 a, D4 b) { return a == b; }
XOR_VECTOR_INLINE I4 Keep(Mask mask, I4 v) { return v & mask; }
XOR_VECTOR_INLINE Mask MaskOf(I4 lanes) { return lanes; }
// 2^(k/16) from a table of 16 for k the low four bits of each lane of j
// (low4 holds 15 in each lane): a gather.
XOR_VECTOR_INLINE D4 Lookup16(const double* table, I4 j, I4 low4) { return Gather(table, j & low4); }
#endif

// Whether a exceeds limit as unsigned numbers, where limit is given with
// its top bit flipped (by flip, that bit in each lane), as AVX2's signed
// comparison takes it; the mask forms flip it back.
XOR_VECTOR_INLINE Mask GreaterUnsignedFlipped(I4 a, I4 flippedLimit, I4 flip) {
#if XOR_VECTOR_LANE_BITS
  return GreaterUnsigned(a, flippedLimit ^ flip);
#else
  return (a ^ flip) > flippedLimit;
#endif
}

// The integer lanes of a vector of doubles.
template <class V>
using IntOf = decltype(Bits(V{}));
// A constant of four equal lanes, c, as a vector like V or its integers.
template <class V, class C>
XOR_VECTOR_INLINE V Wide(const C& c) {
  if constexpr (sizeof(V) == sizeof(C))
    return c;
  else
    return V{} + c[0];
}

}  // namespace XOR_VECTOR_FORM

}  // namespace vec

}  // namespace xt
