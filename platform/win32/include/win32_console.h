// Console control handlers. The harness injects control events; each runs on a new thread.
#pragma once

#include "wintypes.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);

// Handlers run newest first until one returns TRUE. Removing a routine that is not registered:
// FALSE with ERROR_INVALID_PARAMETER. Fault point SetConsoleCtrlHandler (adding only).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add);
