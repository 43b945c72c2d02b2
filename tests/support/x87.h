// The bridge from Extended to long double for tests whose references are
// long double values: the identity where Extended is the x87's long double,
// the same 80 bits moved where it is the software type, and where long
// double is a quad (which holds every extended value) the value, rounded to
// 64 bits on the way in. Tests that compute in long double itself need the
// x87 (XOR_LONG_DOUBLE_IS_EXTENDED).
#pragma once

#include <cfloat>

#include "numeric/exp-internal.h"
#include "numeric/extended.h"
#include "numeric/numeric.h"
#include "tests/support/reference.h"

#if defined(XOR_LONG_DOUBLE_IS_EXTENDED) || LDBL_MANT_DIG == 113

namespace xt {

#if defined(XOR_NATIVE_EXTENDED)
inline Extended FromX87(long double x) { return x; }
inline long double ToX87(Extended x) { return x; }
#elif defined(XOR_LONG_DOUBLE_IS_EXTENDED)
inline Extended FromX87(long double x) { return ToSoftExtended(x); }
inline long double ToX87(Extended x) { return ToLongDouble(x); }
#else
inline Extended FromX87(long double x) {
  const ExtendedImage image = ImageOf(x);
  return MakeExtended(image.signExponent, image.significand);
}
inline long double ToX87(Extended x) { return FromImage({Significand(x), SignExponent(x)}); }
#endif

// The functions under test with long double operands and results, the type
// the references are written in.
namespace ld {
inline Real48 Narrow(long double v) { return xt::Narrow(FromX87(v)); }
inline double NarrowValue(long double v) { return xt::NarrowValue(FromX87(v)); }
inline double NarrowInto(Real48& field, long double v) { return xt::NarrowInto(field, FromX87(v)); }
inline long double Widen(Real48 r) { return ToX87(xt::Widen(r)); }
inline long double ExpArgument(long double x) { return ToX87(xt::ExpArgument(FromX87(x))); }
inline long double Pow2(long double y) { return ToX87(xt::Pow2(FromX87(y))); }
inline long double Exp(long double x) { return ToX87(xt::Exp(FromX87(x))); }
inline long double ExpOfNegated(double x) { return ToX87(xt::ExpOfNegated(x)); }
inline long double ExpOfNegatedPlusOne(double x) { return ToX87(xt::ExpOfNegatedPlusOne(x)); }
inline bool Pow2FastDecides(long double y) { return exp_internal::Pow2FastDecides(FromX87(y)); }
inline bool Pow2QuickApplies(long double y) { return exp_internal::Pow2QuickApplies(FromX87(y)); }
inline unsigned __int128 Pow2FastFraction(long double y) { return exp_internal::Pow2FastFraction(FromX87(y)); }
inline unsigned __int128 Pow2QuickFraction(long double y) { return exp_internal::Pow2QuickFraction(FromX87(y)); }
inline long double Pow2Wide(long double y) { return ToX87(exp_internal::Pow2Wide(FromX87(y))); }
}  // namespace ld

}  // namespace xt

#endif
