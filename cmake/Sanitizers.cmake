# Instrumented builds, applied to every target of the tree (CI runs the tests under each):
#   KOLVO_ASAN  AddressSanitizer and UndefinedBehaviorSanitizer; any report ends the program
#   KOLVO_TSAN  ThreadSanitizer (the test node excepted: see kolvo_without_tsan)
#   KOLVO_FUZZ  the libFuzzer targets under fuzz/, with ASan and UBSan; needs clang
# Only one at a time: the runtimes cannot share a process.
option(KOLVO_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KOLVO_TSAN "Build with ThreadSanitizer" OFF)
option(KOLVO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(_kolvo_sanitizer_count 0)
foreach(_kolvo_option KOLVO_ASAN KOLVO_TSAN KOLVO_FUZZ)
  if(${_kolvo_option})
    math(EXPR _kolvo_sanitizer_count "${_kolvo_sanitizer_count} + 1")
  endif()
endforeach()
if(_kolvo_sanitizer_count GREATER 1)
  message(FATAL_ERROR "KOLVO_ASAN, KOLVO_TSAN and KOLVO_FUZZ exclude one another")
endif()

# Frame pointers give the reports whole stacks at no real cost.
if(KOLVO_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KOLVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Builds `target` without ThreadSanitizer in a ThreadSanitizer tree. For a program that stands in
# for another party in the tests: its findings are not the updater's, and one would end it
# mid-test (halt_on_error reaches every child through the environment).
function(kolvo_without_tsan target)
  if(KOLVO_TSAN)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      list(REMOVE_ITEM options -fsanitize=thread)
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endforeach()
  endif()
endfunction()
# g++ 12 sees uninitialised reads in the instrumented code of libstdc++'s own headers (std::regex
# above all) that the plain build does not have; that build keeps the warning.
if((KOLVO_ASAN OR KOLVO_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(KOLVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOLVO_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  # The libraries get coverage feedback; each fuzz target links the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
