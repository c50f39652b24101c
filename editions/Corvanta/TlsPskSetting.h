// The pre-shared key and identity of the Corvanta TLS channel: the settings TlsPsk (REG_BINARY,
// 32 bytes) and TlsPskIdentity (REG_SZ, 48 printable ASCII characters) under the driver's
// Parameters key, each defaulting to the value that the Corvanta sensor firmware holds. The key
// is a secret: it never reaches a trace, and the Parameters key that carries it is meant to be
// readable by administrators only (its security is the installation's; the driver opens it for
// reading alone).
#pragma once

#include <windows.h>

struct TlsPskMaterial {
  UCHAR Key[32];
  UCHAR Identity[48];  // no NUL
  ~TlsPskMaterial();   // wipes both
};

// Fills `material`: the setting where it is present, the default where it is absent. False (and
// traced, without the key) when the Parameters key cannot be read or a value is malformed (another
// type or length, or an identity character that is not printable ASCII): a setting an
// administrator got wrong is never replaced by the default.
bool ReadTlsPskSetting(TlsPskMaterial* material, const char* sensorIdHashText);
