# What `cmake --install` and the Debian package hold: the programs with
# their manual pages, the copyright file and changelog, the README with the
# pages it links and the library's example, and the network
# unit's static libraries with their headers and a CMake package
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
install(FILES numeric/numeric.h numeric/extended.h numeric/soft-extended.h numeric/decimal.h
  DESTINATION ${XOR_INSTALL_INCLUDEDIR}/numeric)
install(FILES numeric/simd/arch.h DESTINATION ${XOR_INSTALL_INCLUDEDIR}/numeric/simd)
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

# Installs source compressed as Debian wants it (gzip -9n: no name or time
# stamp inside, so builds agree) into destination; CONFIGURE fills in the
# version on the way.
function(xor_install_compressed source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg CONFIGURE "" "")
  cmake_path(GET source FILENAME name)
  set(copy ${PROJECT_BINARY_DIR}/compressed/${destination}/${name})
  if(arg_CONFIGURE)
    configure_file(${source} ${copy} @ONLY)
  else()
    configure_file(${source} ${copy} COPYONLY)
  endif()
  add_custom_command(OUTPUT ${copy}.gz COMMAND gzip -9nkf ${copy} DEPENDS ${copy})
  string(MAKE_C_IDENTIFIER "compressed-${destination}/${name}" target)
  add_custom_target(${target} ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()

# Manual pages: every man/*.1, with the version and --threads' limit, the
# tools' own MaxRunThreads (tools/common/parallel-runs.h), so that the pages
# cannot state another.
set(xor_threads_header ${PROJECT_SOURCE_DIR}/tools/common/parallel-runs.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${xor_threads_header})
file(STRINGS ${xor_threads_header} xor_threads_line REGEX "^inline constexpr unsigned MaxRunThreads = [0-9]+")
if(xor_threads_line MATCHES "^inline constexpr unsigned MaxRunThreads = ([0-9]+)")
  set(XOR_MAX_RUN_THREADS ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "no 'inline constexpr unsigned MaxRunThreads = N;' in ${xor_threads_header} for the manual pages")
endif()
file(GLOB XOR_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
foreach(source IN LISTS XOR_MAN_SOURCES)
  xor_install_compressed(${source} ${CMAKE_INSTALL_MANDIR}/man1 CONFIGURE)
endforeach()

# The copyright file: the holder and the licence's terms taken from LICENSE,
# so that the two never differ.
set(CPACK_PACKAGE_CONTACT "xor-trainer developers <xor-trainer@example.org>")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(XOR_COPYRIGHT ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" terms "${license}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " XOR_LICENSE_TEXT " ${terms}")
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright.in copyright)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" copyright "${copyright}")
string(CONFIGURE "${copyright}" copyright @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/copyright "${copyright}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_SOURCE_DIR}/packaging/changelog)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog, compressed; its latest entry must name this
# version, or the package would describe another release.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^xor-trainer \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()
xor_install_compressed(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_INSTALL_DOCDIR})

# The user's guide with the pages and pictures it links to, and the
# library's example with the project that builds it.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB XOR_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${XOR_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES examples/train-once.cpp examples/CMakeLists.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package (make package), its programs stripped; the build tree
# and `cmake --install` keep their symbols.
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME xor-trainer)
set(CPACK_PACKAGE_VENDOR "xor-trainer developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Teaches a small feed-forward network exclusive-or, bit-exactly")
set(CPACK_PACKAGE_DESCRIPTION [[
xor-trainer, a console trainer for a 2-3-3-1 back-propagation network with
momentum, computed in 6-byte reals and 80-bit extended precision; xor-replay,
which reproduces any run on standard output, draws its learning curve and
finds a run's start time from its lines; xor-survey, which replays many
start times on every core (or across machines) and tells which learn; and
the network unit as a static library with its headers, a CMake package and
an example.]])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
