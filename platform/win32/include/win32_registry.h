// The registry: one in-memory store per process. Keys are paths below a root key; values are
// typed byte strings.
#pragma once

#include "wintypes.h"

typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

// Predefined root key (sign-extended, as on 64-bit Windows).
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002u)))))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u

// Missing key: ERROR_FILE_NOT_FOUND. The handle is closed with RegCloseKey.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// ERROR_FILE_NOT_FOUND for a missing value; ERROR_MORE_DATA with *dataSize = the size needed (and
// nothing written) when `data` is too small; REG_SZ data include the terminating NUL. `data` NULL
// asks for the size only. Needs KEY_QUERY_VALUE.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegCloseKey(HKEY key);
