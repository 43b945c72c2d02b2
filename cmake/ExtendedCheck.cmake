# Every formula runs in the 80-bit extended format: the x87's long double
# where the target has it, else the software type (XOR_SOFT_EXTENDED, forced
# on where long double is anything else). Either needs a 64-bit target with
# a 128-bit integer type.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <cfloat>
static_assert(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384, \"\");
int main() { return 0; }
" XOR_HAVE_X87_EXTENDED)
check_cxx_source_compiles("
static_assert(sizeof(void*) == 8, \"\");
unsigned __int128 x;
int main() { return static_cast<int>(x); }
" XOR_HAVE_INT128)
if(NOT XOR_HAVE_INT128)
  message(FATAL_ERROR
    "this target is not 64-bit or its compiler has no unsigned __int128; the "
    "software extended arithmetic needs both (GCC or Clang on a 64-bit target).")
endif()
if(NOT XOR_HAVE_X87_EXTENDED AND NOT XOR_SOFT_EXTENDED)
  message(STATUS "long double is not the 80-bit extended type here: XOR_SOFT_EXTENDED forced on")
  set(XOR_SOFT_EXTENDED ON CACHE BOOL "Extended is the software 80-bit type, not long double" FORCE)
endif()

# The vector pass and the x87's control word exist on x86-64 alone.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(XOR_X86_64 ON)
else()
  set(XOR_X86_64 OFF)
endif()
