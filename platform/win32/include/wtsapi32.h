// The Remote Desktop Services session query, as far as the product asks it: which session owns
// the console, and whether that session is locked.
#pragma once

#include "wintypes.h"

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

typedef enum _WTS_INFO_CLASS {
  WTSSessionInfoEx = 25,
} WTS_INFO_CLASS;

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit,
} WTS_CONNECTSTATE_CLASS;

// SessionFlags of a level-1 answer.
#define WTS_SESSIONSTATE_UNKNOWN 0xFFFFFFFF
#define WTS_SESSIONSTATE_LOCK 0x00000000
#define WTS_SESSIONSTATE_UNLOCK 0x00000001

#define WINSTATIONNAME_LENGTH 32
#define USERNAME_LENGTH 20
#define DOMAIN_LENGTH 17

typedef struct _WTSINFOEX_LEVEL1_W {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[WINSTATIONNAME_LENGTH + 1];
  WCHAR UserName[USERNAME_LENGTH + 1];
  WCHAR DomainName[DOMAIN_LENGTH + 1];
  LARGE_INTEGER LogonTime;
  LARGE_INTEGER ConnectTime;
  LARGE_INTEGER DisconnectTime;
  LARGE_INTEGER LastInputTime;
  LARGE_INTEGER CurrentTime;
  DWORD IncomingBytes;
  DWORD OutgoingBytes;
  DWORD IncomingFrames;
  DWORD OutgoingFrames;
  DWORD IncomingCompressedBytes;
  DWORD OutgoingCompressedBytes;
} WTSINFOEX_LEVEL1_W, *PWTSINFOEX_LEVEL1_W;

typedef union _WTSINFOEX_LEVEL_W {
  WTSINFOEX_LEVEL1_W WTSInfoExLevel1;
} WTSINFOEX_LEVEL_W, *PWTSINFOEX_LEVEL_W;

typedef struct _WTSINFOEXW {
  DWORD Level;
  WTSINFOEX_LEVEL_W Data;
} WTSINFOEXW, *PWTSINFOEXW;
static_assert(offsetof(WTSINFOEXW, Level) == 0);
static_assert(offsetof(WTSINFOEXW, Data) == 8);
static_assert(offsetof(WTSINFOEXW, Data.WTSInfoExLevel1.SessionFlags) == 16);
static_assert(offsetof(WTSINFOEXW, Data.WTSInfoExLevel1.LogonTime) == 168);
static_assert(sizeof(WTSINFOEXW) == 232);

// The console session's id, or 0xFFFFFFFF while no session is attached to the console.
DWORD WTSGetActiveConsoleSessionId();
// WTSSessionInfoEx of session `sessionId` on the local server: a WTSINFOEXW that the caller frees
// with WTSFreeMemory. FALSE with the last error for an unknown session or a failed query.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned);
void WTSFreeMemory(PVOID memory);
