// printf-style formatting with the Windows conversions: "%s" is a narrow string, "%ws", "%ls" and
// "%S" take WCHAR strings, "%I64d" and friends, "%ld" is 32-bit (LLP64), "%p" prints 16 upper-case
// hex digits. Optionally the trace extensions %!STATUS!, %!HRESULT!, %!WINERROR!, %!FUNC!, %!GUID!.
//
// Two ways in: a typed argument list (the trace macros build one, so a string passed where a
// number is expected, or a missing argument, is reported instead of crashing) and a va_list (for
// the CRT formatting calls, which cannot check).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <type_traits>

#include "wintypes.h"

namespace platform::trace {

// One argument of a typed format call, tagged with what it is.
struct FormatArg {
  enum class Kind : uint8_t { Signed, Unsigned, Real, Narrow, Wide, Guid, Pointer };
  Kind kind = Kind::Signed;
  uint8_t size = 0;  // bytes of an integer argument
  union {
    int64_t s;
    uint64_t u;
    double d;
    const char* narrow;
    const char16_t* wide;
    const GUID* guid;
    const void* pointer;
  };

  FormatArg() : u(0) {}

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, FormatArg>)
  FormatArg(const T& value) : u(0) {  // NOLINT: implicit on purpose, the trace macros rely on it
    using D = std::decay_t<const T&>;  // arrays and string literals decay to pointers
    static_assert(!std::is_same_v<D, wchar_t> && !std::is_same_v<D, wchar_t*> && !std::is_same_v<D, const wchar_t*>,
                  "wchar_t is 32-bit here: wide text is WCHAR (char16_t), written u\"...\"");
    D v = value;
    if constexpr (std::is_enum_v<D>) {
      *this = FormatArg(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D>) {
      size = sizeof(D);
      if constexpr (std::is_signed_v<D>) {
        kind = Kind::Signed;
        s = static_cast<int64_t>(v);
      } else {
        kind = Kind::Unsigned;
        u = static_cast<uint64_t>(v);
      }
    } else if constexpr (std::is_floating_point_v<D>) {
      kind = Kind::Real;
      d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      kind = Kind::Narrow;
      narrow = v;
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
      kind = Kind::Wide;
      wide = v;
    } else if constexpr (std::is_same_v<D, const GUID*> || std::is_same_v<D, GUID*>) {
      kind = Kind::Guid;
      guid = v;
    } else if constexpr (std::is_null_pointer_v<D>) {
      kind = Kind::Pointer;
      pointer = nullptr;
    } else if constexpr (std::is_pointer_v<D>) {
      kind = Kind::Pointer;
      pointer = reinterpret_cast<const void*>(v);
    } else {
      static_assert(std::is_pointer_v<D>, "format argument: pass a number, a C string or a pointer");
    }
  }
};

struct FormatOptions {
  bool wppExtensions = false;       // accept %!NAME! conversions
  const char* function = nullptr;   // the text of %!FUNC!
};

struct FormatResult {
  std::string text;
  // The first problem met: an argument that does not fit its conversion, a missing or left-over
  // argument, an unknown or unsupported conversion. Empty when the format was fine.
  std::string error;
};

FormatResult formatArgs(const char* format, const FormatArg* args, size_t count, const FormatOptions& options = {});
FormatResult formatV(const char* format, va_list args, const FormatOptions& options = {});

template <class... A>
FormatResult format(const FormatOptions& options, const char* fmt, const A&... args) {
  const FormatArg list[sizeof...(A) + 1] = {FormatArg(args)..., FormatArg()};
  return formatArgs(fmt, list, sizeof...(A), options);
}

// "{F7B941EE-EA5A-4984-927B-8DF3218DE3C8}"
std::string guidText(const GUID& guid);

}  // namespace platform::trace
