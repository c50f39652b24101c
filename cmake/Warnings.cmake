# Warnings apply to our own targets only; kva_warnings() is called on each of them.
function(kva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports overlapping copies inside std::string concatenation at -O3 where there are
  # none (a known false positive of its -Wrestrict); the optimised builds would fail on it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
