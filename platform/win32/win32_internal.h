// Shared between the win32 module's own files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32_test.h"
#include "win32_security.h"

namespace platform::win32 {

platform::test::OsProfile currentOsProfile();

// ASCII case folding: how the registry and the module registry compare names.
std::u16string foldCase(std::u16string_view text);
std::string foldCase(std::string_view text);

// The SDDL text of the attributes' descriptor; nothing for default security. `valid` is false for
// a descriptor the stand-in did not make (or already freed).
std::optional<std::string> securityText(LPSECURITY_ATTRIBUTES attributes, bool* valid);
// What a directory was created with, by host path (nothing: default security).
void recordDirectorySecurity(const std::string& hostPath, const std::optional<std::string>& text);

}  // namespace platform::win32
