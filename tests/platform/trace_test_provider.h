// The trace provider of the trace tests, defined the way product code defines its own.
#pragma once

#define WPP_CONTROL_GUIDS                                                                  \
  WPP_DEFINE_CONTROL_GUID(KvaTestTraceGuid, (F7B941EE,EA5A,4984,927B,8DF3218DE3C8),        \
                          WPP_DEFINE_BIT(TRACE_DRIVER)                                     \
                          WPP_DEFINE_BIT(TRACE_QUEUE)                                      \
                          WPP_DEFINE_BIT(TRACE_IOCTL))

#include "wpp.h"

// Traces from another translation unit of the same module.
void traceFromSecondUnit(int value);
