# What the tests build on: GoogleTest (the installed package, or built here
# from its source where no package is there for the target, as in a cross
# build), and GMP/MPFR for the exact references, optional so that a target
# without them still runs every other test.

# GoogleTest: GTest::gtest, GTest::gtest_main, GTest::gmock either way.
set(XOR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's source tree, built when no installed GoogleTest is found")
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  if(NOT EXISTS ${XOR_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest is needed for the tests: install libgtest-dev (make packages), "
                        "or give its source tree as XOR_GTEST_SOURCE_DIR")
  endif()
  message(STATUS "GoogleTest: building it from ${XOR_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${XOR_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)  # its code, not ours to warn about
    if(NOT TARGET GTest::${lib})  # newer releases name them so themselves
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
include(GoogleTest)

# GMP (with gmpxx) and MPFR, as the target gmp-mpfr: XOR_HAVE_REFERENCE says
# whether they are there.
find_path(GMP_INCLUDE_DIR gmp.h)
find_path(GMPXX_INCLUDE_DIR gmpxx.h)
find_path(MPFR_INCLUDE_DIR mpfr.h)
find_library(GMP_LIBRARY gmp)
find_library(GMPXX_LIBRARY gmpxx)
find_library(MPFR_LIBRARY mpfr)
if(GMP_INCLUDE_DIR AND GMPXX_INCLUDE_DIR AND MPFR_INCLUDE_DIR AND GMP_LIBRARY AND GMPXX_LIBRARY
   AND MPFR_LIBRARY)
  set(XOR_HAVE_REFERENCE ON)
  # One target for both, headers with libraries (gmp.h may sit in an
  # architecture's own folder, apart from mpfr.h and gmpxx.h). System
  # headers wherever they are, as in /usr/include: a cross build's unpacked
  # copies are theirs to warn about, not ours.
  add_library(gmp-mpfr INTERFACE)
  target_include_directories(gmp-mpfr SYSTEM INTERFACE ${GMPXX_INCLUDE_DIR} ${GMP_INCLUDE_DIR} ${MPFR_INCLUDE_DIR})
  target_link_libraries(gmp-mpfr INTERFACE ${MPFR_LIBRARY} ${GMPXX_LIBRARY} ${GMP_LIBRARY})
elseif(CMAKE_CROSSCOMPILING)
  set(XOR_HAVE_REFERENCE OFF)
  message(STATUS "GMP/MPFR: not found for this target; the tests built on them are reported skipped")
else()
  message(FATAL_ERROR "GMP (with gmpxx) and MPFR are needed for the tests: install libgmp-dev and libmpfr-dev "
                      "(make packages)")
endif()

# A test that stands for a suite this target cannot build: CTest reports it
# skipped (exit code 77), never passed, and tests/skip-reasons.sh shows the
# reason from its "[  SKIPPED ]" line, as from GoogleTest's.
function(xor_skipped_test name reason)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env "XOR_SKIP_REASON=${reason}"
                   sh -c "echo \"[  SKIPPED ] $XOR_SKIP_REASON\"; exit 77")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                          LABELS skipped)
endfunction()
