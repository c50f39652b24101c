#include "ConsoleSession.h"

#include <wtsapi32.h>

void GetConsoleSessionLockState(LONG* sessionFlags) {
  if (sessionFlags == nullptr) return;
  *sessionFlags = 255;
  PWTSINFOEXW info = nullptr;
  DWORD bytes = 0;
  BOOL ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx,
                                        reinterpret_cast<LPWSTR*>(&info), &bytes);
  if (ok && info != nullptr && bytes > 0 && info->Level == 1) *sessionFlags = info->Data.WTSInfoExLevel1.SessionFlags;
  if (info != nullptr) WTSFreeMemory(info);
}
