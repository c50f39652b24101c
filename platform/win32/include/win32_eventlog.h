// The event log: event sources and reports, captured by the stand-in (see platform/win32_services_test.h).
#pragma once

#include "wintypes.h"

#ifndef KVA_PSID_DEFINED
#define KVA_PSID_DEFINED
typedef PVOID PSID;
#endif

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// Only the local computer (serverName NULL). Fault point RegisterEventSourceW: NULL + the error.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
// Records the report; strings are kept as their exact bytes.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData);
BOOL DeregisterEventSource(HANDLE eventLog);
