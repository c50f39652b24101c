// A shared library with a trace provider of its own, loaded by the trace tests the way the hosts
// load a deliverable.
#define WPP_CONTROL_GUIDS \
  WPP_DEFINE_CONTROL_GUID(ProbeTraceGuid, (E1A44DA1,D546,4FF9,A1C7,A4F4FED9A9A4), WPP_DEFINE_BIT(TRACE_ADAPTER))

#include "debug_output.h"
#include "wpp.h"

extern "C" {

void probeInit() { WPP_INIT_TRACING(u"ProbeAdapter"); }

void probeCleanup() { WPP_CLEANUP(); }

void probeTrace(const char16_t* text) { TraceEvents(TRACE_LEVEL_WARNING, TRACE_ADAPTER, "%ws", text); }

void probeDebugString(const char* text) { OutputDebugStringA(text); }
}
