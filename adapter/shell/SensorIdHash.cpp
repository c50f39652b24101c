#include "SensorIdHash.h"

#include <cstdio>
#include <cstring>

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "sdcpcli_sha256.h"

void ReadSensorIdHash(HANDLE sensor, UCHAR (&hash)[SensorIdHashSize], char (&prefix)[TracePrefixSize]) {
  UCHAR id[SensorIdSize];
  std::memset(id, 0xFF, sizeof id);
  DWORD returned = 0;
  const bool read = SendDeviceRequest(sensor, IOCTL_MOC_GET_SENSOR_ID, nullptr, 0, id, sizeof id, &returned) != FALSE;
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  const int32_t hashed = sdcpcli_sha256(id, sizeof id, hash, sizeof hash);
  for (size_t i = 0; i < SensorIdHashSize; ++i) std::snprintf(prefix + 2 * i, 3, "%02X", hash[i]);
  prefix[TracePrefixSize - 1] = 0;
  if (!read) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENTRY, "%s sensor id request: %!WINERROR!", prefix, error);
  if (hashed != SDCPCLI_SUCCESS) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENTRY, "%s sensor id hash: %d", prefix, hashed);
}
