# What `cmake --install` and the Debian package hold: the programs, and the
# network unit's static libraries with their headers and a CMake package
# (find_package(xor-trainer) gives xor::net and xor::numeric). Libraries
# and headers sit in directories of their own, since their short names
# (libnet.a, net/) are taken on a Debian system.
include(CMakePackageConfigHelpers)

set(XOR_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/xor-trainer)
set(XOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/xor-trainer)
set(XOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/xor-trainer)

install(TARGETS xor-trainer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET xor-replay)
  install(TARGETS xor-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET xor-survey)
  install(TARGETS xor-survey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS numeric net EXPORT xor-trainer-targets
  ARCHIVE DESTINATION ${XOR_INSTALL_LIBDIR})
install(FILES numeric/numeric.h DESTINATION ${XOR_INSTALL_INCLUDEDIR}/numeric)
install(FILES net/net.h DESTINATION ${XOR_INSTALL_INCLUDEDIR}/net)
install(EXPORT xor-trainer-targets NAMESPACE xor::
  FILE xor-trainer-targets.cmake DESTINATION ${XOR_INSTALL_CMAKEDIR})

file(WRITE ${PROJECT_BINARY_DIR}/xor-trainer-config.cmake
  "include(\${CMAKE_CURRENT_LIST_DIR}/xor-trainer-targets.cmake)\n")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/xor-trainer-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/xor-trainer-config.cmake
              ${PROJECT_BINARY_DIR}/xor-trainer-config-version.cmake
  DESTINATION ${XOR_INSTALL_CMAKEDIR})

# The Debian package (make package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xor-trainer)
set(CPACK_PACKAGE_VENDOR "xor-trainer developers")
set(CPACK_PACKAGE_CONTACT "xor-trainer developers <xor-trainer@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Teaches a small feed-forward network exclusive-or, bit-exactly")
set(CPACK_PACKAGE_DESCRIPTION [[
A console trainer for a 2-3-3-1 back-propagation network with momentum,
computed in 6-byte reals and 80-bit extended precision; a replay tool that
reproduces any run on standard output; and the network unit as a static
library with its headers and a CMake package.]])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
