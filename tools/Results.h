// What the stack's result codes mean, in words for a person: the words first, then the code (with
// its symbolic name where it has one), as "the sensor failed (0x80098036)".
#pragma once

#include <string>

#include "wintypes.h"

// "<words> (0x........)" for an HRESULT of an adapter slot or a driver-client object.
std::string ResultText(HRESULT hr);
// "0x........(NAME)" or "0x........" for an NTSTATUS.
std::string StatusText(NTSTATUS status);
// "0x........"
std::string HexCode(uint32_t value);
