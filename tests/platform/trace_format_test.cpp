// The Windows-style formatter: conversions as Windows prints them, through both argument paths
// (typed list and va_list), and the errors the typed path catches.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/winformat.h"

using platform::trace::format;
using platform::trace::FormatOptions;
using platform::trace::formatV;

namespace {

constexpr GUID kGuid = {0xF7B941EE, 0xEA5A, 0x4984, {0x92, 0x7B, 0x8D, 0xF3, 0x21, 0x8D, 0xE3, 0xC8}};

FormatOptions traceOptions() {
  FormatOptions o;
  o.wppExtensions = true;
  o.function = "Caller";
  return o;
}

template <class... A>
platform::trace::FormatResult typed(const char* fmt, const A&... args) {
  return format(traceOptions(), fmt, args...);
}

platform::trace::FormatResult viaVaList(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  auto r = formatV(fmt, ap, traceOptions());
  va_end(ap);
  return r;
}

struct Row {
  const char* call;
  const char* want;
  platform::trace::FormatResult typed;
  platform::trace::FormatResult va;
};
// Formats the same call through both paths.
#define ROW(want, ...) Row{#__VA_ARGS__, want, typed(__VA_ARGS__), viaVaList(__VA_ARGS__)}

TEST(WindowsFormat, ConversionsPrintAsOnWindows) {
  const Row rows[] = {
      ROW("-42|42|4294967254", "%d|%i|%u", -42, 42, -42),
      ROW("ff|FF|000000FF|0xff|377", "%x|%X|%08X|%#x|%o", 255, 255, 255, 255, 255),
      ROW("[   42]|[42   ]|[+42]|[ 42]|[00042]", "[%5d]|[%-5d]|[%+d]|[% d]|[%05d]", 42, 42, 42, 42, 42),
      ROW("4464|-1|255", "%hd|%hhd|%hhu", 70000, 255, 255),
      // long is 32-bit on Windows.
      ROW("-5|4000000000|deadbeef", "%ld|%lu|%lx", static_cast<LONG>(-5), static_cast<ULONG>(4000000000u),
          static_cast<ULONG>(0xDEADBEEF)),
      ROW("-9000000000|18000000000000000000|1234567890abcdef|18446744073709551615|-1|123|7",
          "%I64d|%I64u|%I64x|%llu|%lld|%zu|%Iu", static_cast<LONGLONG>(-9000000000LL),
          static_cast<ULONGLONG>(18000000000000000000ull), static_cast<ULONGLONG>(0x1234567890ABCDEFull),
          18446744073709551615ull, -1LL, static_cast<size_t>(123), static_cast<SIZE_T>(7)),
      ROW("000000001234ABCD|0000000000000000", "%p|%p", reinterpret_cast<void*>(0x1234ABCD),
          static_cast<void*>(nullptr)),
      ROW("A|  b|c  |\xC3\xA9|Z|\xE2\x82\xAC", "%c|%3c|%-3c|%lc|%wc|%C", 'A', 'b', 'c', u'\u00E9', u'Z', u'\u20AC'),
      ROW("hello|hel|   abc|abc   |narrow", "%s|%.3s|%6s|%-6s|%hs", "hello", "hello", "abc", "abc", "narrow"),
      ROW("wide|gr\xC3\xBC\xC3\x9F" "e|S|ab|   ab", "%ws|%ls|%S|%.2ws|%5ws", u"wide", u"gr\u00FC\u00DFe", u"S",
          u"abcdef", u"ab"),
      ROW("(null)|(null)", "%s|%ws", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
      ROW("1.500000|3.14|   2.500|1.234568e+04|0.0001", "%f|%.2f|%8.3f|%e|%g", 1.5, 3.14159, 2.5, 12345.678,
          0.0001),
      ROW("%|100%", "%%|100%%"),
      ROW("   42|7   |xy", "%*d|%-*d|%.*s", 5, 42, 4, 7, 2, "xyz"),
      ROW("0x00000000(STATUS_SUCCESS)|0xC0000120(STATUS_CANCELLED)|0xC0001234", "%!STATUS!|%!STATUS!|%!STATUS!",
          STATUS_SUCCESS, STATUS_CANCELLED, static_cast<NTSTATUS>(0xC0001234u)),
      ROW("0x00000000(S_OK)|0x80070057(E_INVALIDARG)|0x800710DF(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE))|"
          "0x80090001",
          "%!HRESULT!|%!HRESULT!|%!HRESULT!|%!HRESULT!", S_OK, E_INVALIDARG,
          HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE), static_cast<HRESULT>(0x80090001u)),
      ROW("0x000003E5(ERROR_IO_PENDING)|0x00001092", "%!WINERROR!|%!WINERROR!", static_cast<DWORD>(ERROR_IO_PENDING),
          static_cast<DWORD>(4242)),
      ROW("Caller: {F7B941EE-EA5A-4984-927B-8DF3218DE3C8} (null)", "%!FUNC!: %!GUID! %!GUID!", &kGuid,
          static_cast<const GUID*>(nullptr)),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.call);
    EXPECT_EQ(r.typed.text, r.want);
    EXPECT_EQ(r.typed.error, "");
    EXPECT_EQ(r.va.text, r.want);
    EXPECT_EQ(r.va.error, "");
  }
}

TEST(WindowsFormat, TypedArgumentsThatDoNotFitAreReported) {
  struct Case {
    const char* call;
    platform::trace::FormatResult got;
    const char* error;  // a part of the expected error
    const char* text;
  };
  int value = 0;
  const Case cases[] = {
      {"string for %d", typed("n=%d.", "str"), "argument 1 is a narrow string, an integer expected", "n=<bad argument>."},
      {"number for %s", typed("%s", 5), "argument 1 is a signed integer, a narrow string expected", "<bad argument>"},
      {"wide for %s", typed("%s", u"wide"), "a wide string, a narrow string expected", "<bad argument>"},
      {"narrow for %ws", typed("%ws", "narrow"), "a narrow string, a wide string expected", "<bad argument>"},
      {"number for %!GUID!", typed("%!GUID!", 5), "a GUID pointer expected", "<bad argument>"},
      {"string for %f", typed("%f", "x"), "a floating-point number expected", "<bad argument>"},
      {"missing", typed("%d %d", 1), "argument 2 is missing", "1 <bad argument>"},
      {"left over", typed("%d", 1, 2), "1 argument(s) left over", "1"},
      {"unknown extension", typed("a%!BOGUS!b"), "unknown conversion \"%!BOGUS!\"", "a%!BOGUS!b"},
      {"unterminated extension", typed("a%!STATUS", 1), "unterminated", "a%!STATUS"},
      {"unknown conversion", typed("a%qb"), "unknown conversion \"%q\"", "a%qb"},
      {"%n", typed("%n", &value), "\"%n\" is not supported", ""},
      {"huge width", typed("[%99999d]", 1), "too large", "[%99999d]"},
      {"format ends", typed("abc %"), "ends inside a conversion", "abc %"},
      {"null format", typed(nullptr), "null pointer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_NE(c.got.error.find(c.error), std::string::npos) << c.got.error;
    EXPECT_EQ(c.got.text, c.text);
  }
  EXPECT_EQ(value, 0);
}

TEST(WindowsFormat, MalformedFormatsThroughVaListAreReportedToo) {
  auto r = viaVaList("%d %q %", 7);
  EXPECT_EQ(r.text, "7 %q %");
  EXPECT_NE(r.error.find("unknown conversion \"%q\""), std::string::npos) << r.error;
}

TEST(WindowsFormat, TraceExtensionsOnlyWhenAsked) {
  // The CRT calls share the formatter without the %!NAME! conversions.
  auto r = format(FormatOptions{}, "%!STATUS!", STATUS_SUCCESS);
  EXPECT_NE(r.error, "");
}

}  // namespace
