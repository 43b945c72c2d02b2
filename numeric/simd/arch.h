// Which of the architecture-bound code a build holds, each piece named by
// what it needs and derived here once from the compiler's predefined
// macros: the guards on the architecture ask XOR_TARGET(NAME), 1 or 0.
// A unit that asks without this header, or asks a name not defined here,
// does not compile (an undefined function-like macro in `#if`), so no guard
// can quietly take the other branch. Per architecture, not per unit: what
// a unit's own instruction set flags give is in target.h.
#pragma once

#define XOR_TARGET(name) (XOR_TARGET_##name())

// The x87 and its control word (fldcw, fnstcw): x86 processors.
#if defined(__x86_64__) || defined(__i386__)
#define XOR_TARGET_X87() 1
#else
#define XOR_TARGET_X87() 0
#endif

// SSE2's integer operations taken without asking the processor (sse2.h):
// part of x86-64 itself, with the 64-bit moves it adds.
#if defined(__x86_64__)
#define XOR_TARGET_SSE2() 1
#else
#define XOR_TARGET_SSE2() 0
#endif

// A 128-by-64-bit unsigned divide in one instruction (x86-64's divq).
#if defined(__x86_64__)
#define XOR_TARGET_WIDE_DIVIDE() 1
#else
#define XOR_TARGET_WIDE_DIVIDE() 0
#endif

// The x86-64 vector forms: the vector pass's AVX2 and AVX-512 units, their
// logistic tables and the processor check that chooses among them
// (cpu.h's VectorCodeBuilt is this). Elsewhere only the extended pass exists.
#if defined(__x86_64__)
#define XOR_TARGET_VECTOR_FORMS() 1
#else
#define XOR_TARGET_VECTOR_FORMS() 0
#endif

// The three exponentials side by side built for bmi2 (mulx): for the vector
// pass's processors, which have it, so built with the vector forms.
#define XOR_TARGET_BMI2_EXPONENTIALS() XOR_TARGET_VECTOR_FORMS()

// The passes built for speed, not size: their loops unrolled (unroll.h) and
// the software type's operations forced inline, on x86-64, where the x87
// build's loops gain. Elsewhere the compiler chooses: over the software
// type, both forced made one step a function of near a megabyte (at the
// limit of riscv64's jumps) and minutes to compile.
#if defined(__x86_64__)
#define XOR_TARGET_UNROLLED_PASSES() 1
#else
#define XOR_TARGET_UNROLLED_PASSES() 0
#endif
