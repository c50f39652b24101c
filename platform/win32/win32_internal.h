// Shared between the win32 module's own files.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_test.h"

namespace platform::win32 {

platform::test::OsProfile currentOsProfile();

// ASCII case folding: how the registry and the module registry compare names.
std::u16string foldCase(std::u16string_view text);
std::string foldCase(std::string_view text);

}  // namespace platform::win32
