// The driver's own small services: hexadecimal text, local time, power-state names, the event
// log writer and the TraceLogging provider.
#include <mutex>

#include "DriverUtil.h"

TRACELOGGING_DEFINE_PROVIDER(KvaMocWbdiLoggingProvider, "KvaMocWbdiLoggingProvider",
                             (0xa0e3d8ea, 0xc34f, 0x4419, 0xa1, 0xdb, 0x90, 0x43, 0x5b, 0x8b, 0x21, 0xd0));

namespace {

constexpr LPCWSTR kPowerActionNames[] = {
    u"PowerActionNone",     u"PowerActionReserved",      u"PowerActionSleep",
    u"PowerActionHibernate", u"PowerActionShutdown",     u"PowerActionShutdownReset",
    u"PowerActionShutdownOff", u"PowerActionWarmEject",  u"PowerActionDisplayOff",
};
constexpr LPCWSTR kUnknownPowerAction = u"UnKnown System Power Action";

constexpr LPCWSTR kDevicePowerStateNames[] = {
    u"WdfPowerDeviceInvalid", u"WdfPowerDeviceD0",      u"WdfPowerDeviceD1",
    u"WdfPowerDeviceD2",      u"WdfPowerDeviceD3",      u"WdfPowerDeviceD3Final",
    u"WdfPowerDevicePrepareForHibernation", u"WdfPowerDeviceMaximum",
};
constexpr LPCWSTR kUnknownDevicePowerState = u"UnKnown Device Power State";

template <size_t N>
LPCWSTR NameOf(const LPCWSTR (&names)[N], int value, LPCWSTR unknown) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : unknown;
}

}  // namespace

void BytesToHex(const BYTE* bytes, size_t count, char* text, size_t textSize) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (text == nullptr || textSize == 0) return;
  size_t fit = (textSize - 1) / 2;
  if (bytes == nullptr) fit = 0;
  if (count < fit) fit = count;
  for (size_t i = 0; i < fit; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * fit] = '\0';
}

ULONGLONG GetLocalTimeMs() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&local, &ft)) return 0;
  ULONGLONG ticks = static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  return ticks / 10000;
}

LPCWSTR PowerActionName(POWER_ACTION action) {
  return NameOf(kPowerActionNames, static_cast<int>(action), kUnknownPowerAction);
}

LPCWSTR DevicePowerStateName(WDF_POWER_DEVICE_STATE state) {
  return NameOf(kDevicePowerStateNames, static_cast<int>(state), kUnknownDevicePowerState);
}

void ReportDriverEvent(const char* text) {
  if (text == nullptr) return;
  HANDLE source = RegisterEventSourceW(nullptr, DriverEventSource);
  if (source == nullptr) return;
  LPCSTR strings[] = {text};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, GetCurrentProcessId(), nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

namespace {
// The provider is one per process while every sensor's device object asks for it: the first user
// registers it, the last one unregisters it, so removing one sensor leaves the others' events.
std::mutex g_providerLock;
ULONG g_providerUsers = 0;
}  // namespace

HRESULT RegisterLoggingProvider() {
  std::lock_guard<std::mutex> lock(g_providerLock);
  if (g_providerUsers == 0) {
    HRESULT result = TraceLoggingRegister(KvaMocWbdiLoggingProvider);
    if (FAILED(result)) return result;
  }
  g_providerUsers++;
  return S_OK;
}

void UnregisterLoggingProvider() {
  std::lock_guard<std::mutex> lock(g_providerLock);
  if (g_providerUsers == 0) return;
  if (--g_providerUsers == 0) TraceLoggingUnregister(KvaMocWbdiLoggingProvider);
}

void WriteOverCurrentEvent(const char* text) {
  if (!TraceLoggingProviderEnabled(KvaMocWbdiLoggingProvider, WINEVENT_LEVEL_WARNING, 0)) return;
  TraceLoggingWrite(KvaMocWbdiLoggingProvider, "KvaMocWbdi", TraceLoggingLevel(WINEVENT_LEVEL_WARNING),
                    TraceLoggingKeyword(0),
                    TraceLoggingString(text != nullptr ? text : "", "Over Current Protect Status"));
}
