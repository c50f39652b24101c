// IOCTL_MOC_CONNECT_SECURE: the host side of the secure device connection, relayed to the sensor.
// The adapter sends a host nonce and, for a full connect, its ephemeral public key; the link hands
// them to the sensor and returns the sensor's answer unchanged, without looking at the
// cryptography. A successful request puts the link into its secure-session state, in which the
// enrolment and match requests take their secure forms.
#pragma once

#include <windows.h>

#include "SensorDevice.h"

// What one request came to.
struct SecureConnectOutcome {
  bool SizeError;        // the request's buffers are too small: nothing was sent
  NTSTATUS Status;       // what the request completes with
  ULONG ExtendedError;   // 0 on success
  size_t Written;        // reply bytes written to the output, on success
};

// The request's input (at least 8 bytes: PayloadSize, Version, Flags; then the 32-byte host nonce
// and, unless Flags is 1, the 65-byte host public key) and output (at least 4 bytes). Flags 1
// runs a reconnect (0x0385, then 0x0445), any other value a connect (0x0185, then 0x0245); the
// reply fills the output as far as the sensor sends it. Input and output may be one buffer.
SecureConnectOutcome ConnectSecure(CSensorDevice& device, const UCHAR* in, size_t inLength, UCHAR* out,
                                   size_t outLength);
