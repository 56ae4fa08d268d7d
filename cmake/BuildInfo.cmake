# Stamps the version label, commit and build time into the program when CMake configures.
#   KOLVO_VERSION      cache variable; by default `git describe --tags --always --dirty`, else empty
#   SOURCE_DATE_EPOCH  when set, the build time is taken from it (reproducible builds)
find_package(Git QUIET)

set(_kolvo_describe "")
set(_kolvo_commit "")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --always --dirty
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _kolvo_describe
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_kolvo_describe "")
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _kolvo_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_kolvo_commit "")
  endif()
endif()

set(KOLVO_VERSION "${_kolvo_describe}" CACHE STRING "Version label stamped into the program")
set(KOLVO_COMMIT "${_kolvo_commit}" CACHE STRING "Commit stamped into the program")

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set.
string(TIMESTAMP KOLVO_BUILT_AT "%Y%m%dT%H%M%SZ" UTC)

set(KOLVO_STAMP_SOURCE "${CMAKE_BINARY_DIR}/generated/stamp.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/stamp.cpp.in" "${KOLVO_STAMP_SOURCE}" @ONLY)
message(STATUS "kolvo-node-updater version='${KOLVO_VERSION}' commit='${KOLVO_COMMIT}' built_at=${KOLVO_BUILT_AT}")
