// The unrolling of the passes' loops, a per-target switch (XOR_UNROLL, put
// before a loop). Here with the other per-target choices of the build.
#pragma once

#include "numeric/simd/arch.h"

// The loops over neurons and updates, unrolled where the passes are built
// for speed (XOR_TARGET(UNROLLED_PASSES): x86-64, for the x87 build of the
// fixed shape); elsewhere the compiler chooses. The record's own counts (RecordShape) are instantiated in
// net/any-shape.cpp alone, which defines XOR_ANY_SHAPE_UNIT first: unrolled,
// that view was 269 KB of code and 40 s of compiling for a shape the
// trainer never takes. (GCC 12 takes no template-dependent unroll count.)
#if XOR_TARGET(UNROLLED_PASSES) && !defined(XOR_ANY_SHAPE_UNIT)
#define XOR_UNROLL _Pragma("GCC unroll 16")
#else
#define XOR_UNROLL
#endif
