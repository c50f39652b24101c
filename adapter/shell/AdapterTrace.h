// Software tracing of the adapter: one control GUID, levels error and information. Every slot
// passes its context's trace prefix (the hash of the sensor identifier) as the first argument.
#pragma once

#define WPP_CONTROL_GUIDS                                                                     \
  WPP_DEFINE_CONTROL_GUID(KvaMocAdapterTraceGuid, (E1A44DA1, D546, 4FF9, A1C7, A4F4FED9A9A4), \
                          WPP_DEFINE_BIT(TRACE_ENTRY) WPP_DEFINE_BIT(TRACE_ENGINE)           \
                              WPP_DEFINE_BIT(TRACE_SENSOR) WPP_DEFINE_BIT(TRACE_STORAGE)     \
                                  WPP_DEFINE_BIT(TRACE_CLIENT))

#include "wpp.h"
