#include "Results.h"

#include <cstdio>

#include "platform/winformat.h"
#include "winbio_types.h"

namespace {

struct Meaning {
  HRESULT hr;
  const char* words;
};

const Meaning kMeanings[] = {
    {WINBIO_E_UNKNOWN_ID, "no enrolled finger matches"},
    {WINBIO_E_CANCELED, "the request was cancelled"},
    {WINBIO_E_NO_MATCH, "the finger does not match"},
    {WINBIO_E_BAD_CAPTURE, "the capture was not good enough"},
    {WINBIO_E_INVALID_DEVICE_STATE, "the sensor is not ready for this request"},
    {WINBIO_E_DATABASE_CANT_CREATE, "the template database could not be created"},
    {WINBIO_E_DATABASE_CANT_FIND, "the template database was not found"},
    {WINBIO_E_DATABASE_FULL, "the sensor has no free template slot"},
    {WINBIO_E_DATABASE_CORRUPTED, "the template database is damaged"},
    {WINBIO_E_DATABASE_NO_SUCH_RECORD, "there is no such enrolment"},
    {WINBIO_E_DUPLICATE_ENROLLMENT, "the finger is enrolled already"},
    {WINBIO_E_NO_CAPTURE_DATA, "the sensor returned no capture"},
    {WINBIO_E_INVALID_SENSOR_MODE, "the sensor is in the wrong mode"},
    {WINBIO_E_DEVICE_FAILURE, "the sensor failed"},
    {E_NOTIMPL, "this edition does not do that"},
    {E_INVALIDARG, "a request was refused as malformed"},
    {E_POINTER, "a request was refused as malformed"},
    {E_OUTOFMEMORY, "the stack ran out of memory"},
    {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "access was denied"},
};

// The driver-client objects' codes: the top byte names the object, the low 16 bits carry the
// Win32 error of the request that failed.
const char* ClientObject(uint32_t value) {
  switch (value >> 24) {
    case 0xED: return "a request of the sensor adapter to the driver failed";
    case 0xEE: return "a request of the engine adapter to the driver failed";
    case 0xEF: return "a request of the storage adapter to the driver failed";
    default: return nullptr;
  }
}

// "0x........ NAME" with the name the platform gives the code, or the bare code.
std::string Named(const char* conversion, uint32_t value) {
  platform::trace::FormatOptions options;
  options.wppExtensions = true;
  const std::string code = HexCode(value);
  const std::string text = platform::trace::format(options, conversion, value).text;  // "0x........(NAME)"
  if (text.size() <= code.size() + 2 || text.compare(0, code.size() + 1, code + "(") != 0 || text.back() != ')')
    return code;
  return code + " " + text.substr(code.size() + 1, text.size() - code.size() - 2);
}

}  // namespace

std::string ResultText(HRESULT hr) {
  const auto value = static_cast<uint32_t>(hr);
  for (const Meaning& m : kMeanings)
    if (m.hr == hr) return std::string(m.words) + " (" + HexCode(value) + ")";
  if (const char* object = ClientObject(value))
    return std::string(object) + " (" + HexCode(value) + ", " + Named("%!WINERROR!", value & 0xFFFFu) + ")";
  return "the stack failed (" + Named("%!HRESULT!", value) + ")";
}

std::string StatusText(NTSTATUS status) { return Named("%!STATUS!", static_cast<uint32_t>(status)); }

std::string HexCode(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}
