# Warnings apply to our own targets only; kva_warnings() is called on each of them.
function(kva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
