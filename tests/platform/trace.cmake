# Tracing: the formatter, WPP-style tracing and the sinks. The probe module is a shared library
# with a provider of its own, loaded like a deliverable.
add_library(trace_probe_module MODULE trace_probe_module.cpp)
target_link_libraries(trace_probe_module PRIVATE platform_trace)
kva_warnings(trace_probe_module)

kva_test(platform_trace_test LABELS "platform;concurrency"
  SOURCES trace_format_test.cpp trace_wpp_test.cpp trace_second_unit.cpp trace_sinks_test.cpp
  LIBS platform_trace platform_win32)
target_compile_definitions(platform_trace_test PRIVATE TRACE_PROBE_MODULE="$<TARGET_FILE:trace_probe_module>")
add_dependencies(platform_trace_test trace_probe_module)
