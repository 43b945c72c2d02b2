# Every formula runs in the 80-bit extended format: natively the x87 long
# double, or the software type of the same format (XOR_SOFT_EXTENDED), which
# any 64-bit target can take (cmake/TargetCheck.cmake) and which is forced on
# where long double is anything else (64-bit significand, 15-bit exponent).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <cfloat>
static_assert(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384, \"\");
int main() { return 0; }
" XOR_HAVE_X87_EXTENDED)
if(NOT XOR_HAVE_X87_EXTENDED AND NOT XOR_SOFT_EXTENDED)
  message(STATUS "long double is not the 80-bit extended type on this target: XOR_SOFT_EXTENDED forced on")
  set(XOR_SOFT_EXTENDED ON CACHE BOOL "Extended is the software 80-bit type, not long double" FORCE)
endif()

# Whether long double holds every extended value exactly (the x87's, or a
# quad): the tests whose references are long double values need that.
check_cxx_source_compiles("
#include <cfloat>
static_assert(LDBL_MANT_DIG >= 64 && LDBL_MAX_EXP >= 16384 && LDBL_MIN_EXP <= -16381, \"\");
int main() { return 0; }
" XOR_LONG_DOUBLE_HOLDS_EXTENDED)

# The vector pass and the x87's control word exist on x86-64 alone.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(XOR_X86_64 ON)
else()
  set(XOR_X86_64 OFF)
endif()
