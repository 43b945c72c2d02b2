# Cross build for IBM Z (s390x), big-endian, with Debian's
# g++-s390x-linux-gnu, tested under qemu-s390x (scripts/cross-deps.sh s390x
# installs both).
set(XOR_CROSS_ARCH s390x)
set(XOR_CROSS_TRIPLET s390x-linux-gnu)
set(XOR_CROSS_PROCESSOR s390x)
set(XOR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
