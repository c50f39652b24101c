// What product code includes for the Win32 API of the stand-in.
#pragma once

#include "wintypes.h"
#include "kernel32_core.h"
#include "debug_output.h"
#include "win32_registry.h"
#include "win32_sysinfo.h"
#include "win32_modules.h"

// Device interface handles and DeviceIoControl.
#include "iomgr_api.h"
