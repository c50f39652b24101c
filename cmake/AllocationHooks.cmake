# kva_allocation_hooks(target): links a shared library (a deliverable) with the linker's symbol
# wrapping for malloc, calloc, realloc and every form of operator new, so that its calls go to the
# stand-in's allocation hooks (platform/core, fault points "malloc" and "new"). Everything linked
# into the library is counted, the product's static libraries and the standard-library templates
# instantiated in them included: the library's calls bind to its own functions (as a DLL's do), not
# to copies of the same template functions in the host or the stand-in.
set(KVA_ALLOCATION_SYMBOLS
  malloc calloc realloc
  _Znwm _Znam _ZnwmRKSt9nothrow_t _ZnamRKSt9nothrow_t
  _ZnwmSt11align_val_t _ZnamSt11align_val_t _ZnwmSt11align_val_tRKSt9nothrow_t _ZnamSt11align_val_tRKSt9nothrow_t)

function(kva_allocation_hooks target)
  foreach(symbol ${KVA_ALLOCATION_SYMBOLS})
    target_link_options(${target} PRIVATE "LINKER:--wrap=${symbol}")
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  target_link_libraries(${target} PRIVATE platform_core)
endfunction()
