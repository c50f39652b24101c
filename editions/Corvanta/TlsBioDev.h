// The Corvanta device class: the common device object plus the pre-shared-key TLS channel. Each
// of its private requests runs one short TLS 1.2 session with the sensor over the sensor link
// (the driver is the server, the sensor the client), sends one secure command inside it and
// reads its answer.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "EditionCodes.h"
#include "MocIoctl.h"

class CTlsBioDev : public CCodeEditionBioDev<CTlsBioDev> {
 public:
  explicit CTlsBioDev(WDFDEVICE device);
  ~CTlsBioDev() override;
  CTlsBioDev(const CTlsBioDev&) = delete;
  CTlsBioDev& operator=(const CTlsBioDev&) = delete;

  void SecureAction(WDFREQUEST request);
  void SecureReadByte(WDFREQUEST request);
  void SecureReadBlock(WDFREQUEST request);

  // One raw exchange each: 0, or STATUS_UNSUCCESSFUL when the exchange fails, the reply comes
  // short or the sensor refuses.
  NTSTATUS EnterTlsMode();
  NTSTATUS LeaveTlsMode();
  bool SetupTlsChannel();
  // 0, or the failing step's NTSTATUS or mbedtls code.
  NTSTATUS RunTlsHandshake();
  bool TlsWriteExact(const UCHAR* buffer, size_t length);
  bool TlsReadExact(UCHAR* buffer, size_t length);
  // The record transport of the TLS context; `context` is the address of the SensorLink member.
  static int TlsBioSend(void* context, const unsigned char* buffer, size_t length);
  static int TlsBioReceive(void* context, unsigned char* buffer, size_t length);

  static constexpr EditionCode<CTlsBioDev> kEditionCodes[] = {
      {IOCTL_MOC_SECURE_ACTION, &CTlsBioDev::SecureAction},
      {IOCTL_MOC_SECURE_READ_BYTE, &CTlsBioDev::SecureReadByte},
      {IOCTL_MOC_SECURE_READ_BLOCK, &CTlsBioDev::SecureReadBlock},
  };

  // The TLS state: initialised when the object is made, set up afresh by every request and freed
  // before it completes, so nothing is held between requests. Touched only on the sequential queue.
  mbedtls_ssl_context Tls;
  mbedtls_ssl_config TlsConfig;
  mbedtls_entropy_context Entropy;
  mbedtls_ctr_drbg_context Drbg;
  // The request counts as a user of the PSA Crypto library from its setup to its clean-up.
  ULONG CryptoLibraryHeld = 0;

 private:
  struct SecureRequest {
    const char* Name;
    USHORT Command;        // the secure command sent inside the session
    ULONG AnswerLength;    // 0, 1 or 32 answer bytes before its StatusBlock
    size_t MinOutput;      // the output buffer's least length
    bool ExactBuffers;     // exactly one input and one output byte
  };
  void ServeSecureRequest(WDFREQUEST request, const SecureRequest& spec);
  void InitTlsChannel();
  void FreeTlsChannel();
};
