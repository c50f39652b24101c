// Conversions between narrow text in the system ANSI code page and wide text.
#pragma once

#include <string>

#include <windows.h>

// Malformed input becomes U+FFFD (or its encoding); running out of memory throws std::bad_alloc.
std::u16string AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::u16string& text);
