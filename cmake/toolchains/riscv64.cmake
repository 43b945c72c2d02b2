# Cross build for 64-bit RISC-V (riscv64), little-endian, with Debian's
# g++-riscv64-linux-gnu, tested under qemu-riscv64 (scripts/cross-deps.sh riscv64
# installs both).
set(XOR_CROSS_ARCH riscv64)
set(XOR_CROSS_TRIPLET riscv64-linux-gnu)
set(XOR_CROSS_PROCESSOR riscv64)
set(XOR_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
