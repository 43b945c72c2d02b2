# Cross build for 64-bit POWER, little-endian (ppc64el), with Debian's
# g++-powerpc64le-linux-gnu, tested under qemu-ppc64le (scripts/cross-deps.sh ppc64el
# installs both).
set(XOR_CROSS_ARCH ppc64el)
set(XOR_CROSS_TRIPLET powerpc64le-linux-gnu)
set(XOR_CROSS_PROCESSOR ppc64le)
set(XOR_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
