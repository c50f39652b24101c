// UTF-8 <-> UTF-16 conversion for the stand-in's own use (trace text, harness strings).
// Malformed input never fails: each bad sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view text);

// Length of a NUL-terminated WCHAR string; a null pointer has length 0.
size_t wideLength(const char16_t* text);
// Same, reading at most `limit` units.
size_t wideLength(const char16_t* text, size_t limit);

}  // namespace platform::text
