# A driver deliverable: the framework stub, the driver core and one edition's sources, as a shared
# library that exports only its entry (and what the host reads of its resources).
function(kva_driver_deliverable name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${D_SOURCES} $<TARGET_OBJECTS:platform_umdf_stub>)
  target_link_libraries(${name} PRIVATE KvaMocWbdiBase platform_umdf ${D_LIBS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  kva_warnings(${name})
endfunction()
