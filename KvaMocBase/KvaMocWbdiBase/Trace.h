// Software tracing of the driver: one control GUID, levels error and information.
#pragma once

#define WPP_CONTROL_GUIDS                                                                     \
  WPP_DEFINE_CONTROL_GUID(KvaMocWbdiTraceGuid, (F7B941EE, EA5A, 4984, 927B, 8DF3218DE3C8),    \
                          WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_DEVICE)          \
                              WPP_DEFINE_BIT(TRACE_QUEUE) WPP_DEFINE_BIT(TRACE_SENSORLINK))

#include "wpp.h"
