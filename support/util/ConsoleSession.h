// Whether the console session is locked, as the adapter's identify and deactivate paths ask it.
#pragma once

#include <windows.h>

// Writes the SessionFlags of the active console session: 0 while it is locked, 1 while it is
// unlocked (what the session query reports), 255 when they cannot be read.
void GetConsoleSessionLockState(LONG* sessionFlags);
