# What every cross toolchain file shares: Debian's cross compiler for
# XOR_CROSS_TRIPLET, its sysroot and the target's libraries unpacked by
# scripts/cross-deps.sh, and qemu-user as the emulator that runs the tests.
# Each <arch>.cmake sets XOR_CROSS_TRIPLET, XOR_CROSS_PROCESSOR and
# XOR_CROSS_QEMU, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${XOR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${XOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${XOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${XOR_CROSS_TRIPLET})

# The libraries cross-deps.sh unpacked (Debian's own packages for the target):
# build/cross-deps/<arch> of the source tree unless XOR_CROSS_DEPS says where.
if(DEFINED ENV{XOR_CROSS_DEPS})
  set(XOR_CROSS_DEPS "$ENV{XOR_CROSS_DEPS}")
elseif(NOT XOR_CROSS_DEPS)
  get_filename_component(XOR_CROSS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/cross-deps/${XOR_CROSS_ARCH}" ABSOLUTE)
endif()
set(xor_sysroot /usr/${XOR_CROSS_TRIPLET})
set(xor_deps_lib ${XOR_CROSS_DEPS}/usr/lib/${XOR_CROSS_TRIPLET} ${XOR_CROSS_DEPS}/lib/${XOR_CROSS_TRIPLET})

# Headers, libraries and packages come from the target's trees only; programs
# (rsvg-convert, sh) from the host.
set(CMAKE_FIND_ROOT_PATH ${xor_sysroot} ${XOR_CROSS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked libraries depend on each other (libpng on zlib, gmpxx on gmp):
# the linker resolves those there.
set(xor_link_flags "")
set(xor_library_path ${xor_sysroot}/lib)
foreach(dir IN LISTS xor_deps_lib)
  if(EXISTS ${dir})
    string(APPEND xor_link_flags " -Wl,-rpath-link,${dir}")
    string(APPEND xor_library_path ":${dir}")
  endif()
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${xor_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${xor_link_flags}")

# qemu-user runs every target program: the tests, GoogleTest's discovery of
# them, and what the tests start themselves. -L gives the sysroot's loader;
# LD_LIBRARY_PATH makes it take libc from the same sysroot too: left to the
# host's library cache, it can pair that loader with another libc (one from
# multiarch), and the guest then spins forever in fork().
find_program(XOR_CROSS_QEMU_PROGRAM ${XOR_CROSS_QEMU})
if(NOT XOR_CROSS_QEMU_PROGRAM)
  set(XOR_CROSS_QEMU_PROGRAM ${XOR_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${XOR_CROSS_QEMU_PROGRAM} -L ${xor_sysroot} -E LD_LIBRARY_PATH=${xor_library_path})
