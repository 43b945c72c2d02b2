# The arithmetic needs a 64-bit target whose compiler has a 128-bit integer
# (the extended format's products and quotients are computed in it): stop at
# configure time, with one clear message, anywhere else.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
static_assert(sizeof(void*) == 8, \"\");
unsigned __int128 Product(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned __int128>(a) * b;
}
int main() { return static_cast<int>(Product(3, 5) >> 64); }
" XOR_HAVE_INT128_ON_64_BIT)
if(NOT XOR_HAVE_INT128_ON_64_BIT)
  message(FATAL_ERROR
    "this target is not 64-bit or its compiler has no 128-bit integer (unsigned __int128); "
    "the extended arithmetic needs both (GCC or Clang on a 64-bit Linux target).")
endif()
