// What product code includes for the Win32 API of the stand-in.
#pragma once

#include "wintypes.h"
#include "kernel32_core.h"
#include "debug_output.h"
#include "win32_registry.h"
#include "win32_sysinfo.h"
#include "win32_modules.h"
#include "win32_security.h"
#include "win32_files.h"
#include "win32_pipes.h"
#include "win32_eventlog.h"
#include "win32_firmware.h"
#include "win32_console.h"
#include "win32_power.h"

// Device interface handles and DeviceIoControl.
#include "iomgr_api.h"
