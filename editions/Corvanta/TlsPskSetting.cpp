#include "TlsPskSetting.h"

#include <wdf.h>

#include <mbedtls/platform_util.h>

#include "CorvantaTlsPsk.h"
#include "Trace.h"

namespace {

DECLARE_CONST_UNICODE_STRING(kTlsPskName, u"TlsPsk");
DECLARE_CONST_UNICODE_STRING(kTlsPskIdentityName, u"TlsPskIdentity");

enum class Setting { Absent, Taken, Malformed, Unreadable };

// The value `name` when it has this type and exactly `length` bytes, into `out`.
Setting QueryExact(WDFKEY key, PCUNICODE_STRING name, ULONG expectedType, void* out, ULONG length) {
  ULONG got = 0;
  ULONG type = REG_NONE;
  NTSTATUS status = WdfRegistryQueryValue(key, name, length, out, &got, &type);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Setting::Absent;
  if (status == STATUS_BUFFER_OVERFLOW) return Setting::Malformed;
  if (!NT_SUCCESS(status)) return Setting::Unreadable;
  if (type != expectedType || got != length) {
    mbedtls_platform_zeroize(out, length);
    return Setting::Malformed;
  }
  return Setting::Taken;
}

}  // namespace

TlsPskMaterial::~TlsPskMaterial() {
  mbedtls_platform_zeroize(Key, sizeof Key);
  mbedtls_platform_zeroize(Identity, sizeof Identity);
}

bool ReadTlsPskSetting(TlsPskMaterial* material, const char* sensorIdHashText) {
  static_assert(sizeof kCorvantaTlsPsk == sizeof material->Key);
  static_assert(sizeof kCorvantaTlsPskIdentity == sizeof material->Identity + 1);
  RtlCopyMemory(material->Key, kCorvantaTlsPsk, sizeof material->Key);
  RtlCopyMemory(material->Identity, kCorvantaTlsPskIdentity, sizeof material->Identity);

  WDFKEY key = nullptr;
  NTSTATUS status = WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s TLS key and identity: the defaults", sensorIdHashText);
    return true;
  }
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s parameters key %!STATUS!", sensorIdHashText, status);
    return false;
  }

  UCHAR keyBytes[sizeof material->Key] = {};
  const Setting keySetting = QueryExact(key, &kTlsPskName, REG_BINARY, keyBytes, sizeof keyBytes);
  WCHAR identityText[sizeof material->Identity + 1] = {};
  Setting identitySetting = QueryExact(key, &kTlsPskIdentityName, REG_SZ, identityText, sizeof identityText);
  WdfRegistryClose(key);

  if (identitySetting == Setting::Taken) {
    // REG_SZ data end with their NUL; every character before it must be printable ASCII.
    for (size_t i = 0; i < sizeof material->Identity; ++i)
      if (identityText[i] < 0x20 || identityText[i] > 0x7E) identitySetting = Setting::Malformed;
    if (identityText[sizeof material->Identity] != 0) identitySetting = Setting::Malformed;
  }
  bool ok = true;
  if (keySetting == Setting::Taken)
    RtlCopyMemory(material->Key, keyBytes, sizeof material->Key);
  else if (keySetting != Setting::Absent)
    ok = false;
  mbedtls_platform_zeroize(keyBytes, sizeof keyBytes);
  if (identitySetting == Setting::Taken) {
    for (size_t i = 0; i < sizeof material->Identity; ++i) material->Identity[i] = static_cast<UCHAR>(identityText[i]);
  } else if (identitySetting != Setting::Absent) {
    ok = false;
  }
  TraceEvents(ok ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_DEVICE,
              "%s TLS key: %s, identity: %s", sensorIdHashText,
              keySetting == Setting::Taken ? "set" : keySetting == Setting::Absent ? "default" : "unusable",
              identitySetting == Setting::Taken ? "set" : identitySetting == Setting::Absent ? "default" : "unusable");
  return ok;
}
