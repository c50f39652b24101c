# Warnings apply to our own targets only; kva_warnings() is called on each of them.
function(kva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports overlapping copies inside std::string concatenation, and copies past the end of
  # a std::vector that grows by insert, in optimised builds where there are none (known false positives of its
  # -Wrestrict, -Warray-bounds and -Wstringop-* checks); the optimised builds would fail on them.
  # The sanitizer builds check the real bounds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
    endif()
  endif()
endfunction()
