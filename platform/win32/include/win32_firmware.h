// System firmware tables: the raw SMBIOS data ('RSMB'), from the table the harness supplies.
#pragma once

#include "wintypes.h"

// Provider 'RSMB' (0x52534D42) only; the table id is not looked at. `buffer` NULL or `size` too
// small: the needed size, nothing written. Otherwise the bytes written. No table: 0 with
// ERROR_NOT_FOUND; another provider: 0 with ERROR_INVALID_PARAMETER.
UINT GetSystemFirmwareTable(DWORD firmwareTableProviderSignature, DWORD firmwareTableId, PVOID firmwareTableBuffer,
                            DWORD bufferSize);
