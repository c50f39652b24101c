// The answer of a slot that the adapter does not implement: one trace line and E_NOTIMPL, without
// a look at the pipeline or any other argument.
#pragma once

#include <windows.h>

HRESULT NotImplementedSlot(const char* slot);
