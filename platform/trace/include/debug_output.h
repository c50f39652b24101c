// Debugger output: written to the trace sinks, marked as debugger output.
#pragma once

#include "wintypes.h"

void OutputDebugStringA(LPCSTR text);
