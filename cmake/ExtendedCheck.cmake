# Every formula runs in the 80-bit extended format; refuse to build where
# long double is anything else (64-bit significand, 15-bit exponent).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <cfloat>
static_assert(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384, \"\");
int main() { return 0; }
" XOR_HAVE_X87_EXTENDED)
if(NOT XOR_HAVE_X87_EXTENDED)
  message(FATAL_ERROR
    "long double is not the 80-bit extended type (64-bit significand) on this "
    "compiler and target; this project needs it (GCC or Clang on x86-64 Linux).")
endif()
