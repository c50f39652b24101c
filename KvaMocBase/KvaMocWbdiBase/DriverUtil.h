// Small services shared by the driver core.
#pragma once

#include <windows.h>
#include <traceloggingprovider.h>
#include <wdf.h>

#include "util/BinaryResource.h"
#include "util/FileUtil.h"
#include "util/ModuleVersion.h"
#include "util/SplitByPattern.h"

// Writes the bytes as upper-case hexadecimal, two digits each, then a NUL. A text buffer shorter
// than 2 x count + 1 takes only the whole bytes that fit.
void BytesToHex(const BYTE* bytes, size_t count, char* text, size_t textSize);

// Local time in milliseconds since 1 January 1601: every time stamp and duration of the driver.
ULONGLONG GetLocalTimeMs();

// Names of power states for traces.
LPCWSTR PowerActionName(POWER_ACTION action);
LPCWSTR DevicePowerStateName(WDF_POWER_DEVICE_STATE state);

// The event-log source of the driver.
inline constexpr WCHAR DriverEventSource[] = u"KvaMocWbdi";
// Writes one information event (event id = the process id) with the text as its only string.
void ReportDriverEvent(const char* text);

// The provider that reports the sensor's over-current events.
TRACELOGGING_DECLARE_PROVIDER(KvaMocWbdiLoggingProvider);
HRESULT RegisterLoggingProvider();
void UnregisterLoggingProvider();
// Writes the over-current event when a consumer listens at warning level or more verbose. The
// text stays the caller's.
void WriteOverCurrentEvent(const char* text);
