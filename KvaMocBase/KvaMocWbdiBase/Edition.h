// What each driver edition defines for the common code.
#pragma once

#include <windows.h>

// The module name under which the driver finds its own version resource and "BINARY" resources.
extern const WCHAR DriverModuleName[];
