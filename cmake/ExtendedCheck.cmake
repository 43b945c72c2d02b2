# Every formula runs in the 80-bit extended format: natively the x87 long
# double, or the software type of the same format (XOR_SOFT_EXTENDED), which
# any 64-bit target can take. Without the software type, refuse to build
# where long double is anything else (64-bit significand, 15-bit exponent).
option(XOR_SOFT_EXTENDED "Extended arithmetic in software instead of the x87 long double" OFF)
if(NOT XOR_SOFT_EXTENDED)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("
#include <cfloat>
static_assert(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384, \"\");
int main() { return 0; }
" XOR_HAVE_X87_EXTENDED)
  if(NOT XOR_HAVE_X87_EXTENDED)
    message(FATAL_ERROR
      "long double is not the 80-bit extended type (64-bit significand) on this compiler and "
      "target: configure with -DXOR_SOFT_EXTENDED=ON (the cross-* presets do) for the software type.")
  endif()
endif()
