// The Windows-style formatter. Number conversions are handed to the C library once the argument
// has been read at the width Windows gives it (LLP64: "%ld" is 32-bit, "%I" and "%z" are 64-bit);
// strings, characters and pointers are written here because their Windows meaning differs.
#include "platform/winformat.h"

#include <cstdio>
#include <cstring>

#include "platform/utf.h"
#include "status_names.h"

namespace platform::trace {
namespace {

// Larger widths or precisions are treated as a malformed format rather than a request for
// megabytes of padding.
constexpr long kMaxField = 4096;

// Where the conversions take their arguments from. Each call consumes one argument when there is
// one; false means missing or unfit, with the reason in `why`.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  virtual bool integer(int bits, uint64_t& raw, std::string& why) = 0;
  virtual bool real(double& out, std::string& why) = 0;
  virtual bool narrow(const char*& out, std::string& why) = 0;
  virtual bool wide(const char16_t*& out, std::string& why) = 0;
  virtual bool guid(const GUID*& out, std::string& why) = 0;
  virtual bool pointer(const void*& out, std::string& why) = 0;
  virtual size_t leftOver() const { return 0; }
};

// A va_list cannot be checked: the caller vouches for the types, as with the C library.
class VaSource final : public ArgSource {
 public:
  explicit VaSource(va_list args) { va_copy(ap_, args); }
  ~VaSource() override { va_end(ap_); }
  VaSource(const VaSource&) = delete;
  VaSource& operator=(const VaSource&) = delete;

  bool integer(int bits, uint64_t& raw, std::string&) override {
    raw = bits > 32 ? static_cast<uint64_t>(va_arg(ap_, long long)) : static_cast<uint64_t>(va_arg(ap_, int));
    return true;
  }
  bool real(double& out, std::string&) override {
    out = va_arg(ap_, double);
    return true;
  }
  bool narrow(const char*& out, std::string&) override {
    out = va_arg(ap_, const char*);
    return true;
  }
  bool wide(const char16_t*& out, std::string&) override {
    out = va_arg(ap_, const char16_t*);
    return true;
  }
  bool guid(const GUID*& out, std::string&) override {
    out = va_arg(ap_, const GUID*);
    return true;
  }
  bool pointer(const void*& out, std::string&) override {
    out = va_arg(ap_, const void*);
    return true;
  }

 private:
  va_list ap_;
};

const char* kindName(FormatArg::Kind kind) {
  switch (kind) {
    case FormatArg::Kind::Signed: return "a signed integer";
    case FormatArg::Kind::Unsigned: return "an unsigned integer";
    case FormatArg::Kind::Real: return "a floating-point number";
    case FormatArg::Kind::Narrow: return "a narrow string";
    case FormatArg::Kind::Wide: return "a wide string";
    case FormatArg::Kind::Guid: return "a GUID pointer";
    case FormatArg::Kind::Pointer: return "a pointer";
  }
  return "an unknown argument";
}

class TypedSource final : public ArgSource {
 public:
  TypedSource(const FormatArg* args, size_t count) : args_(args), count_(count) {}

  bool integer(int, uint64_t& raw, std::string& why) override {
    const FormatArg* a = next(why, "an integer");
    if (a == nullptr) return false;
    if (a->kind == FormatArg::Kind::Signed || a->kind == FormatArg::Kind::Unsigned) {
      raw = a->u;
      return true;
    }
    return unfit(*a, "an integer", why);
  }
  bool real(double& out, std::string& why) override {
    const FormatArg* a = next(why, "a floating-point number");
    if (a == nullptr) return false;
    switch (a->kind) {
      case FormatArg::Kind::Real: out = a->d; return true;
      case FormatArg::Kind::Signed: out = static_cast<double>(a->s); return true;
      case FormatArg::Kind::Unsigned: out = static_cast<double>(a->u); return true;
      default: return unfit(*a, "a floating-point number", why);
    }
  }
  bool narrow(const char*& out, std::string& why) override {
    const FormatArg* a = next(why, "a narrow string");
    if (a == nullptr) return false;
    if (a->kind == FormatArg::Kind::Narrow) {
      out = a->narrow;
      return true;
    }
    if (isNull(*a)) {
      out = nullptr;
      return true;
    }
    return unfit(*a, "a narrow string", why);
  }
  bool wide(const char16_t*& out, std::string& why) override {
    const FormatArg* a = next(why, "a wide string");
    if (a == nullptr) return false;
    if (a->kind == FormatArg::Kind::Wide) {
      out = a->wide;
      return true;
    }
    if (isNull(*a)) {
      out = nullptr;
      return true;
    }
    return unfit(*a, "a wide string", why);
  }
  bool guid(const GUID*& out, std::string& why) override {
    const FormatArg* a = next(why, "a GUID pointer");
    if (a == nullptr) return false;
    if (a->kind == FormatArg::Kind::Guid) {
      out = a->guid;
      return true;
    }
    if (isNull(*a)) {
      out = nullptr;
      return true;
    }
    return unfit(*a, "a GUID pointer", why);
  }
  bool pointer(const void*& out, std::string& why) override {
    const FormatArg* a = next(why, "a pointer");
    if (a == nullptr) return false;
    if (a->kind == FormatArg::Kind::Real) return unfit(*a, "a pointer", why);
    // Every pointer kind shares the union member; integers (ULONG_PTR) print as their value.
    out = a->pointer;
    return true;
  }
  size_t leftOver() const override { return count_ - used_; }

 private:
  static bool isNull(const FormatArg& a) { return a.kind == FormatArg::Kind::Pointer && a.pointer == nullptr; }

  const FormatArg* next(std::string& why, const char* wanted) {
    if (used_ >= count_) {
      why = "argument " + std::to_string(used_ + 1) + " is missing (" + wanted + " expected)";
      return nullptr;
    }
    return &args_[used_++];
  }
  bool unfit(const FormatArg& a, const char* wanted, std::string& why) const {
    why = "argument " + std::to_string(used_) + " is " + kindName(a.kind) + ", " + wanted + " expected";
    return false;
  }

  const FormatArg* args_;
  size_t count_;
  size_t used_ = 0;
};

template <class V>
void appendPrintf(std::string& out, const std::string& cFormat, V value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, cFormat.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), cFormat.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}

// Code points in UTF-8 text, for width padding.
size_t codePoints(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void appendPadded(std::string& out, const std::string& text, long width, bool left) {
  size_t len = codePoints(text);
  size_t pad = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

uint64_t lowBits(uint64_t raw, int bits) { return bits >= 64 ? raw : raw & ((uint64_t{1} << bits) - 1); }

int64_t signExtend(uint64_t raw, int bits) {
  if (bits >= 64) return static_cast<int64_t>(raw);
  uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((lowBits(raw, bits) ^ sign) - sign);
}

std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

std::string withName(uint32_t value, const std::string& name) {
  return name.empty() ? hex32(value) : hex32(value) + "(" + name + ")";
}

class Formatter {
 public:
  Formatter(ArgSource& args, const FormatOptions& options) : args_(args), options_(options) {}

  FormatResult run(const char* format) {
    if (format == nullptr) {
      fail("the format is a null pointer");
      return std::move(result_);
    }
    const char* p = format;
    while (*p != 0) {
      if (*p != '%') {
        const char* next = std::strchr(p, '%');
        size_t n = next != nullptr ? static_cast<size_t>(next - p) : std::strlen(p);
        result_.text.append(p, n);
        p += n;
        continue;
      }
      p = conversion(p);
    }
    if (size_t extra = args_.leftOver(); extra != 0)
      fail(std::to_string(extra) + " argument(s) left over after the last conversion");
    return std::move(result_);
  }

 private:
  enum class TextWidth { Default, Narrow, Wide };

  void fail(const std::string& why) {
    if (result_.error.empty()) result_.error = why;
  }

  // Reports a bad argument and marks its place in the text.
  void badArgument(const std::string& why) {
    fail(why);
    result_.text += "<bad argument>";
  }

  // Handles one conversion starting at `start` ('%'); returns where the text goes on.
  const char* conversion(const char* start) {
    const char* p = start + 1;
    if (*p == '%') {
      result_.text += '%';
      return p + 1;
    }
    if (*p == '!' && options_.wppExtensions) return extension(start);

    std::string flags;
    while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) flags += *p++;
    bool tooLarge = false;
    long width = -1;
    if (*p == '*') {
      ++p;
      uint64_t raw = 0;
      std::string why;
      if (!args_.integer(32, raw, why)) {
        badArgument(why + " (field width)");
        return skipConversion(p);
      }
      width = signExtend(raw, 32);
      if (width < 0) {
        flags += '-';
        width = -width;
      }
      tooLarge = width > kMaxField;
    } else {
      width = number(p, tooLarge);
    }
    long precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        uint64_t raw = 0;
        std::string why;
        if (!args_.integer(32, raw, why)) {
          badArgument(why + " (precision)");
          return skipConversion(p);
        }
        precision = signExtend(raw, 32);
        if (precision < 0) precision = -1;  // as if omitted
        tooLarge = tooLarge || precision > kMaxField;
      } else {
        precision = number(p, tooLarge);
        if (precision < 0) precision = 0;
      }
    }

    int bits = 32;
    TextWidth textWidth = TextWidth::Default;
    if (p[0] == 'h' && p[1] == 'h') {
      bits = 8, textWidth = TextWidth::Narrow, p += 2;
    } else if (p[0] == 'h') {
      bits = 16, textWidth = TextWidth::Narrow, p += 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      bits = 64, p += 2;
    } else if (p[0] == 'l' || p[0] == 'w') {
      textWidth = TextWidth::Wide, p += 1;  // "%ld" stays 32-bit: long is 32 bits on Windows
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      bits = 64, p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      bits = 32, p += 3;
    } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 'j' || p[0] == 't' || p[0] == 'L') {
      bits = 64, p += 1;
    }

    char conv = *p;
    if (conv == 0) {
      fail("the format ends inside a conversion: \"" + std::string(start) + "\"");
      result_.text += start;
      return p;
    }
    const char* after = p + 1;
    std::string directive(start, after);
    if (tooLarge) {
      fail("field width or precision too large in \"" + directive + "\"");
      result_.text += directive;
      return after;
    }
    bool left = flags.find('-') != std::string::npos;
    std::string why;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t raw = 0;
        if (!args_.integer(bits, raw, why)) {
          badArgument(why + " for \"" + directive + "\"");
          break;
        }
        std::string cFormat = "%" + flags + field(width, precision) + "ll" + conv;
        if (conv == 'd' || conv == 'i')
          appendPrintf(result_.text, cFormat, static_cast<long long>(signExtend(raw, bits)));
        else
          appendPrintf(result_.text, cFormat, static_cast<unsigned long long>(lowBits(raw, bits)));
        break;
      }
      case 'c':
      case 'C': {
        bool wideChar = conv == 'c' ? textWidth == TextWidth::Wide : textWidth != TextWidth::Narrow;
        uint64_t raw = 0;
        if (!args_.integer(32, raw, why)) {
          badArgument(why + " for \"" + directive + "\"");
          break;
        }
        std::string text;
        if (wideChar) {
          char16_t unit = static_cast<char16_t>(raw & 0xFFFF);
          text = platform::text::toUtf8(std::u16string_view(&unit, 1));
        } else {
          text.assign(1, static_cast<char>(raw & 0xFF));
        }
        appendPadded(result_.text, text, width, left);
        break;
      }
      case 's':
      case 'S': {
        bool wideText = conv == 's' ? textWidth == TextWidth::Wide : textWidth != TextWidth::Narrow;
        std::string text;
        if (wideText) {
          const char16_t* s = nullptr;
          if (!args_.wide(s, why)) {
            badArgument(why + " for \"" + directive + "\"");
            break;
          }
          if (s == nullptr) {
            text = "(null)";
          } else {
            size_t n = precision >= 0 ? platform::text::wideLength(s, static_cast<size_t>(precision))
                                      : platform::text::wideLength(s);
            text = platform::text::toUtf8(std::u16string_view(s, n));
          }
        } else {
          const char* s = nullptr;
          if (!args_.narrow(s, why)) {
            badArgument(why + " for \"" + directive + "\"");
            break;
          }
          if (s == nullptr)
            text = "(null)";
          else
            text.assign(s, precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : std::strlen(s));
        }
        appendPadded(result_.text, text, width, left);
        break;
      }
      case 'p': {
        const void* ptr = nullptr;
        if (!args_.pointer(ptr, why)) {
          badArgument(why + " for \"" + directive + "\"");
          break;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
        appendPadded(result_.text, buf, width, left);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        double value = 0;
        if (!args_.real(value, why)) {
          badArgument(why + " for \"" + directive + "\"");
          break;
        }
        appendPrintf(result_.text, "%" + flags + field(width, precision) + conv, value);
        break;
      }
      case '%':
        result_.text += '%';
        break;
      case 'n':
        // Writing through an argument is refused, as the Windows CRT does by default.
        fail("\"%n\" is not supported");
        break;
      default:
        fail("unknown conversion \"" + directive + "\"");
        result_.text += directive;
        break;
    }
    return after;
  }

  // %!NAME!: the trace extensions.
  const char* extension(const char* start) {
    const char* nameStart = start + 2;
    const char* end = std::strchr(nameStart, '!');
    if (end == nullptr) {
      fail("unterminated \"%!\" in the format");
      result_.text += start;
      return start + std::strlen(start);
    }
    std::string name(nameStart, end);
    std::string directive(start, end + 1);
    std::string why;
    if (name == "FUNC") {
      result_.text += options_.function != nullptr ? options_.function : "";
    } else if (name == "STATUS" || name == "HRESULT" || name == "WINERROR") {
      uint64_t raw = 0;
      if (!args_.integer(32, raw, why)) {
        badArgument(why + " for \"" + directive + "\"");
      } else {
        auto value = static_cast<uint32_t>(raw);
        std::string known;
        if (name == "STATUS") {
          if (const char* n = ntStatusName(static_cast<NTSTATUS>(value))) known = n;
        } else if (name == "HRESULT") {
          known = hresultName(static_cast<HRESULT>(value));
        } else if (const char* n = win32ErrorName(value)) {
          known = n;
        }
        result_.text += withName(value, known);
      }
    } else if (name == "GUID") {
      const GUID* g = nullptr;
      if (!args_.guid(g, why))
        badArgument(why + " for \"" + directive + "\"");
      else
        result_.text += g != nullptr ? guidText(*g) : "(null)";
    } else {
      fail("unknown conversion \"" + directive + "\"");
      result_.text += directive;
    }
    return end + 1;
  }

  // After a failed '*' argument: skip the rest of the directive so the text stays readable.
  static const char* skipConversion(const char* p) {
    while (*p != 0 && std::strchr("0123456789.*hlwIzjtL", *p) != nullptr) ++p;
    return *p != 0 ? p + 1 : p;
  }

  static long number(const char*& p, bool& tooLarge) {
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
      if (value <= kMaxField) value = value * 10 + (*p - '0');
      ++p;
    }
    if (value > kMaxField) tooLarge = true;
    return value;
  }

  static std::string field(long width, long precision) {
    std::string s;
    if (width >= 0) s += std::to_string(width);
    if (precision >= 0) {
      s += '.';
      s += std::to_string(precision);
    }
    return s;
  }

  ArgSource& args_;
  const FormatOptions& options_;
  FormatResult result_;
};

}  // namespace

FormatResult formatArgs(const char* format, const FormatArg* args, size_t count, const FormatOptions& options) {
  TypedSource source(args, count);
  return Formatter(source, options).run(format);
}

FormatResult formatV(const char* format, va_list args, const FormatOptions& options) {
  VaSource source(args);
  return Formatter(source, options).run(format);
}

std::string guidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

}  // namespace platform::trace
