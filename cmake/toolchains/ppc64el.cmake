# Cross build for 64-bit POWER, little-endian (ppc64el), with Debian's
# g++-powerpc64le-linux-gnu, tested under qemu-ppc64le (scripts/cross-deps.sh ppc64el
# installs both).
#
# long double is the IEEE quad here, as on aarch64 and s390x (Debian 12's
# glibc and libstdc++ carry both formats): the default double-double cannot
# hold the extended format's range, which the tests' references keep in long
# double. The program computes on the software extended type either way.
# Two limits of the quad with this toolchain: Debian's MPFR still takes a
# double-double in mpfr_set_ld and mpfr_get_ld (the tests convert by the
# format's fields instead; the linker's note that libmpfr.so "uses IBM long
# double" on each test program says as much), and a long double read from or written to a C++
# stream crashes under qemu-user (nothing streams one; GoogleTest would only
# to print a failed comparison of two long doubles, and the tests print
# extended values by Hex).
set(XOR_CROSS_ARCH ppc64el)
set(XOR_CROSS_TRIPLET powerpc64le-linux-gnu)
set(XOR_CROSS_PROCESSOR ppc64le)
set(XOR_CROSS_QEMU qemu-ppc64le)
set(CMAKE_C_FLAGS_INIT "-mabi=ieeelongdouble")
set(CMAKE_CXX_FLAGS_INIT "-mabi=ieeelongdouble")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
