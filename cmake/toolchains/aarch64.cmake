# Cross build for 64-bit ARM (arm64), little-endian, with Debian's
# g++-aarch64-linux-gnu, tested under qemu-aarch64 (scripts/cross-deps.sh aarch64
# installs both).
set(XOR_CROSS_ARCH aarch64)
set(XOR_CROSS_TRIPLET aarch64-linux-gnu)
set(XOR_CROSS_PROCESSOR aarch64)
set(XOR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
