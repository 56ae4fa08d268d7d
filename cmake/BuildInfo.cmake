# Stamps the version label, commit and build time into the program when CMake configures.
#   KOLVO_VERSION      -DKOLVO_VERSION=1.2.3 overrides; otherwise `git describe --tags --always
#                      --dirty`, else the project's VERSION (a build from a source tarball must
#                      not tell the panel it runs "dev").
#   KOLVO_COMMIT       -DKOLVO_COMMIT=... overrides; otherwise the short commit, else empty.
#   KOLVO_PACKAGE_BUILD  ON for a build that becomes the Debian package: the label is then the
#                      package's version, so dpkg, the panel and the operator name the same
#                      release; the commit keeps its own field. KOLVO_VERSION may not be given.
#   KOLVO_PACKAGE_VERSION  -DKOLVO_PACKAGE_VERSION=... overrides the package's version; otherwise
#                      the project's VERSION.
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
  # Configure again when HEAD moves, so a build tree never keeps reporting an old revision
  # (the version is what the updater tells the panel it runs).
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path HEAD --symbolic-full-name HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _kolvo_git_paths
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _kolvo_git_paths "${_kolvo_git_paths}")
    list(GET _kolvo_git_paths 0 _kolvo_head)
    set(_kolvo_watch "${_kolvo_head}")
    list(LENGTH _kolvo_git_paths _n)
    if(_n GREATER 1)
      list(GET _kolvo_git_paths 1 _kolvo_ref)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${_kolvo_ref}"
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _kolvo_ref_path
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND _kolvo_watch "${_kolvo_ref_path}")
    endif()
    foreach(_path IN LISTS _kolvo_watch)
      get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      if(EXISTS "${_path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
      endif()
    endforeach()
  endif()
endif()

option(KOLVO_PACKAGE_BUILD "Stamp the package's version as the version label" OFF)
# Only a value given on the command line (kept in the cache from then on) replaces what git
# says; a computed value is never cached, or it would go stale with the next commit (or the
# project's next version).
if(NOT DEFINED KOLVO_PACKAGE_VERSION)
  set(KOLVO_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
if(KOLVO_PACKAGE_BUILD)
  if(DEFINED KOLVO_VERSION AND NOT KOLVO_VERSION STREQUAL KOLVO_PACKAGE_VERSION)
    message(FATAL_ERROR "KOLVO_VERSION='${KOLVO_VERSION}' but the package's version is "
            "'${KOLVO_PACKAGE_VERSION}': a package build stamps the package's version. Drop "
            "KOLVO_VERSION (-UKOLVO_VERSION) or set KOLVO_PACKAGE_VERSION instead.")
  endif()
  set(KOLVO_VERSION "${KOLVO_PACKAGE_VERSION}")
elseif(NOT DEFINED KOLVO_VERSION)
  set(KOLVO_VERSION "${_kolvo_describe}")
  if(KOLVO_VERSION STREQUAL "")
    set(KOLVO_VERSION "${PROJECT_VERSION}")
  endif()
endif()
if(NOT DEFINED KOLVO_COMMIT)
  set(KOLVO_COMMIT "${_kolvo_commit}")
endif()

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set.
string(TIMESTAMP KOLVO_BUILT_AT "%Y%m%dT%H%M%SZ" UTC)

# The values become C++ string literals: escape what would end or bend the literal.
function(_kolvo_cxx_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
_kolvo_cxx_escape(KOLVO_STAMP_VERSION "${KOLVO_VERSION}")
_kolvo_cxx_escape(KOLVO_STAMP_COMMIT "${KOLVO_COMMIT}")
_kolvo_cxx_escape(KOLVO_STAMP_BUILT_AT "${KOLVO_BUILT_AT}")

set(KOLVO_STAMP_SOURCE "${CMAKE_BINARY_DIR}/generated/stamp.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/stamp.cpp.in" "${KOLVO_STAMP_SOURCE}" @ONLY)
message(STATUS "kolvo-node-updater version='${KOLVO_VERSION}' commit='${KOLVO_COMMIT}' built_at=${KOLVO_BUILT_AT}")
