# TraceLogging. The probe module defines a provider of the same name, loaded like a deliverable.
add_library(tracelogging_probe_module MODULE tracelogging_probe_module.cpp)
target_link_libraries(tracelogging_probe_module PRIVATE platform_trace)
set_target_properties(tracelogging_probe_module PROPERTIES CXX_VISIBILITY_PRESET hidden)
kva_warnings(tracelogging_probe_module)

kva_test(platform_tracelogging_test LABELS "platform" SOURCES tracelogging_test.cpp LIBS platform_trace)
target_compile_definitions(platform_tracelogging_test PRIVATE
  TRACELOGGING_PROBE_MODULE="$<TARGET_FILE:tracelogging_probe_module>")
add_dependencies(platform_tracelogging_test tracelogging_probe_module)
