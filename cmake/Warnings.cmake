# Compiler warnings for every target of the project; KOLVO_WERROR turns them into errors (CI).
function(kolvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KOLVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
