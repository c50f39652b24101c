// Software tracing of the sensor link: the driver's control GUID, with the driver core's flags
// first (same numbering) and the link's own flag after them. Included by the link's .cpp files
// only, never from a header, so that it never meets the driver core's trace header.
#pragma once

#define WPP_CONTROL_GUIDS                                                                     \
  WPP_DEFINE_CONTROL_GUID(KvaMocWbdiTraceGuid, (F7B941EE, EA5A, 4984, 927B, 8DF3218DE3C8),    \
                          WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_DEVICE)          \
                              WPP_DEFINE_BIT(TRACE_QUEUE) WPP_DEFINE_BIT(TRACE_SENSORLINK))

#include "wpp.h"
