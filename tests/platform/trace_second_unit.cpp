// A second translation unit of the trace test module: its traces follow the module's init state.
#include "trace_test_provider.h"

void traceFromSecondUnit(int value) { TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IOCTL, "value %d", value); }
