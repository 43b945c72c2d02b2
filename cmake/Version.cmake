# One version for every program: a header generated from project(VERSION),
# reached by linking the interface target `version`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${PROJECT_BINARY_DIR}/generated/version.h @ONLY)
add_library(version INTERFACE)
target_include_directories(version INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
